// Preparing and executing a program in a forked process, and the detached
// start.
#include "platform/process_exec.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/deadline.h"
#include "platform/process.h"
#include "platform/system_error.h"

extern char** environ;

namespace tarn {
namespace spawning {

int exit_code_from_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 128;
}

namespace {

// How often reap_by looks again.
constexpr std::chrono::milliseconds kReapLook(5);

std::mutex left_mutex;
std::vector<pid_t> left_unreaped;

// One look: the exit code once reaped, -errno when not ours, none while it
// cannot be reaped yet.
std::optional<int> reap_now(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return exit_code_from_status(status);
    if (r == 0) return std::nullopt;
    if (errno == EINTR) continue;
    return -errno;
  }
}

}  // namespace

std::optional<int> reap_by(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (const auto reaped = reap_now(pid)) return reaped;
    const auto now = bounds_now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kReapLook, deadline - now));
  }
  // Still our child, unreaped, so its id stays its own until it is reaped.
  std::lock_guard lock(left_mutex);
  left_unreaped.push_back(pid);
  return std::nullopt;
}

void reap_left_processes() {
  std::lock_guard lock(left_mutex);
  std::erase_if(left_unreaped, [](pid_t pid) { return reap_now(pid).has_value(); });
}

int poll_timeout(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

bool write_fully(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

size_t read_fully(int fd, void* data, size_t size) {
  auto* bytes = static_cast<char*>(data);
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, bytes + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

ExecPlan make_plan(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  ExecPlan plan;
  plan.argv_storage.push_back(program);
  for (const auto& a : args) plan.argv_storage.push_back(a);

  // The environment: our own, with the command's changes applied.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : changes) {
    std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.compare(0, prefix.size(), prefix) == 0; });
    if (value) env.push_back(prefix + *value);
  }
  plan.env_storage = std::move(env);

  // Like execvp: a name with a slash is used as it is, a bare name is looked
  // up in the child's PATH.
  if (program.find('/') != std::string::npos || program.empty()) {
    plan.candidates.push_back(program);
  } else {
    std::string path_value = "/bin:/usr/bin";
    for (const auto& entry : plan.env_storage) {
      if (entry.rfind("PATH=", 0) == 0) {
        path_value = entry.substr(5);
        break;
      }
    }
    size_t start = 0;
    for (;;) {
      size_t colon = path_value.find(':', start);
      std::string dir = path_value.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      plan.candidates.push_back(dir.empty() ? program : dir + "/" + program);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  plan.finish();
  return plan;
}

[[noreturn]] void report_and_exit(int report_fd, int error_number) {
  ssize_t ignored = ::write(report_fd, &error_number, sizeof error_number);
  (void)ignored;
  ::_exit(127);
}

void reset_signals() {
  sigset_t all;
  sigemptyset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &action, nullptr);
  }
}

bool install_stream(int fd, int target) {
  if (fd == target) {
    int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
  }
  return ::dup2(fd, target) >= 0;
}

int exec_candidates(const ExecPlan& plan) {
  int saved = ENOENT;
  bool denied = false;
  for (const auto& candidate : plan.candidates) {
    ::execve(candidate.c_str(), plan.argv.data(), plan.envp.data());
    int e = errno;
    if (e == EACCES) {
      denied = true;
      continue;
    }
    if (e == ENOENT || e == ENOTDIR || e == ESTALE || e == ENODEV || e == ETIMEDOUT) {
      saved = e;
      continue;
    }
    return e;
  }
  return denied ? EACCES : saved;
}

int read_exec_report(int fd) {
  int reported = 0;
  size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&reported);
  while (got < sizeof reported) {
    ssize_t n = ::read(fd, bytes + got, sizeof reported - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got == sizeof reported ? reported : 0;
}

void mark_all_close_on_exec() {
#ifdef SYS_close_range
  // Descriptors that other code opened without O_CLOEXEC must not reach the
  // child (a leaked pipe end would keep someone's output open).
  ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
#endif
}

Result<FileDescriptor> open_null() {
  FileDescriptor null_file(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_file) return error(last_system_error());
  return null_file;
}

Status make_pipe(Pipe& pipe) {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) return error(last_system_error());
  pipe.read.reset(ends[0]);
  pipe.write.reset(ends[1]);
  return {};
}

}  // namespace spawning

using namespace spawning;

Status spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  ExecPlan plan = make_plan(program, args, {});
  auto null_file = TRY(open_null());
  Pipe report;
  TRY(make_pipe(report));
  // The forked process uses the plain numbers: it only calls the system.
  const int null_fd = null_file.get();
  const int report_fd = report.write.get();

  // The program gets a session (and so a process group) of its own and is
  // started through a double fork: the child forks the program and exits at
  // once, and is reaped right here, so the program is adopted by the
  // system's reaper (init, or a subreaper above this process; this process
  // is none: only the job keepers, children of their own, are), which reaps
  // it and whatever it leaves running. Nothing here waits for it.
  pid_t pid = ::fork();
  if (pid < 0) return error(last_system_error());
  if (pid == 0) {
    const pid_t program_pid = ::fork();
    if (program_pid < 0) report_and_exit(report_fd, errno);
    if (program_pid > 0) ::_exit(0);
    ::setsid();
    reset_signals();
    if (!install_stream(null_fd, STDIN_FILENO) || !install_stream(null_fd, STDOUT_FILENO) ||
        !install_stream(null_fd, STDERR_FILENO))
      report_and_exit(report_fd, errno);
    mark_all_close_on_exec();
    report_and_exit(report_fd, exec_candidates(plan));
  }

  report.write.reset();
  null_file.reset();
  // The first child ends at once; even so it is not waited for without a
  // bound (a tracer may hold it).
  (void)reap_by(pid, bounds_now() + std::chrono::seconds(1));
  int reported = read_exec_report(report.read.get());
  report.read.reset();
  if (reported != 0) return error(system_error_text(reported));
  return {};
}

}  // namespace tarn
