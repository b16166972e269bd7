// Short tool runs with a time limit, and the readers that keep the tail of a
// child's output.
#include "process/run_with_timeout.h"

#include <algorithm>
#include <cmath>

#include "core/utf8.h"

namespace tarn {

using namespace std::chrono_literals;

std::string read_pipe_tail(int fd) {
  ChildOutput output(fd, -1);
  (void)output.read({});
  return output.take_tail(OutputStream::Stdout);
}

std::string read_stream_tail(int fd) { return lossy_utf8(read_pipe_tail(fd)); }

Result<ProcessOutput> run_with_timeout(const ChildCommand& command, double seconds) {
  // Declared first so that it is dropped last: on every return path the
  // whole group is killed after everything else is done.
  JobHandle job = TRY(create_kill_on_close_job());

  Child child = TRY(spawn_child(command, job));
  // Both outputs are read while the child runs, so that it never blocks on a
  // full pipe. Returning closes them: a pipe that a process outside our reach
  // keeps open does not hold the answer.
  ChildOutput output(child);

  // Clamped so that the deadline cannot overflow the clock.
  const auto limit = std::chrono::duration<double>(std::isnan(seconds) || seconds < 0 ? 0.0 : std::min(seconds, 1e9));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(limit);
  (void)output.read({.deadline = deadline, .child_end = true});
  // Ending the job ends the child with everything it started; its end is
  // then only collected.
  auto end_child = [&] {
    job->terminate(1);
    (void)child.wait();
  };
  int exit_code = 0;
  for (;;) {
    // Once the output has ended, sleeps until the child ends or the deadline
    // passes; a child that ended right at the deadline still counts.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto polled = left.count() > 0 ? child.wait_for(left) : child.try_wait();
    if (!polled) {
      end_child();
      return polled.error();
    }
    if (*polled) {
      exit_code = **polled;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      end_child();
      return error(kTimedOutSentence);
    }
  }

  if (output.read({.deadline = std::chrono::steady_clock::now() + 2000ms}) != ChildOutput::End::Closed) {
    job->terminate(1);
    return error(kOutputKeptOpenSentence);
  }
  ProcessOutput result;
  result.exit_code = exit_code;
  result.stdout_bytes = output.take_tail(OutputStream::Stdout);
  result.stderr_bytes = output.take_tail(OutputStream::Stderr);
  return result;
}

}  // namespace tarn
