// A started child: its pipes and the exit code its keeper reports.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/pipes.h"
#include "platform/process.h"
#include "platform/process_exec.h"
#include "platform/system_error.h"

namespace tarn {

using spawning::poll_timeout;

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      exit_fd_(std::move(other.exit_fd_)),
      process_fd_(std::move(other.process_fd_)),
      job_(std::move(other.job_)),
      end_reported_(std::exchange(other.end_reported_, false)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    pid_ = std::exchange(other.pid_, -1);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    exit_fd_ = std::move(other.exit_fd_);
    process_fd_ = std::move(other.process_fd_);
    job_ = std::move(other.job_);
    end_reported_ = std::exchange(other.end_reported_, false);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() = default;

FileDescriptor Child::take_stdout() { return std::move(out_); }
FileDescriptor Child::take_stderr() { return std::move(err_); }

Result<std::optional<int>> Child::poll(bool block) {
  if (status_) return std::optional<int>(*status_);
  if (!exit_fd_) return error(system_error_text(ECHILD));
  // The keeper writes the exit code as one piece; the end of the pipe without
  // it means the keeper was killed, and its death signal killed the child.
  for (;;) {
    if (block) {
      pollfd ended{exit_fd_.get(), POLLIN, 0};
      if (::poll(&ended, 1, -1) < 0 && errno != EINTR) return error(last_system_error());
    }
    int code = 0;
    const ssize_t n = ::read(exit_fd_.get(), &code, sizeof code);
    if (n == static_cast<ssize_t>(sizeof code)) {
      status_ = code;
    } else if (n >= 0) {
      status_ = 128 + SIGKILL;
      // The keeper was killed before its job ended: what it kept is no
      // longer kept, so the job ends now rather than when it is dropped.
      if (auto job = job_.lock()) job->terminate(1);
    } else if (errno == EINTR || (block && errno == EAGAIN)) {
      continue;
    } else if (errno == EAGAIN) {
      return std::optional<int>();  // still running
    } else {
      return error(last_system_error());
    }
    return std::optional<int>(*status_);
  }
}

Result<std::optional<int>> Child::try_wait() { return poll(false); }

Result<std::optional<int>> Child::wait_for(std::chrono::milliseconds limit) {
  auto now = poll(false);
  if (!now || *now) return now;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pollfd ended{exit_fd_.get(), POLLIN, 0};
    const int r = ::poll(&ended, 1, poll_timeout(deadline));
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  return poll(false);
}

Child::OutputWait Child::wait_outputs(std::span<const FileDescriptor* const> pipes, bool* ready,
                                      std::optional<std::chrono::milliseconds> limit) {
  const OutputWait wait = wait_pipes(pipes, ready, end_reported_ ? nullptr : &exit_fd_, limit);
  if (wait != OutputWait::Ended) return wait;
  end_reported_ = true;
  // Read at once, so that a keeper lost before its job is dealt with now.
  (void)poll(false);
  return OutputWait::Ended;
}

Result<int> Child::wait() { return *TRY(poll(true)); }

void Child::kill() {
  // Until its end has been reported the keeper leaves the child unreaped
  // (it reports first, then reaps), so the id still names our child; the
  // process descriptor holds to it in any case.
  auto ended = poll(false);
  if (pid_ <= 0 || !ended || *ended) return;
  if (process_fd_)
    ::syscall(SYS_pidfd_send_signal, process_fd_.get(), SIGKILL, nullptr, 0u);
  else
    ::kill(pid_, SIGKILL);
}

}  // namespace tarn
