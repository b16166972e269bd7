// Default options of the sanitizers for the GUI programs: the suppressions in
// ubsan.supp and lsan.supp. Linked only into sanitizer builds.
extern "C" __attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  return "suppressions=" TARN_UBSAN_SUPPRESSIONS;
}

extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_options() {
  return "suppressions=" TARN_LSAN_SUPPRESSIONS;
}
