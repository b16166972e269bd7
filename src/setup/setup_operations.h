#pragma once
// What the clone and the build threads share: marking the one setup that may
// run, the refusal to set up as root, running one setup child in a job of its
// own, reading its lines against a deadline and the cancel flag, and the
// three setup events.
//
// Closing the application is the only thing that cancels a setup: it sets
// SetupState::cancel and terminates the job in SetupState::setup_job. Every
// wait here runs in 100 ms slices, so the flag is seen within that time.
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "process/child_output.h"
#include "state/state.h"

namespace tarn {

inline constexpr const char* kAnotherSetupSentence = "Another setup operation is already running.";
inline constexpr const char* kElevatedSetupSentence =
    "Compile or download Tarn as a regular user. Reopen the app with administrator rights only when the "
    "measurement backend requires them.";
inline constexpr const char* kSetupCancelledSentence = "Setup was cancelled. The checkout was kept.";
inline constexpr const char* kSetupTooLongSentence =
    "Setup took too long and was stopped. Check the local tools or connection and try again.";
inline constexpr const char* kSetupStoppedSentence = "Setup was cancelled or exceeded its time limit.";

inline constexpr const char* kSetupProgressEvent = "setup:progress";
inline constexpr const char* kSetupDoneEvent = "setup:done";
inline constexpr const char* kSetupFailedEvent = "setup:failed";

// The operation named in every setup event.
inline constexpr const char* kCloneOperation = "clone";
inline constexpr const char* kBuildOperation = "build";

// The slice of every setup wait, which bounds how late a cancel or a deadline
// is noticed.
inline constexpr std::chrono::milliseconds kSetupSlice{100};
// Setup output is read this much at a time, and at most this much of a line
// that has not ended yet is kept.
inline constexpr std::size_t kPumpChunk = 1024;
inline constexpr std::size_t kPendingLineLimit = 8192;

// Time limits of the setup children (seconds); tests shorten them.
struct SetupLimits {
  double clone_seconds = 900;
  double build_step_seconds = 1800;
};

// Marks a setup as running: takes the workspace guard for the check, sets
// `busy` (compare-and-swap), clears `cancel` and sets the run state's
// `setup_active`. The guard's refusals are answered unchanged.
Status begin_setup(SetupState& setup);
// Empties the job slot, then clears `busy` and then `setup_active`.
void end_setup(SetupState& setup);
// Refuses to clone or compile when the effective user is root.
Status refuse_if_elevated();

// Reads setup output as lines from both streams of `output`: 1024 bytes at a
// time; carriage returns and line feeds both end a line; each line is
// decoded as UTF-8 (invalid sequences replaced), trimmed and given to
// `on_line` unless empty; an unfinished line keeps only its last 8192 bytes.
void split_setup_lines(ChildOutput& output, const std::function<void(const std::string&)>& on_line);

// The last lines of the current child's output, at most 24.
class OutputTail {
 public:
  static constexpr std::size_t kLimit = 24;
  void push(std::string line);
  void clear() { lines_.clear(); }
  bool empty() const { return lines_.empty(); }
  const std::deque<std::string>& lines() const { return lines_; }
  std::string joined(std::string_view separator) const;

 private:
  std::deque<std::string> lines_;
};

// Runs one setup child: standard input on the null device, both outputs
// piped, in a kill-on-close job published in `setup.setup_job`. Each line is
// added to `tail` and then given to `on_line`. Answers the exit code, or a
// sentence: `start_failure(system text)` when the child cannot start, the
// cancel and time-out sentences, or the system's text of a job or wait
// failure.
Result<int> run_setup_child(SetupState& setup, const ChildCommand& command, double limit_seconds,
                            const std::function<std::string(const std::string&)>& start_failure, OutputTail& tail,
                            const std::function<void(const std::string&)>& on_line);

// Runs the work of a setup thread. An exception that escapes it (a failed
// allocation, say) becomes its failure text, so that the thread still ends as
// every setup thread ends: with end_setup and "setup:failed".
template <class Work>
auto run_setup_work(Work work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::exception& e) {
    return error(std::string("The setup stopped unexpectedly: ") + e.what());
  }
}

// The three setup events, sent to every page; a failed emit is ignored.
// The fraction is clamped to 0..1.
void emit_setup_progress(Shell& shell, std::string_view operation, const std::string& text, double fraction);
// "tarnCompiled" tells whether `root` holds every program the benchmark needs.
void emit_setup_done(Shell& shell, std::string_view operation, const std::filesystem::path& root);
void emit_setup_failed(Shell& shell, const std::string& text);

}  // namespace tarn
