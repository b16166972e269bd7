// Child processes in jobs that their processes cannot leave.
//
// Everything the child needs (argv, envp, the candidate program paths, the
// working folder) is prepared before fork; between fork and exec only
// async-signal-safe calls are made. An exec failure travels back to the
// parent as an errno through a close-on-exec pipe, so the caller gets the
// system's text ("No such file or directory") instead of a child exiting 127.
//
// Every child runs under a keeper of its own: a forked copy of this program
// (it never execs) that is a child subreaper. The keeper forks the child,
// reaps every process that comes to it, reports the child's exit code, and,
// when its job ends or this program ends, kills every process below it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/process.h"
#include "platform/system_error.h"

extern char** environ;

namespace tarn {

namespace {

int exit_code_from_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 128;
}

int exit_code_from_info(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

// Blocking waitpid that survives EINTR; answers the exit code or -errno.
int reap(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return exit_code_from_status(status);
    if (r < 0 && errno == EINTR) continue;
    return -errno;
  }
}

// Milliseconds from now to `deadline` for poll, rounded up so that a wait
// never ends before its deadline; 0 once it has passed.
int poll_timeout(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes all of `size` bytes, surviving EINTR; false on any other failure.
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

// Reads exactly `size` bytes unless the pipe ends first; answers how many
// were read.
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

// What the child executes, prepared in the parent.
struct ExecPlan {
  std::vector<std::string> argv_storage;
  std::vector<std::string> env_storage;
  std::vector<std::string> candidates;  // program paths to try in order
  std::vector<char*> argv;
  std::vector<char*> envp;

  void finish() {
    for (auto& a : argv_storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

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

// In the child: default signal dispositions and an empty mask, so the program
// starts as if from a shell even when our threads block or ignore signals.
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

// In the child: make `fd` the standard stream `target`, keeping it open
// across exec even when it already has that number.
bool install_stream(int fd, int target) {
  if (fd == target) {
    int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
  }
  return ::dup2(fd, target) >= 0;
}

// In the child: try every candidate; answers the errno to report.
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

// Reads the errno a child reported before it could exec; 0 when exec
// succeeded (the pipe closed without data).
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

// ------------------------------------------------------------- the keeper
//
// The keeper is forked from this program and never execs, so everything it
// does after the fork is a plain system call: no allocation, no locks, no
// formatted output (another thread of the program may have held a lock at
// the moment of the fork).

// The process id that a /proc entry name spells, or 0.
pid_t pid_from_name(const char* name) {
  if (name[0] < '1' || name[0] > '9') return 0;
  long value = 0;
  for (const char* c = name; *c; ++c) {
    if (*c < '0' || *c > '9' || value > INT_MAX / 10) return 0;
    value = value * 10 + (*c - '0');
  }
  return value <= INT_MAX ? static_cast<pid_t>(value) : 0;
}

// The parent process id in the /proc/<pid>/stat text of `size` bytes, or 0.
// The command name in parentheses may hold anything; the state and the
// parent follow the last closing parenthesis.
pid_t parent_from_stat(const char* text, size_t size) {
  size_t close = size;
  for (size_t i = 0; i < size; ++i)
    if (text[i] == ')') close = i;
  if (close == size) return 0;
  size_t at = close + 1;
  while (at < size && text[at] == ' ') ++at;
  ++at;  // the state letter
  while (at < size && text[at] == ' ') ++at;
  long value = 0;
  for (; at < size && text[at] >= '0' && text[at] <= '9'; ++at) value = value * 10 + (text[at] - '0');
  return static_cast<pid_t>(value);
}

// Calls `visit(pid)` for every process whose parent is `parent` now.
// Processes that start or end during the listing may be missed; callers look
// again until they are sure.
template <class Visit>
void for_each_child_of(pid_t parent, Visit visit) {
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return;
  struct Entry {
    unsigned long long ino;
    long long off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
  };
  alignas(8) char entries[16384];
  char stat[512];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, proc, entries, sizeof entries);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const Entry*>(entries + at);
      at += entry->reclen;
      const pid_t pid = pid_from_name(entry->name);
      if (pid == 0) continue;
      char path[32];
      size_t length = std::strlen(entry->name);
      if (length + sizeof "/stat" > sizeof path) continue;
      std::memcpy(path, entry->name, length);
      std::memcpy(path + length, "/stat", sizeof "/stat");
      const int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      const size_t got = read_fully(fd, stat, sizeof stat);
      ::close(fd);
      if (parent_from_stat(stat, got) == parent) visit(pid);
    }
  }
  ::close(proc);
}

// What a keeper is given, prepared by the program before the fork.
struct KeeperSetup {
  const ExecPlan* plan;
  const char* cwd;  // nullptr: stay in the program's working folder
  pid_t group;      // the job's process group to join, 0 to found one
  int null_fd;
  int child_out, child_err;  // the child's standard output and error
  int control;  // read end of the pipe the program holds open while the job lives
  int status;   // write end: the child's process id, later its exit code
  int report;   // write end of the exec report
};

// Closes every descriptor from 3 up except the `count` ones in `keep`.
void close_all_except(int* keep, int count) {
  std::sort(keep, keep + count);
  unsigned from = 3;
  for (int i = 0; i <= count; ++i) {
    const unsigned to = i < count ? static_cast<unsigned>(keep[i]) : ~0u;
    if (to > from) {
      if (::syscall(SYS_close_range, from, to - 1, 0u) != 0) {
        const unsigned last = std::min(to - 1, 65535u);
        for (unsigned fd = from; fd <= last; ++fd) ::close(static_cast<int>(fd));
      }
    }
    if (i < count) from = std::max(from, to + 1);
  }
}

// Kills every process below the keeper and reaps them all, until none is
// left: a killed process's own children come to the keeper (it is their
// subreaper) and are killed in the next round. Between rounds it sleeps until
// a child ends (`signals` reads SIGCHLD), at most 10 ms, so that a process
// that came while the list was read is found soon too. Reports the child's
// exit code on the way when it has not been reported yet.
void end_every_descendant(pid_t self, pid_t child, bool& reported, int status_fd, int signals) {
  for (;;) {
    for_each_child_of(self, [](pid_t pid) { ::kill(pid, SIGKILL); });
    for (;;) {
      siginfo_t info;
      std::memset(&info, 0, sizeof info);
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) != 0) {
        if (errno == EINTR) continue;
        return;  // ECHILD: nothing is left
      }
      if (info.si_pid == 0) break;
      if (info.si_pid == child && !reported) {
        const int code = exit_code_from_info(info);
        write_fully(status_fd, &code, sizeof code);
        reported = true;
      }
    }
    pollfd ended{signals, POLLIN, 0};
    ::poll(&ended, 1, 10);
    signalfd_siginfo drained[8];
    while (::read(signals, drained, sizeof drained) > 0) {
    }
  }
}

[[noreturn]] void run_keeper(const KeeperSetup& setup) {
  // A group of its own, deaf to every signal but SIGKILL, so that nothing
  // aimed at the program or its group (a terminal's Ctrl-C, say) ends it
  // before the job has ended; SIGCHLD is blocked and read from a descriptor.
  if (::setpgid(0, 0) != 0) report_and_exit(setup.report, errno);
  struct sigaction ignore;
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  struct sigaction standard;
  std::memset(&standard, 0, sizeof standard);
  standard.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, sig == SIGCHLD ? &standard : &ignore, nullptr);
  }
  sigset_t child_signal;
  sigemptyset(&child_signal);
  sigaddset(&child_signal, SIGCHLD);
  ::sigprocmask(SIG_SETMASK, &child_signal, nullptr);
  int signals = ::signalfd(-1, &child_signal, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signals < 0) report_and_exit(setup.report, errno);
  // Every process below the keeper that loses its parent comes to the keeper.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) report_and_exit(setup.report, errno);
  // Its own name in process listings, which otherwise show the program's.
  ::prctl(PR_SET_NAME, "tarn-job-keeper");

  const pid_t self = ::getpid();
  const pid_t child = ::_Fork();
  if (child < 0) report_and_exit(setup.report, errno);
  if (child == 0) {
    if (::setpgid(0, setup.group) != 0) report_and_exit(setup.report, errno);
    // Dies with its keeper, whatever ends it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(setup.report, errno);
    if (::getppid() != self) ::_exit(127);  // the keeper is already gone
    reset_signals();
    if (!install_stream(setup.null_fd, STDIN_FILENO) || !install_stream(setup.child_out, STDOUT_FILENO) ||
        !install_stream(setup.child_err, STDERR_FILENO))
      report_and_exit(setup.report, errno);
    if (setup.cwd && ::chdir(setup.cwd) != 0) report_and_exit(setup.report, errno);
    mark_all_close_on_exec();
    report_and_exit(setup.report, exec_candidates(*setup.plan));
  }
  if (!write_fully(setup.status, &child, sizeof child)) ::_exit(1);  // the child dies with us

  // Hold nothing of the program's: its standard streams, its pipes (the
  // child's output among them) and the exec report's write end, which the
  // program reads to its end.
  for (int target : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(setup.null_fd, target);
  int keep[] = {setup.control, setup.status, signals};
  close_all_except(keep, 3);

  // Reap whatever ends below; the child itself only once its job ends, so
  // that its process id, and the group's, stay taken while the job lives.
  bool reported = false;
  for (;;) {
    pollfd watched[2] = {{setup.control, POLLIN, 0}, {signals, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watched[1].revents != 0) {
      signalfd_siginfo drained[8];
      while (::read(signals, drained, sizeof drained) > 0) {
      }
      for_each_child_of(self, [&](pid_t pid) {
        if (pid != child) {
          int ignored = 0;
          ::waitpid(pid, &ignored, WNOHANG);
          return;
        }
        if (reported) return;
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child) {
          const int code = exit_code_from_info(info);
          write_fully(setup.status, &code, sizeof code);
          reported = true;
        }
      });
    }
    // The program never writes to the control pipe: readable means its end,
    // because the job ended or the program did.
    if (watched[0].revents != 0) break;
  }
  end_every_descendant(self, child, reported, setup.status, signals);
  ::_exit(0);
}

}  // namespace

// ---------------------------------------------------------------- Job

namespace {

// How long ending a job waits for a keeper to have killed and reaped
// everything below it before it kills the keeper itself.
constexpr std::chrono::seconds kKeeperEndLimit(10);

// Waits for our child `pid` to end, at most until `deadline`, without
// reaping it; true when it has ended. `exit_fd` is its process descriptor,
// or -1 on a kernel without one.
bool ended_by(pid_t pid, int exit_fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return true;  // not ours to wait for any more
    }
    if (info.si_pid == pid) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (exit_fd >= 0) {
      pollfd ended{exit_fd, POLLIN, 0};
      ::poll(&ended, 1, poll_timeout(deadline));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

}  // namespace

void Job::terminate(int exit_code) {
  (void)exit_code;
  std::lock_guard lock(spawn_mutex_);
  // Closing the control pipes first lets every keeper work at once.
  for (auto& keeper : keepers_) close_fd(keeper.control);
  const auto deadline = std::chrono::steady_clock::now() + kKeeperEndLimit;
  for (auto& keeper : keepers_) {
    if (keeper.pid <= 0) continue;
    // A keeper that does not finish in time (a process it cannot kill) is
    // killed; whatever it left goes to the system's reaper.
    if (!ended_by(keeper.pid, keeper.exit_fd, deadline)) ::kill(keeper.pid, SIGKILL);
    reap(keeper.pid);
    keeper.pid = 0;
    close_fd(keeper.exit_fd);
  }
}

Job::~Job() { terminate(1); }

Job::Job() = default;

Result<JobHandle> create_kill_on_close_job() { return std::make_shared<Job>(); }

// ---------------------------------------------------------------- Child

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      exit_fd_(std::exchange(other.exit_fd_, -1)),
      end_reported_(std::exchange(other.end_reported_, false)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    close_fd(out_);
    close_fd(err_);
    close_fd(exit_fd_);
    pid_ = std::exchange(other.pid_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    exit_fd_ = std::exchange(other.exit_fd_, -1);
    end_reported_ = std::exchange(other.end_reported_, false);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  close_fd(out_);
  close_fd(err_);
  close_fd(exit_fd_);
}

int Child::take_stdout() { return std::exchange(out_, -1); }
int Child::take_stderr() { return std::exchange(err_, -1); }

Result<std::optional<int>> Child::poll(bool block) {
  if (status_) return std::optional<int>(*status_);
  if (exit_fd_ < 0) return error(system_error_text(ECHILD));
  // The keeper writes the exit code as one piece; the end of the pipe without
  // it means the keeper was killed, and its death signal killed the child.
  for (;;) {
    if (block) {
      pollfd ended{exit_fd_, POLLIN, 0};
      if (::poll(&ended, 1, -1) < 0 && errno != EINTR) return error(last_system_error());
    }
    int code = 0;
    const ssize_t n = ::read(exit_fd_, &code, sizeof code);
    if (n == static_cast<ssize_t>(sizeof code)) {
      status_ = code;
    } else if (n >= 0) {
      status_ = 128 + SIGKILL;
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
    pollfd ended{exit_fd_, POLLIN, 0};
    const int r = ::poll(&ended, 1, poll_timeout(deadline));
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  return poll(false);
}

Child::OutputWait Child::wait_output(const FileDescriptor& out, std::optional<std::chrono::milliseconds> limit) {
  const bool watch_end = exit_fd_ >= 0 && !end_reported_;
  const auto deadline = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
  pollfd ready[2] = {{out.get(), POLLIN, 0}, {exit_fd_, POLLIN, 0}};
  for (;;) {
    const int r = ::poll(ready, watch_end ? 2 : 1, limit ? poll_timeout(deadline) : -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return OutputWait::Failed;
    if (r == 0) return OutputWait::TimedOut;
    // Hang-up and errors count as readable: the read tells which it is.
    if (ready[0].revents != 0) return OutputWait::Readable;
    end_reported_ = true;
    return OutputWait::Ended;
  }
}

Result<int> Child::wait() {
  auto r = poll(true);
  if (!r) return r.error();
  return **r;
}

void Child::kill() {
  // Its keeper leaves it unreaped while the job lives, so the id still names
  // our child.
  if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

// ---------------------------------------------------------------- spawning

Result<Child> spawn_child(const ChildCommand& command, const JobHandle& job, const SpawnOptions& options) {
  if (!job) return error(system_error_text(EINVAL));
  ExecPlan plan = make_plan(command.program, command.args, command.env);
  std::string cwd = command.cwd ? command.cwd->string() : std::string();

  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return error(last_system_error());
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, report[2] = {-1, -1}, status[2] = {-1, -1},
      control[2] = {-1, -1};
  auto close_all = [&] {
    close_fd(null_fd);
    for (int* p : {out_pipe, err_pipe, report, status, control}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if ((options.out == StdStream::Pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (options.err == StdStream::Pipe && ::pipe2(err_pipe, O_CLOEXEC) != 0) || ::pipe2(report, O_CLOEXEC) != 0 ||
      ::pipe2(status, O_CLOEXEC) != 0 || ::pipe2(control, O_CLOEXEC) != 0) {
    std::string text = last_system_error();
    close_all();
    return error(text);
  }
  auto child_stream = [&](StdStream kind, int pipe_write, int own) {
    if (kind == StdStream::Pipe) return pipe_write;
    if (kind == StdStream::Null) return null_fd;
    return own;
  };

  std::lock_guard spawn_lock(job->spawn_mutex_);
  const KeeperSetup setup{&plan,
                          command.cwd ? cwd.c_str() : nullptr,
                          job->pgid_.load(),
                          null_fd,
                          child_stream(options.out, out_pipe[1], STDOUT_FILENO),
                          child_stream(options.err, err_pipe[1], STDERR_FILENO),
                          control[0],
                          status[1],
                          report[1]};
  const pid_t keeper = ::fork();
  if (keeper < 0) {
    std::string text = last_system_error();
    close_all();
    return error(text);
  }
  if (keeper == 0) run_keeper(setup);

  // Parent. The keeper's ends are closed here, so the exec report ends as
  // soon as the child has started and the keeper let its copy go.
  for (int* fd : {&control[0], &status[1], &report[1], &out_pipe[1], &err_pipe[1], &null_fd}) close_fd(*fd);
  pid_t pid = 0;
  const bool got_pid = read_fully(status[0], &pid, sizeof pid) == sizeof pid;
  int reported = read_exec_report(report[0]);
  close_fd(report[0]);
  if (reported == 0 && !got_pid) reported = ECHILD;
  if (reported != 0) {
    // Nothing runs: the keeper ends at the end of its control pipe.
    close_all();
    reap(keeper);
    return error(system_error_text(reported));
  }
  // Waits on the exit report must not block: try_wait only looks.
  ::fcntl(status[0], F_SETFL, ::fcntl(status[0], F_GETFL) | O_NONBLOCK);
  // The keeper's process descriptor bounds the wait for its end; opened now,
  // while it is certainly unreaped. Close-on-exec by default.
  const int keeper_fd = static_cast<int>(::syscall(SYS_pidfd_open, keeper, 0));
  job->keepers_.push_back(Job::Keeper{keeper, std::exchange(control[1], -1), keeper_fd});
  if (job->pgid_.load() == 0) job->pgid_.store(pid);

  Child child;
  child.pid_ = pid;
  child.out_ = std::exchange(out_pipe[0], -1);
  child.err_ = std::exchange(err_pipe[0], -1);
  child.exit_fd_ = std::exchange(status[0], -1);
  return child;
}

Status spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  ExecPlan plan = make_plan(program, args, {});
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return error(last_system_error());
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    std::string text = last_system_error();
    ::close(null_fd);
    return error(text);
  }

  // The program gets a session (and so a process group) of its own. A
  // thread of its own reaps it when it ends; what it leaves running goes to
  // the system's reaper, as a detached program's processes should.
  pid_t pid = ::fork();
  if (pid < 0) {
    std::string text = last_system_error();
    ::close(null_fd);
    ::close(report[0]);
    ::close(report[1]);
    return error(text);
  }
  if (pid == 0) {
    ::setsid();
    reset_signals();
    if (!install_stream(null_fd, STDIN_FILENO) || !install_stream(null_fd, STDOUT_FILENO) ||
        !install_stream(null_fd, STDERR_FILENO))
      report_and_exit(report[1], errno);
    mark_all_close_on_exec();
    report_and_exit(report[1], exec_candidates(plan));
  }

  ::close(report[1]);
  ::close(null_fd);
  int reported = read_exec_report(report[0]);
  ::close(report[0]);
  if (reported != 0) {
    reap(pid);
    return error(system_error_text(reported));
  }
  try {
    std::thread([pid] { reap(pid); }).detach();
  } catch (const std::system_error&) {
    // Without the thread it is left unreaped; a zombie costs only its entry.
  }
  return {};
}

}  // namespace tarn
