// Child processes in process-group jobs.
//
// Everything the child needs (argv, envp, the candidate program paths, the
// working folder) is prepared before fork; between fork and exec the child
// only makes async-signal-safe calls. An exec failure travels back to the
// parent as an errno through a close-on-exec pipe, so the caller gets the
// system's text ("No such file or directory") instead of a child exiting 127.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>

#include "platform/process.h"
#include "platform/system_error.h"

extern char** environ;

namespace tarn {

namespace detail {

// The leader of a job's group. The Job reaps it when it ends; the Child that
// represents it only observes its exit (WNOWAIT), so the group id stays taken
// for as long as the Job exists.
struct GroupLeader {
  explicit GroupLeader(pid_t p) : pid(p) {}
  const pid_t pid;
  std::mutex mutex;
  bool reaped = false;
  int status = 0;  // exit code once reaped
};

}  // namespace detail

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

// ------------------------------------------------ children and adopted orphans
//
// The program is a child subreaper: a process that one of its children
// started and that lost its parent comes to us, not to init, so that a job
// can still find and end it. Such an adopted orphan is reaped here once it
// has ended. Our own children are not: each has an owner that reaps it (a
// Child, a Job, the launcher of a detached program), listed below from fork
// until the owner has reaped it or let it go. The children that GLib starts
// for WebKit are in our process group, which no adopted orphan of a job is
// (a job founds a group of its own), and are left alone as well.

std::mutex owned_mutex;
std::set<pid_t> owned_children;

void disown_child(pid_t pid) {
  std::lock_guard lock(owned_mutex);
  owned_children.erase(pid);
}

// Blocking waitpid of an owned child; answers as reap() and lets it go.
int reap_owned(pid_t pid) {
  int code = reap(pid);
  disown_child(pid);
  return code;
}

struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  char state = 0;
};

bool read_small_file(const std::string& path, std::string& out, size_t limit) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
    if (out.size() > limit) break;
  }
  ::close(fd);
  return true;
}

// Every process the system shows now (those that end while being read are
// left out).
std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  std::string stat;
  while (dirent* entry = ::readdir(proc)) {
    const char* name = entry->d_name;
    if (name[0] < '1' || name[0] > '9' || std::strspn(name, "0123456789") != std::strlen(name)) continue;
    if (!read_small_file(std::string("/proc/") + name + "/stat", stat, 4096)) continue;
    // The command name in parentheses may hold anything; the fields follow
    // the last closing parenthesis.
    size_t close = stat.rfind(')');
    ProcessEntry e;
    int ppid = 0, pgid = 0;
    if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %d %d", &e.state, &ppid, &pgid) != 3)
      continue;
    e.pid = static_cast<pid_t>(std::atol(name));
    e.ppid = ppid;
    e.pgid = pgid;
    out.push_back(e);
  }
  ::closedir(proc);
  return out;
}

bool has_ended(const ProcessEntry& e) { return e.state == 'Z' || e.state == 'X'; }

// Reaps every adopted orphan that has ended.
void reap_adopted_orphans() {
  const pid_t self = ::getpid(), own_group = ::getpgrp();
  std::lock_guard lock(owned_mutex);
  for (const auto& e : list_processes()) {
    if (e.ppid != self || e.state != 'Z' || e.pgid == own_group || owned_children.count(e.pid)) continue;
    int status = 0;
    while (::waitpid(e.pid, &status, WNOHANG) < 0 && errno == EINTR) {
    }
  }
}

// The variable that marks every process of a job: a child inherits it from
// its parent, whichever group or session it moves to.
constexpr const char* kJobVariable = "TARN_GUI_JOB";

std::string new_job_token() {
  static std::atomic<unsigned long> serial{0};
  return std::to_string(::getpid()) + "-" + std::to_string(++serial);
}

bool carries_job_marker(pid_t pid, const std::string& entry) {
  std::string environment;
  if (!read_small_file("/proc/" + std::to_string(pid) + "/environ", environment, 4u << 20)) return false;
  size_t at = 0;
  while (at < environment.size()) {
    size_t end = environment.find('\0', at);
    if (end == std::string::npos) end = environment.size();
    if (environment.compare(at, end - at, entry) == 0) return true;
    at = end + 1;
  }
  return false;
}

// Ends every process of a job: its group, its leader, every process that
// carries the job's marker and every descendant of these, wherever it moved
// to. Processes found are killed and the list is read again until none of
// them is left running (a process may fork while it is being killed), within
// a bound. Then the adopted ones among them are reaped.
void end_job_processes(pid_t group, pid_t leader, const std::string& marker_entry) {
  const pid_t self = ::getpid();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int round = 0;; ++round) {
    const auto processes = list_processes();
    std::set<pid_t> members;
    for (const auto& e : processes) {
      if (e.pid == self) continue;
      if ((group > 0 && e.pgid == group) || e.pid == leader || (!has_ended(e) && carries_job_marker(e.pid, marker_entry)))
        members.insert(e.pid);
    }
    // Descendants of members, however deep.
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& e : processes)
        if (e.pid != self && members.count(e.ppid) && members.insert(e.pid).second) grew = true;
    }
    bool running = false;
    for (const auto& e : processes) {
      if (!members.count(e.pid) || has_ended(e)) continue;
      running = true;
      ::kill(e.pid, SIGKILL);
    }
    reap_adopted_orphans();
    if (!running || std::chrono::steady_clock::now() >= until) break;
    if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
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

// The script of a job's watcher: wait for the end of standard input, then
// kill the group named by the first argument and, until none is left, every
// process whose environment holds the marker entry given as the second
// (those that moved to a group or session of their own).
constexpr const char* kWatcherScript =
    "read -r _; kill -s KILL -- \"-$1\"; n=0; while [ $n -lt 100 ]; do "
    "found=$(grep -lzx -- \"$2\" /proc/[0-9]*/environ 2>/dev/null); [ -n \"$found\" ] || break; "
    "for f in $found; do p=${f#/proc/}; kill -s KILL \"${p%/environ}\"; done; n=$((n+1)); done";

// Starts the watcher of the group `group`: a shell in a process group of its
// own, deaf to every signal but SIGKILL, with no death signal, whose standard
// input is a pipe that only the Job writes to. The Job closes its end and
// ends the watcher when it is destroyed; when this process ends in any other
// way (a crash, SIGKILL) the kernel closes the end, and the watcher kills the
// group, grandchildren included, which the death signal alone would not
// reach. Answers 0 with `watcher` and `write_end` set, or an errno.
int start_watcher(pid_t group, const std::string& marker_entry, pid_t& watcher, int& write_end) {
  ExecPlan plan =
      make_plan("/bin/sh", {"-c", kWatcherScript, "tarn-job-watcher", std::to_string(group), marker_entry}, {});
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return errno;
  int input[2] = {-1, -1}, report[2] = {-1, -1};
  auto close_all = [&] {
    close_fd(null_fd);
    for (int* p : {input, report}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    close_all();
    return e;
  }
  std::unique_lock owned_lock(owned_mutex);
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    owned_lock.unlock();
    close_all();
    return e;
  }
  if (pid == 0) {
    // Child: async-signal-safe calls only from here on.
    if (::setpgid(0, 0) != 0) report_and_exit(report[1], errno);
    reset_signals();
    struct sigaction ignore;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig == SIGKILL || sig == SIGSTOP || sig == SIGCHLD) continue;
      ::sigaction(sig, &ignore, nullptr);
    }
    if (!install_stream(input[0], STDIN_FILENO) || !install_stream(null_fd, STDOUT_FILENO) ||
        !install_stream(null_fd, STDERR_FILENO))
      report_and_exit(report[1], errno);
    mark_all_close_on_exec();
    report_and_exit(report[1], exec_candidates(plan));
  }
  owned_children.insert(pid);
  owned_lock.unlock();
  close_fd(input[0]);
  close_fd(report[1]);
  close_fd(null_fd);
  int reported = read_exec_report(report[0]);
  close_fd(report[0]);
  if (reported != 0) {
    close_fd(input[1]);
    reap_owned(pid);
    return reported;
  }
  watcher = pid;
  write_end = input[1];
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- Job

void Job::terminate(int exit_code) {
  (void)exit_code;
  std::lock_guard lock(spawn_mutex_);
  pid_t pgid = pgid_.load();
  if (pgid > 0) ::kill(-pgid, SIGKILL);
  // A leader that moved itself to another group is out of reach of the group
  // kill; it is unreaped while the job lives, so its id is still ours.
  if (leader_) ::kill(leader_->pid, SIGKILL);
  // Processes that left the group, or the session, carry the job's marker or
  // descend from one that does.
  if (pgid > 0) end_job_processes(pgid, leader_ ? leader_->pid : 0, marker_entry());
}

std::string Job::marker_entry() const { return std::string(kJobVariable) + "=" + token_; }

Job::~Job() {
  terminate(1);
  // The group is dead already: the watcher has nothing left to do. It is
  // ended before its pipe is closed: a closed pipe is its signal to start
  // hunting for the job's processes, and a command it started for that would
  // be orphaned by the kill and left to us as a zombie.
  if (watcher_pid_ > 0) {
    ::kill(watcher_pid_, SIGKILL);
    reap_owned(watcher_pid_);
  }
  close_fd(watcher_fd_);
  if (leader_) {
    std::lock_guard lock(leader_->mutex);
    if (!leader_->reaped) {
      int code = reap_owned(leader_->pid);
      leader_->status = code < 0 ? 128 + SIGKILL : code;
      leader_->reaped = true;
    }
  }
}

Job::Job() : token_(new_job_token()) {}

Result<JobHandle> create_kill_on_close_job() {
  static const int subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0 ? 0 : errno;
  if (subreaper != 0) return error(system_error_text(subreaper));
  return std::make_shared<Job>();
}

// ---------------------------------------------------------------- Child

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      exit_fd_(std::exchange(other.exit_fd_, -1)),
      end_reported_(std::exchange(other.end_reported_, false)),
      status_(std::exchange(other.status_, std::nullopt)),
      leader_(std::move(other.leader_)) {}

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
    leader_ = std::move(other.leader_);
  }
  return *this;
}

Child::~Child() {
  close_fd(out_);
  close_fd(err_);
  close_fd(exit_fd_);
  // A child outside any group leadership is ours to reap; do it when it has
  // already ended so it does not linger as a zombie.
  if (pid_ > 0 && !status_ && !leader_) {
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) < 0 && errno == EINTR) {
    }
    // Still running or not: from now on it is an orphan like any other, and
    // reaped as one once it has ended.
    disown_child(pid_);
  }
}

int Child::take_stdout() { return std::exchange(out_, -1); }
int Child::take_stderr() { return std::exchange(err_, -1); }

Result<std::optional<int>> Child::poll(bool block) {
  if (status_) return std::optional<int>(*status_);
  if (pid_ <= 0) return error(system_error_text(ECHILD));
  if (leader_) {
    // Observe without reaping; the Job reaps the leader.
    for (;;) {
      siginfo_t info;
      std::memset(&info, 0, sizeof info);
      int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
      if (r == 0) {
        if (info.si_pid == 0) return std::optional<int>();  // still running
        status_ = exit_code_from_info(info);
        return std::optional<int>(*status_);
      }
      if (errno == EINTR) continue;
      if (errno == ECHILD) {
        // The Job ended and reaped it in the meantime.
        std::lock_guard lock(leader_->mutex);
        if (leader_->reaped) {
          status_ = leader_->status;
          return std::optional<int>(*status_);
        }
      }
      return error(last_system_error());
    }
  }
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r == pid_) {
      disown_child(pid_);
      status_ = exit_code_from_status(status);
      return std::optional<int>(*status_);
    }
    if (r == 0) return std::optional<int>();
    if (errno == EINTR) continue;
    return error(last_system_error());
  }
}

Result<std::optional<int>> Child::try_wait() { return poll(false); }

Result<std::optional<int>> Child::wait_for(std::chrono::milliseconds limit) {
  auto now = poll(false);
  if (!now || *now) return now;
  // The process descriptor becomes readable when the process ends; without
  // one (an older kernel) the end is looked for every 20 ms.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (exit_fd_ < 0) {
    for (;;) {
      const auto left = deadline - std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::clamp<std::chrono::steady_clock::duration>(left, {}, std::chrono::milliseconds(20)));
      now = poll(false);
      if (!now || *now || std::chrono::steady_clock::now() >= deadline) return now;
    }
  }
  for (;;) {
    pollfd ended{exit_fd_, POLLIN, 0};
    const int r = ::poll(&ended, 1, poll_timeout(deadline));
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  return poll(false);
}

Child::OutputWait Child::wait_output(const FileDescriptor& out, std::optional<std::chrono::milliseconds> limit) {
  constexpr std::chrono::milliseconds kSlice(100);
  if (exit_fd_ < 0) limit = std::min(limit.value_or(kSlice), kSlice);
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
  // Unreaped, so the id still names our child.
  if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

// ---------------------------------------------------------------- spawning

Result<Child> spawn_child(const ChildCommand& command, const JobHandle& job, const SpawnOptions& options) {
  if (!job) return error(system_error_text(EINVAL));
  auto environment = command.env;
  environment.emplace_back(kJobVariable, job->token_);
  ExecPlan plan = make_plan(command.program, command.args, environment);
  std::string cwd = command.cwd ? command.cwd->string() : std::string();
  const bool change_dir = command.cwd.has_value();

  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return error(last_system_error());
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, report[2] = {-1, -1};
  auto close_all = [&] {
    close_fd(null_fd);
    for (int* p : {out_pipe, err_pipe, report}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if ((options.out == StdStream::Pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (options.err == StdStream::Pipe && ::pipe2(err_pipe, O_CLOEXEC) != 0) || ::pipe2(report, O_CLOEXEC) != 0) {
    std::string text = last_system_error();
    close_all();
    return error(text);
  }
  auto child_stream = [&](StdStream kind, int pipe_write, int own) {
    if (kind == StdStream::Pipe) return pipe_write;
    if (kind == StdStream::Null) return null_fd;
    return own;
  };
  const int child_out = child_stream(options.out, out_pipe[1], STDOUT_FILENO);
  const int child_err = child_stream(options.err, err_pipe[1], STDERR_FILENO);

  reap_adopted_orphans();
  std::lock_guard spawn_lock(job->spawn_mutex_);
  const pid_t group = job->pgid_.load();
  const pid_t parent = ::getpid();

  std::unique_lock owned_lock(owned_mutex);
  pid_t pid = ::fork();
  if (pid < 0) {
    std::string text = last_system_error();
    owned_lock.unlock();
    close_all();
    return error(text);
  }
  if (pid == 0) {
    // Child: async-signal-safe calls only from here on.
    if (::setpgid(0, group) != 0) report_and_exit(report[1], errno);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(report[1], errno);
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    reset_signals();
    if (!install_stream(null_fd, STDIN_FILENO) || !install_stream(child_out, STDOUT_FILENO) ||
        !install_stream(child_err, STDERR_FILENO))
      report_and_exit(report[1], errno);
    if (change_dir && ::chdir(cwd.c_str()) != 0) report_and_exit(report[1], errno);
    mark_all_close_on_exec();
    report_and_exit(report[1], exec_candidates(plan));
  }

  // Parent.
  owned_children.insert(pid);
  owned_lock.unlock();
  close_fd(report[1]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(null_fd);
  int reported = read_exec_report(report[0]);
  close_fd(report[0]);
  if (reported != 0) {
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    reap_owned(pid);
    return error(system_error_text(reported));
  }

  if (group == 0) {
    // The job's kill-on-close half: without its watcher the job could not end
    // this child's descendants with the program, so the start is undone.
    if (int e = start_watcher(pid, job->marker_entry(), job->watcher_pid_, job->watcher_fd_); e != 0) {
      ::kill(-pid, SIGKILL);
      close_fd(out_pipe[0]);
      close_fd(err_pipe[0]);
      reap_owned(pid);
      return error(system_error_text(e));
    }
  }

  Child child;
  child.pid_ = pid;
  child.out_ = out_pipe[0];
  child.err_ = err_pipe[0];
  // Opened now, while the child is certainly unreaped, so that it names this
  // process and no later one with the same number. Close-on-exec by default.
  child.exit_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (group == 0) {
    job->leader_ = std::make_shared<detail::GroupLeader>(pid);
    job->pgid_.store(pid);
    child.leader_ = job->leader_;
  }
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

  // The program gets a session (and so a process group) of its own. It is
  // our child, and as we are a subreaper, so become the processes of its
  // group that it leaves behind when it quits (a browser it started, say):
  // a thread of its own reaps them all as they end, and then ends itself.
  std::unique_lock owned_lock(owned_mutex);
  pid_t pid = ::fork();
  if (pid < 0) {
    std::string text = last_system_error();
    owned_lock.unlock();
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
  owned_children.insert(pid);
  owned_lock.unlock();

  ::close(report[1]);
  ::close(null_fd);
  int reported = read_exec_report(report[0]);
  ::close(report[0]);
  if (reported != 0) {
    reap_owned(pid);
    return error(system_error_text(reported));
  }
  try {
    std::thread([pid] {
      reap_owned(pid);
      for (;;) {
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        if (::waitid(P_PGID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno != EINTR) break;
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without the thread the program is reaped with the other orphans.
    disown_child(pid);
  }
  return {};
}

}  // namespace tarn
