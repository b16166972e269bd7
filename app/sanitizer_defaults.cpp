// Default options of the undefined-behaviour sanitizer for the GUI programs:
// the suppressions in ubsan.supp. Linked only into sanitizer builds.
extern "C" __attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  return "suppressions=" TARN_UBSAN_SUPPRESSIONS;
}
