#pragma once
// Environment variables that make the benchmark fast and deterministic for
// tests and demonstrations (all documented in README.md).
#include <optional>
#include <string>
#include <vector>

namespace tarn {

struct Knobs {
  bool synthetic = false;                   // TARN_STANDIN_SYNTHETIC
  std::optional<long long> point_ms;        // TARN_STANDIN_POINT_MS
  std::optional<std::string> help_text;     // TARN_STANDIN_HELP_TEXT / TARN_STANDIN_HELP_FILE
  std::optional<int> help_exit;             // TARN_STANDIN_HELP_EXIT
  bool hang_help = false;                   // TARN_STANDIN_HANG_HELP
  std::optional<std::string> dry_run_text;  // TARN_STANDIN_DRY_RUN_FILE
  std::optional<int> dry_run_exit;          // TARN_STANDIN_DRY_RUN_EXIT
  bool hang_dry_run = false;                // TARN_STANDIN_HANG_DRY_RUN
  std::optional<std::string> dry_run_hold;  // TARN_STANDIN_DRY_RUN_HOLD
  std::optional<long long> fail_after;      // TARN_STANDIN_FAIL_AFTER
  std::optional<std::string> fail_message;  // TARN_STANDIN_FAIL_MESSAGE
  int fail_exit = 1;                        // TARN_STANDIN_FAIL_EXIT
  std::optional<long long> hang_after;      // TARN_STANDIN_HANG_AFTER
  std::optional<std::string> leave_behind;  // TARN_STANDIN_LEAVE_BEHIND
  std::optional<std::string> hang_mark;     // TARN_STANDIN_HANG_MARK
  std::optional<std::string> pattern_dir;   // TARN_STANDIN_PATTERN_DIR
  std::optional<std::string> mem_type;      // TARN_STANDIN_MEM_TYPE
  std::optional<std::string> mem_freq;      // TARN_STANDIN_MEM_FREQ
  std::optional<std::string> channels;      // TARN_STANDIN_CHANNELS
  std::optional<std::string> bus_width;     // TARN_STANDIN_BUS_WIDTH
  std::optional<long long> threads;         // TARN_STANDIN_THREADS
  std::optional<long long> buffer_mb;       // TARN_STANDIN_BUFFER_MB
  double synthetic_peak_gbs = 40.0;         // TARN_STANDIN_SYNTHETIC_PEAK_GBS
  double synthetic_idle_ns = 90.0;          // TARN_STANDIN_SYNTHETIC_IDLE_NS

  // One sentence per variable whose value could not be used.
  std::vector<std::string> problems;
};

Knobs read_knobs();

// Where a knob says the benchmark hangs: flushes the output, writes the hang
// mark file when one is named, and waits forever.
[[noreturn]] void hang_forever(const Knobs& knobs);

// Waits while the file named by TARN_STANDIN_DRY_RUN_HOLD exists.
void wait_for_dry_run_hold(const Knobs& knobs);

}  // namespace tarn
