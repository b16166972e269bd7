// tarn_core bundles the backend libraries (one per folder under src/) into the
// library that the program, the invoke harness and the tests link.
namespace tarn {
const char* core_library_name() { return "tarn_core"; }
}  // namespace tarn
