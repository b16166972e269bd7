// Jobs: starting a child under its keeper into the job, and ending every
// keeper (and with it every process) of the job.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/deadline.h"
#include "platform/process.h"
#include "platform/process_exec.h"
#include "platform/process_keeper.h"
#include "platform/process_tree.h"
#include "platform/system_error.h"

namespace tarn {

using namespace spawning;

namespace {

// How long ending a job may take in all, well inside the close's 8 s: the
// keepers' own work, then what the program ends itself, then the reaping of
// the killed keepers.
constexpr std::chrono::milliseconds kEndLimit(4000);
// How long the program tries to end what a keeper that does not answer
// kept (only a process that cannot take a signal, one stuck in the kernel,
// outlasts it).
constexpr std::chrono::milliseconds kProgramEndLimit(1000);
// How long a killed keeper is waited for to be reaped; one that a tracer
// holds is left for later reaping.
constexpr std::chrono::milliseconds kReapLimit(500);
// How often a wait for a keeper looks whether it has been stopped.
constexpr std::chrono::milliseconds kStopLook(10);

// Every bound of ending a job is counted on the bounds' clock (bounds_now).
using Clock = std::chrono::steady_clock;

ProcessStat stat_of(pid_t pid) {
  FileDescriptor proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return {};
  return read_stat_at(proc.get(), std::to_string(pid).c_str());
}

bool is_stopped(char state) { return state == 'T' || state == 't'; }

enum class KeeperWait { Ended, NotAnswering };

// Waits for our child `pid` (a keeper) to end, without reaping it, until
// `deadline`; a keeper that is stopped (SIGSTOP, a tracer) will not end in
// time and is not waited for. `exit_fd` is its process descriptor, or -1 on
// a kernel without one.
KeeperWait wait_for_keeper(pid_t pid, int exit_fd, Clock::time_point deadline) {
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return KeeperWait::Ended;  // not ours to wait for any more
    }
    if (info.si_pid == pid) return KeeperWait::Ended;
    const auto now = bounds_now();
    if (is_stopped(stat_of(pid).state) || now >= deadline) return KeeperWait::NotAnswering;
    const auto look = std::chrono::ceil<std::chrono::milliseconds>(std::min(now + kStopLook, deadline) - now);
    if (exit_fd >= 0) {
      pollfd ended{exit_fd, POLLIN, 0};
      ::poll(&ended, 1, static_cast<int>(look.count()));
    } else {
      std::this_thread::sleep_for(look);
    }
  }
}

// A process that has ended for good: ended and unreaped, and none of its
// threads left (a process whose first thread ended shows as ended while its
// other threads still run, and still hold what it started).
bool ended_for_good(const ProcessStat& stat) { return (stat.state == 'Z' || stat.state == 'X') && stat.threads <= 1; }

// Every process below `keeper` now, at any depth, through processes that
// have ended but are not reaped yet, from one look at the whole table.
std::vector<std::pair<pid_t, ProcessStat>> processes_below(pid_t keeper) {
  std::vector<std::pair<pid_t, ProcessStat>> all;
  for_each_process([&](pid_t pid, const ProcessStat& stat) { all.emplace_back(pid, stat); });
  // By parent, so that each process's children are found at once.
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.second.parent < b.second.parent; });
  std::vector<std::pair<pid_t, ProcessStat>> below;
  std::vector<pid_t> parents{keeper};
  for (std::size_t i = 0; i < parents.size(); ++i) {
    auto child = std::lower_bound(all.begin(), all.end(), parents[i],
                                  [](const auto& entry, pid_t parent) { return entry.second.parent < parent; });
    for (; child != all.end() && child->second.parent == parents[i]; ++child) {
      below.push_back(*child);
      parents.push_back(child->first);
    }
  }
  return below;
}

// Kills `pid`, found with the parent `parent`, unless it is no longer that
// process: a process below a living parent may have been reaped since the
// look, and its id taken by another. Its process descriptor holds it while
// its parent is read again.
void kill_if_still_below(pid_t pid, pid_t parent) {
  const FileDescriptor process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!process) {
    if (errno == ENOSYS) ::kill(pid, SIGKILL);  // a kernel without process descriptors
    return;
  }
  if (stat_of(pid).parent == parent) ::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0u);
}

// Ends from the program what a keeper that does not answer keeps, until
// `deadline`: every process below it, at any depth, is killed, and looked
// for again until all have ended for good. The keeper is stopped (it does
// not reap, so nothing below it leaves the table during a look), and while
// it lives whatever below it loses its parent becomes its child: so the
// whole tree ends, however its processes left the group or the session,
// also what a process whose first thread has already ended started.
void end_below(pid_t keeper, Clock::time_point deadline) {
  for (;;) {
    bool live = false;
    for (const auto& [pid, stat] : processes_below(keeper)) {
      if (ended_for_good(stat)) continue;
      live = true;
      kill_if_still_below(pid, stat.parent);
    }
    if (!live || bounds_now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

void Job::terminate(int exit_code) {
  (void)exit_code;
  reap_left_processes();
  std::lock_guard lock(spawn_mutex_);
  // Closing the control pipes first lets every keeper work at once.
  for (auto& keeper : keepers_) keeper.control.reset();
  const auto ending = bounds_now() + kEndLimit;
  const auto keepers_by = ending - kProgramEndLimit - kReapLimit;
  bool keeper_lost = false;
  for (auto& keeper : keepers_) {
    if (keeper.pid <= 0) continue;
    if (wait_for_keeper(keeper.pid, keeper.exit_fd.get(), keepers_by) == KeeperWait::NotAnswering) {
      ::kill(keeper.pid, SIGSTOP);
      end_below(keeper.pid, std::min(bounds_now() + kProgramEndLimit, ending - kReapLimit));
      ::kill(keeper.pid, SIGKILL);
    }
    // A keeper that did its work ends with 0; anything else (a signal from
    // outside, or ours above) may have left processes of the job running.
    // One that cannot be reaped in time (a tracer holds it) has been killed
    // all the same, and is reaped later.
    const auto code = reap_by(keeper.pid, std::min(bounds_now() + kReapLimit, ending));
    if (!code || *code != 0) keeper_lost = true;
    keeper.pid = 0;
    keeper.exit_fd.reset();
  }
  // What a lost keeper left re-parented to init is out of reach but for the
  // job's process group: its id stays taken while any member lives. A
  // process that moved to a group or a session of its own is not found
  // again (nothing the system keeps ties it to the job any more).
  if (keeper_lost && pgid_.load() > 0) ::kill(-pgid_.load(), SIGKILL);
}

bool Job::continue_keeper(pid_t child) {
  std::lock_guard lock(spawn_mutex_);
  bool stopped = false;
  // Still our unreaped child while its pid is kept, so the id is its own.
  for (const auto& keeper : keepers_) {
    if (keeper.child != child || keeper.pid <= 0) continue;
    stopped = is_stopped(stat_of(keeper.pid).state);
    ::kill(keeper.pid, SIGCONT);
  }
  return stopped;
}

Job::~Job() { terminate(1); }

Job::Job() = default;

Result<JobHandle> create_kill_on_close_job() { return std::make_shared<Job>(); }

Result<Child> spawn_child(const ChildCommand& command, const JobHandle& job, const SpawnOptions& options) {
  if (!job) return error(system_error_text(EINVAL));
  reap_left_processes();
  ExecPlan plan = make_plan(command.program, command.args, command.env);
  std::string cwd = command.cwd ? command.cwd->string() : std::string();

  auto null_file = TRY(open_null());
  Pipe out_pipe, err_pipe, report, status, control;
  Status piped;
  if (options.out == StdStream::Pipe) piped = make_pipe(out_pipe);
  if (piped && options.err == StdStream::Pipe) piped = make_pipe(err_pipe);
  for (Pipe* pipe : {&report, &status, &control})
    if (piped) piped = make_pipe(*pipe);
  TRY(piped);
  auto child_stream = [&](StdStream kind, const Pipe& pipe, int own) {
    if (kind == StdStream::Pipe) return pipe.write.get();
    if (kind == StdStream::Null) return null_file.get();
    return own;
  };

  std::lock_guard spawn_lock(job->spawn_mutex_);
  const KeeperSetup setup{&plan,
                          command.cwd ? cwd.c_str() : nullptr,
                          job->pgid_.load(),
                          null_file.get(),
                          child_stream(options.out, out_pipe, STDOUT_FILENO),
                          child_stream(options.err, err_pipe, STDERR_FILENO),
                          control.read.get(),
                          status.write.get(),
                          report.write.get()};
  const pid_t keeper = ::fork();
  if (keeper < 0) return error(last_system_error());
  if (keeper == 0) run_keeper(setup);

  // Parent. The keeper's ends are closed here, so the exec report ends as
  // soon as the child has started and the keeper let its copy go.
  for (FileDescriptor* fd : {&control.read, &status.write, &report.write, &out_pipe.write, &err_pipe.write, &null_file})
    fd->reset();
  pid_t pid = 0;
  const bool got_pid = read_fully(status.read.get(), &pid, sizeof pid) == sizeof pid;
  int reported = read_exec_report(report.read.get());
  report.read.reset();
  if (reported == 0 && !got_pid) reported = ECHILD;
  if (reported != 0) {
    // Nothing runs: the keeper ends at the end of its control pipe.
    for (FileDescriptor* fd : {&control.write, &status.read, &out_pipe.read, &err_pipe.read}) fd->reset();
    (void)reap_by(keeper, bounds_now() + kEndLimit);
    return error(system_error_text(reported));
  }
  // Waits on the exit report must not block: try_wait only looks.
  ::fcntl(status.read.get(), F_SETFL, ::fcntl(status.read.get(), F_GETFL) | O_NONBLOCK);
  // The keeper's process descriptor bounds the wait for its end; opened now,
  // while it is certainly unreaped. Close-on-exec by default.
  FileDescriptor keeper_fd(static_cast<int>(::syscall(SYS_pidfd_open, keeper, 0)));
  job->keepers_.push_back(Job::Keeper{keeper, pid, std::move(control.write), std::move(keeper_fd)});
  if (job->pgid_.load() == 0) job->pgid_.store(pid);

  Child child;
  child.pid_ = pid;
  child.job_ = job;
  // Opened while the child is certainly unreaped (its keeper leaves it so
  // while the job lives), so it is the child's and shows the child's end
  // even when its keeper cannot report it.
  child.process_fd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  child.out_ = std::move(out_pipe.read);
  child.err_ = std::move(err_pipe.read);
  child.exit_fd_ = std::move(status.read);
  return child;
}

}  // namespace tarn
