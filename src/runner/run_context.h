#pragma once
// The per-run state on the run thread, and the small operations of progress,
// stages and the output tail that the run driver and the child supervisor
// share.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/stop_signal.h"
#include "measurements/run_folder_pass.h"
#include "paths/workspace.h"
#include "platform/files.h"
#include "platform/locks.h"
#include "platform/shell.h"
#include "state/run_record.h"
#include "state/state.h"

namespace tarn {

inline constexpr std::size_t kOutputTailLines = 40;
// The most bytes of a text that the benchmark's output carries into an event:
// the estimate of "run:progress", the texts of "run:stage" (which may quote
// its readings) and each output line quoted by "run:failed". Longer texts are
// cut between two characters, so a benchmark that prints endless lines cannot
// make every event, and the page that keeps it, that large.
inline constexpr std::size_t kEventTextBytes = 256;

// What the user asked for.
struct RunOptions {
  RunMode mode = RunMode::Full;
  std::optional<RunTier> tier;
  bool live_plot = false;
};

// Where a run works: the checkout (the working folder of every benchmark
// child), its benchmark program and the run's folder.
struct RunPaths {
  std::filesystem::path root;
  std::filesystem::path program;
  std::filesystem::path folder;
  // The run folder's lock, held while the run measures, so that another
  // program's recovery does not take the run for an interrupted one.
  std::shared_ptr<FolderLock> folder_lock;
};

// The waits of a run, with the program's values as defaults; tests shorten
// them.
struct RunTimings {
  // How often the watchdog looks for the programs, and how long they may be
  // missing before the run is stale.
  std::chrono::milliseconds watchdog_period{10000};
  std::chrono::milliseconds missing_limit{15000};
  // The pause before the first benchmark child starts.
  std::chrono::milliseconds settle{1000};
  // How long a cancel waits for the run thread to finish.
  std::chrono::milliseconds cancel_wait{8000};
};

struct RunContext {
  ShellHandle shell;
  std::shared_ptr<RunState> state;
  std::filesystem::path root;  // working folder of every benchmark child
  // Names the benchmark program in the "run:stale" text; none in tests that
  // run a context of their own (a default workspace is asked then).
  std::shared_ptr<const Workspace> workspace;
  RunTimings timings;
  std::deque<std::string> output_tail;
  std::shared_ptr<std::atomic<bool>> stale = std::make_shared<std::atomic<bool>>(false);
  double progress_base = 0.0;
  double progress_span = 1.0;
  double progress_fraction = 0.0;
  bool profile = false;
  bool multiseq = false;
  bool settle_pending = true;
  // The end-of-run exports' reads of the run folder, kept for the run's
  // figures once the run is over.
  std::shared_ptr<RunFolderPass> end_pass = std::make_shared<RunFolderPass>();
};

// "run:stage" {"text","detail","determinate"} to every page.
enum class StageProgress { Determinate, Indeterminate };
void emit_run_stage(const ShellHandle& shell, const std::string& text, const std::string& detail,
                    StageProgress progress);
// "run:progress" {"fraction","eta","secondsPerPoint"} to every page.
void emit_run_progress(const ShellHandle& shell, double fraction, const std::string& eta,
                       std::optional<double> seconds_per_point);
// Clamps to 0..1, raises the context's fraction (never lowers it) and emits
// "run:progress" with secondsPerPoint null.
void report_run_progress(RunContext& context, double fraction, const std::string& eta);
void push_output_tail(RunContext& context, const std::string& line);
// "--multiseq", "--folder=" + folder.
std::vector<std::string> base_benchmark_arguments(const std::filesystem::path& folder);
// "run:stale": the benchmark program, as the workspace names it now, was no
// longer there.
void emit_run_stale(const RunContext& context);

// One line of a child's standard output: the tail, and a "run:progress" when
// it carries a percentage.
void handle_benchmark_line(RunContext& context, const std::string& line);

// The "run:failed" text for a child that exited with a non-zero code: the
// code sentence, a hint chosen from the tail, and the last 12 tail lines
// (each cut to kEventTextBytes).
std::string benchmark_failure_text(int exit_code, const std::deque<std::string>& tail);

// Error-output lines that reach the tail: split at line feeds, blank lines and
// shell job-control chatter dropped.
std::vector<std::string> filtered_error_lines(const std::string& text);

// Runs one benchmark child to its end (stage, job, watchdog, output, failure
// events). True only for exit code 0 without a cancel.
bool supervise_benchmark(RunContext& context, const std::string& stage, const std::filesystem::path& program,
                         std::vector<std::string> arguments);

}  // namespace tarn
