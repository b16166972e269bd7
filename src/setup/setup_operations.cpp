// Setup operations: the busy marks, the elevation refusal, running one setup
// child and reading its lines, and the setup events.
#include "setup/setup_operations.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/json.h"
#include "core/text.h"
#include "core/utf8.h"
#include "paths/workspace.h"
#include "platform/system.h"

namespace tarn {

using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------ busy marks

Status begin_setup(SetupState& setup) {
  auto guard = TRY(lock_workspace(setup.run));
  if (!setup.try_set_busy()) return error(kAnotherSetupSentence);
  setup.cancel.store(false);
  setup.run->set_setup_active(true);
  // A close confirmed since the guard was taken asked for a stop that the
  // clearing above may have undone; the close sets `closing` first.
  if (setup.run->closing.load()) setup.cancel.store(true);
  return {};
}  // the guard is released here, on every path

void end_setup(SetupState& setup) {
  JobHandle released;
  {
    std::lock_guard lock(setup.setup_job_mutex);
    if (setup.setup_job) released = std::move(*setup.setup_job);
    setup.setup_job.reset();
  }
  // Dropped outside the lock: the last share of a job kills what is left of
  // its group and reaps it.
  released.reset();
  setup.set_busy(false);
  setup.run->set_setup_active(false);
}

Status refuse_if_elevated() {
  if (process_is_elevated()) return error(kElevatedSetupSentence);
  return {};
}

// ------------------------------------------------------------------ lines

void split_setup_lines(ChildOutput& output, const std::function<void(const std::string&)>& on_line) {
  auto deliver = [on_line](std::string_view bytes) {
    std::string text = lossy_utf8(bytes);
    std::string_view trimmed = trim_white_space(text);
    if (!trimmed.empty()) on_line(std::string(trimmed));
  };
  output.split_lines(OutputStream::Stdout, kPumpChunk, kPendingLineLimit, deliver);
  output.split_lines(OutputStream::Stderr, kPumpChunk, kPendingLineLimit, deliver);
}

void OutputTail::push(std::string line) {
  lines_.push_back(std::move(line));
  while (lines_.size() > kLimit) lines_.pop_front();
}

std::string OutputTail::joined(std::string_view separator) const {
  std::string text;
  bool first = true;
  for (const auto& line : lines_) {
    if (!first) text += separator;
    text += line;
    first = false;
  }
  return text;
}

namespace {

Clock::time_point deadline_after(double seconds) {
  // Clamped so that the deadline cannot overflow the clock.
  const double limited = std::isnan(seconds) || seconds < 0 ? 0.0 : std::min(seconds, 1e9);
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limited));
}

// The setup's job slot holds one setup child's job while it runs, so that a
// cancel or a close reaches it. Emptied however the call ends (an answer, a
// cancel, a failed wait): the call's own share is then the last one, and
// dropping it ends whatever the child left.
class PublishedJob {
 public:
  PublishedJob(SetupState& setup, JobHandle job) : setup_(setup), job_(std::move(job)) {
    std::optional<JobHandle> replaced = job_;
    std::lock_guard lock(setup_.setup_job_mutex);
    setup_.setup_job.swap(replaced);
  }
  ~PublishedJob() {
    JobHandle released;
    std::lock_guard lock(setup_.setup_job_mutex);
    if (setup_.setup_job && *setup_.setup_job == job_) {
      released = std::move(*setup_.setup_job);
      setup_.setup_job.reset();
    }
  }
  PublishedJob(const PublishedJob&) = delete;
  PublishedJob& operator=(const PublishedJob&) = delete;

 private:
  SetupState& setup_;
  JobHandle job_;
};

}  // namespace

Result<int> run_setup_child(SetupState& setup, const ChildCommand& command, double limit_seconds,
                            const std::function<std::string(const std::string&)>& start_failure, OutputTail& tail,
                            const std::function<void(const std::string&)>& on_line) {
  // Declared before the child so that this call's share of the job is
  // dropped last, after the child's handles.
  JobHandle job = TRY(create_kill_on_close_job());

  auto spawned = spawn_child(command, job, SpawnOptions{StdStream::Pipe, StdStream::Pipe});
  if (!spawned) return error(start_failure(spawned.message()));
  Child child = std::move(*spawned);
  // Ending the job ends the child with everything it started; its end is
  // then only collected.
  auto stop_child = [&] {
    job->terminate(1);
    (void)child.wait();
  };

  const PublishedJob published(setup, job);
  // A cancel that came before the job was published is not lost.
  if (setup.cancel.load()) job->terminate(1);

  ChildOutput output(child);
  split_setup_lines(output, [&](const std::string& line) {
    tail.push(line);
    on_line(line);
  });
  const auto deadline = deadline_after(limit_seconds);
  // Output that ends because the job was terminated for a cancel is the
  // cancel's doing, not the child's end.
  const auto read =
      output.read({.deadline = deadline, .child_end = false, .stop = &setup.cancel, .slice = kSetupSlice});
  if (read != ChildOutput::End::Closed || setup.cancel.load()) {
    stop_child();
    return error(setup.cancel.load() ? kSetupCancelledSentence : kSetupTooLongSentence);
  }

  for (bool first = true;; first = false) {
    // Each slice ends early when the child exits.
    auto exited = TRY(first ? child.try_wait() : child.wait_for(kSetupSlice));
    if (exited) {
      // A child that a cancel ended did not fail on its own.
      if (setup.cancel.load()) return error(kSetupStoppedSentence);
      return *exited;
    }
    if (setup.cancel.load() || Clock::now() >= deadline) {
      stop_child();
      return error(kSetupStoppedSentence);
    }
  }
}

// ----------------------------------------------------------------- events

void emit_setup_progress(Shell& shell, std::string_view operation, const std::string& text, double fraction) {
  // Also a NaN becomes 0.
  const double clamped = fraction >= 0 ? std::min(fraction, 1.0) : 0.0;
  Json payload = Json::object();
  payload["operation"] = std::string(operation);
  payload["text"] = text;
  payload["fraction"] = json_number(clamped);
  (void)shell.emit(kSetupProgressEvent, payload);
}

void emit_setup_done(Shell& shell, std::string_view operation, const std::filesystem::path& root) {
  const bool compiled = !compiled_state_problem(root, benchmark_binary_in(root));
  Json payload = Json::object();
  payload["operation"] = std::string(operation);
  payload["root"] = root.string();
  payload["tarnCompiled"] = compiled;
  (void)shell.emit(kSetupDoneEvent, payload);
}

void emit_setup_failed(Shell& shell, const std::string& text) { (void)shell.emit(kSetupFailedEvent, Json(text)); }

}  // namespace tarn
