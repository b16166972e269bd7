// Runs one benchmark child: its stage, the settle wait, its job published for
// cancels, the watchdog that notices vanished programs, its output read (the
// standard output turned into progress, the error output kept), and the
// outcome.
#include <chrono>
#include <thread>

#include "core/utf8.h"
#include "paths/workspace.h"
#include "platform/files.h"
#include "process/child_output.h"
#include "runner/run_context.h"

namespace tarn {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kStdoutRead = 512;
constexpr std::size_t kPendingLimit = 1024 * 1024;
// Once the benchmark itself has exited, how long a process it left behind may
// keep its output pipes open before the job is ended so the pipes close.
constexpr auto kLeftoverGrace = std::chrono::seconds(2);

// The watchdog of one child: checks every period (10 s) that the benchmark
// and its component programs are there; once they have been missing for the
// limit (15 s) it marks the run stale and ends the child's job.
void run_job_watchdog(std::stop_token stop, std::filesystem::path root, std::filesystem::path program,
                      RunTimings timings, std::shared_ptr<std::atomic<bool>> stale, JobHandle job) {
  std::optional<Clock::time_point> missing_since;
  for (;;) {
    if (!sleep_unless_stopped(stop, timings.watchdog_period)) return;
    if (!compiled_state_problem(root, program)) {
      missing_since.reset();
      continue;
    }
    auto now = Clock::now();
    if (!missing_since) missing_since = now;
    if (now - *missing_since < timings.missing_limit) continue;
    stale->store(true);
    job->terminate(1);
    return;
  }
}

bool cancel_requested(const RunContext& context) { return context.state->cancel_requested->load(); }

void publish_job(RunState& state, std::optional<JobHandle> job) {
  std::lock_guard lock(state.run_job_mutex);
  state.run_job = std::move(job);
}

// Reads the child's output to its end on this thread: standard output turned
// into progress line by line, standard error kept as its last 1 MiB, which is
// answered. When the child has exited but a pipe stays open (a process it
// started still holds it), the job is ended after a grace period so that the
// pipes close; a holder that the job no longer reaches (its keeper was
// killed, and it had left the job's group) gets one more grace period, after
// which its output is not waited for. The thread sleeps until output comes or
// the child ends: a run's points come seconds apart, and nothing here needs
// to look sooner.
std::string read_benchmark_output(RunContext& context, Child& child, const JobHandle& job) {
  ChildOutput output(child);
  output.split_lines(OutputStream::Stdout, kStdoutRead, kPendingLimit,
                     [&](std::string_view line) { handle_benchmark_line(context, lossy_utf8(line)); });
  if (output.read({.deadline = std::nullopt, .child_end = true}) == ChildOutput::End::ChildEnded &&
      output.read({.deadline = Clock::now() + kLeftoverGrace}) != ChildOutput::End::Closed) {
    job->terminate(1);
    (void)output.read({.deadline = Clock::now() + kLeftoverGrace});
  }
  return lossy_utf8(output.take_tail(OutputStream::Stderr));
}

}  // namespace

bool supervise_benchmark(RunContext& context, const std::string& stage, const std::filesystem::path& program,
                         std::vector<std::string> arguments) {
  RunState& state = *context.state;
  emit_run_stage(context.shell, stage, "Tarn is measuring in the background", StageProgress::Determinate);

  if (context.settle_pending) {
    context.settle_pending = false;
    if (state.wait_for_cancel(context.timings.settle)) return false;
  }

  context.output_tail.clear();

  if (!context.multiseq) std::erase(arguments, std::string("--multiseq"));
  if (context.profile) arguments.push_back("--profile");

  ChildCommand command;
  command.program = program.string();
  command.args = std::move(arguments);
  command.cwd = context.root;

  // The outcome: a start error, or the exit code.
  std::optional<std::string> start_error;
  int exit_code = 0;

  auto job = create_kill_on_close_job();
  if (!job) {
    start_error = job.message();
  } else {
    auto child = spawn_child(command, *job, SpawnOptions{StdStream::Pipe, StdStream::Pipe});
    if (!child) {
      start_error = child.message();
    } else {
      JobHandle job_handle = *job;
      // Published before anything else happens, so that a cancel that comes
      // from now on reaches the child; a cancel that came earlier is seen here.
      publish_job(state, job_handle);
      if (cancel_requested(context)) job_handle->terminate(1);

      // A stop request wakes the watchdog at once, so the child's supervision
      // ends as soon as the child has, not at the end of the watchdog's
      // slice. However this block is left, the watchdog is stopped and
      // joined.
      std::jthread watchdog(run_job_watchdog, context.root, program, context.timings, context.stale, job_handle);

      const std::string error_output = read_benchmark_output(context, *child, job_handle);

      auto waited = child->wait();
      if (!waited)
        start_error = waited.message();
      else
        exit_code = *waited;

      publish_job(state, std::nullopt);
      watchdog.request_stop();
      watchdog.join();
      for (auto& line : filtered_error_lines(error_output)) push_output_tail(context, line);
      // Dropping the last share of the job ends anything the child left running.
    }
  }

  if (start_error) {
    if (cancel_requested(context)) return false;
    if (context.stale->load()) {
      emit_run_stale(context);
      return false;
    }
    if (context.shell) context.shell->emit("run:failed", Json("Could not start the benchmark: " + *start_error));
    return false;
  }
  if (exit_code == 0) return !cancel_requested(context);
  if (cancel_requested(context)) return false;
  if (context.stale->load()) {
    emit_run_stale(context);
    return false;
  }
  if (context.shell) context.shell->emit("run:failed", Json(benchmark_failure_text(exit_code, context.output_tail)));
  return false;
}

}  // namespace tarn
