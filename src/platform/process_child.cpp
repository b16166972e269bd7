// A started child: its pipes and the exit code its keeper reports.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/pipes.h"
#include "platform/process.h"
#include "platform/process_exec.h"
#include "platform/system_error.h"

namespace tarn {

using spawning::poll_timeout;
using spawning::read_fully;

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

namespace {

using Clock = std::chrono::steady_clock;

// How long a keeper that was stopped and then continued has to report the
// end of its child before it is taken to be held by something else (a
// tracer); a keeper that was not stopped is waited for in pieces this long.
constexpr std::chrono::seconds kReportLimit(2);
// How long a keeper that was not stopped may stay silent about its child's
// end (a frozen cgroup keeps it so without stopping it) before it counts as
// held too: with the end of its job, this stays inside the close's 8 s.
constexpr std::chrono::seconds kSettleLimit(2);

// Whether `fd` is readable now or becomes so before `deadline` (none: no
// bound).
bool readable_by(const FileDescriptor& fd, std::optional<Clock::time_point> deadline) {
  for (;;) {
    pollfd watched{fd.get(), POLLIN, 0};
    const int r = ::poll(&watched, 1, deadline ? poll_timeout(*deadline) : -1);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// The exit code (128 + signal for a signal) of the ended, unreaped child
// `pid` whose process descriptor is `process_fd`, from /proc; none when it
// cannot be read or the child may have been reaped meanwhile. The folder is
// opened first and the child found unreaped after, so the id named the
// child when it was opened.
std::optional<int> exit_code_of_ended(pid_t pid, const FileDescriptor& process_fd) {
  const std::string folder = "/proc/" + std::to_string(pid);
  FileDescriptor entry(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!entry || ::syscall(SYS_pidfd_send_signal, process_fd.get(), 0, nullptr, 0u) != 0) return std::nullopt;
  FileDescriptor stat(::openat(entry.get(), "stat", O_RDONLY | O_CLOEXEC));
  if (!stat) return std::nullopt;
  char text[2048];
  const std::size_t size = read_fully(stat.get(), text, sizeof text - 1);
  text[size] = '\0';
  // The command name in parentheses may hold anything; the state is the
  // third field and the exit status, as waitpid gives it, the 52nd.
  const char* at = std::strrchr(text, ')');
  if (!at) return std::nullopt;
  ++at;
  char state = 0;
  long status = -1;
  for (int field = 3; field <= 52; ++field) {
    while (*at == ' ') ++at;
    if (*at == '\0') return std::nullopt;
    if (field == 3) state = *at;
    if (field == 52) status = std::strtol(at, nullptr, 10);
    while (*at != ' ' && *at != '\0') ++at;
  }
  if (state != 'Z' || status < 0) return std::nullopt;
  const int code = static_cast<int>(status);
  if (WIFEXITED(code)) return WEXITSTATUS(code);
  if (WIFSIGNALED(code)) return 128 + WTERMSIG(code);
  return std::nullopt;
}

}  // namespace

Result<bool> Child::read_report() {
  // The keeper writes the exit code as one piece; the end of the pipe without
  // it means the keeper was killed, and its death signal killed the child.
  for (;;) {
    int code = 0;
    const ssize_t n = ::read(exit_fd_.get(), &code, sizeof code);
    if (n == static_cast<ssize_t>(sizeof code)) {
      status_ = code;
    } else if (n >= 0) {
      status_ = 128 + SIGKILL;
      // The keeper was killed before its job ended: what it kept is no
      // longer kept, so the job ends now rather than when it is dropped.
      if (auto job = job_.lock()) job->terminate(1);
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN) {
      return false;  // still running, or not reported yet
    } else {
      return error(last_system_error());
    }
    return true;
  }
}

void Child::settle_unreported_end() {
  // A keeper that runs reports soon; a stopped one does once it is continued
  // (it ignores SIGCONT, which continues it all the same). One that was
  // stopped and still says nothing is held by something else.
  auto job = job_.lock();
  const auto settle_by = Clock::now() + kSettleLimit;
  for (bool held = false; !held;) {
    held = !job || job->continue_keeper(pid_);
    if (readable_by(exit_fd_, std::min(Clock::now() + kReportLimit, settle_by))) {
      auto read = read_report();
      if (!read || *read) return;
    }
    if (Clock::now() >= settle_by) held = true;
  }
  // Something else holds the keeper. The child's exit code is read while
  // the child is still there, and the job is ended: its keeper is killed.
  const std::optional<int> code = exit_code_of_ended(pid_, process_fd_);
  if (job) job->terminate(1);
  // A keeper that was released after all reports on its way out.
  int reported = 0;
  if (::read(exit_fd_.get(), &reported, sizeof reported) == static_cast<ssize_t>(sizeof reported))
    status_ = reported;
  else
    status_ = code.value_or(128 + SIGKILL);
}

Result<std::optional<int>> Child::poll(std::optional<Clock::time_point> deadline) {
  if (status_) return std::optional<int>(*status_);
  if (!exit_fd_) return error(system_error_text(ECHILD));
  for (;;) {
    if (TRY(read_report())) return std::optional<int>(*status_);
    // The child's own end, while its keeper has not reported it.
    if (process_fd_ && readable_by(process_fd_, Clock::now())) {
      settle_unreported_end();
      if (status_) return std::optional<int>(*status_);
    }
    if (deadline && Clock::now() >= *deadline) return std::optional<int>();
    pollfd ends[2] = {{exit_fd_.get(), POLLIN, 0}, {process_fd_.get(), POLLIN, 0}};
    if (::poll(ends, 2, deadline ? poll_timeout(*deadline) : -1) < 0 && errno != EINTR)
      return error(last_system_error());
  }
}

Result<std::optional<int>> Child::try_wait() { return poll(Clock::now()); }

Result<std::optional<int>> Child::wait_for(std::chrono::milliseconds limit) { return poll(Clock::now() + limit); }

Child::OutputWait Child::wait_outputs(std::span<const FileDescriptor* const> pipes, bool* ready,
                                      std::optional<std::chrono::milliseconds> limit) {
  const FileDescriptor* ends[] = {&exit_fd_, &process_fd_};
  const OutputWait wait =
      wait_pipes(pipes, ready, end_reported_ ? std::span<const FileDescriptor* const>() : ends, limit);
  if (wait != OutputWait::Ended) return wait;
  end_reported_ = true;
  // Read at once, so that a keeper lost before its job, or one that has not
  // reported an end, is dealt with now.
  (void)poll(Clock::now());
  return OutputWait::Ended;
}

Result<int> Child::wait() { return *TRY(poll(std::nullopt)); }

}  // namespace tarn
