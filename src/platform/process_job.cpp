// Jobs: starting a child under its keeper into the job, and ending every
// keeper (and with it every process) of the job.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/process.h"
#include "platform/process_exec.h"
#include "platform/process_keeper.h"
#include "platform/system_error.h"

namespace tarn {

using namespace spawning;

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
  for (auto& keeper : keepers_) keeper.control.reset();
  const auto deadline = std::chrono::steady_clock::now() + kKeeperEndLimit;
  for (auto& keeper : keepers_) {
    if (keeper.pid <= 0) continue;
    // A keeper that does not finish in time (a process it cannot kill) is
    // killed; whatever it left goes to the system's reaper.
    if (!ended_by(keeper.pid, keeper.exit_fd.get(), deadline)) ::kill(keeper.pid, SIGKILL);
    reap(keeper.pid);
    keeper.pid = 0;
    keeper.exit_fd.reset();
  }
}

Job::~Job() { terminate(1); }

Job::Job() = default;

Result<JobHandle> create_kill_on_close_job() { return std::make_shared<Job>(); }

Result<Child> spawn_child(const ChildCommand& command, const JobHandle& job, const SpawnOptions& options) {
  if (!job) return error(system_error_text(EINVAL));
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
    reap(keeper);
    return error(system_error_text(reported));
  }
  // Waits on the exit report must not block: try_wait only looks.
  ::fcntl(status.read.get(), F_SETFL, ::fcntl(status.read.get(), F_GETFL) | O_NONBLOCK);
  // The keeper's process descriptor bounds the wait for its end; opened now,
  // while it is certainly unreaped. Close-on-exec by default.
  FileDescriptor keeper_fd(static_cast<int>(::syscall(SYS_pidfd_open, keeper, 0)));
  job->keepers_.push_back(Job::Keeper{keeper, std::move(control.write), std::move(keeper_fd)});
  if (job->pgid_.load() == 0) job->pgid_.store(pid);

  Child child;
  child.pid_ = pid;
  child.out_ = std::move(out_pipe.read);
  child.err_ = std::move(err_pipe.read);
  child.exit_fd_ = std::move(status.read);
  return child;
}

}  // namespace tarn
