// The keeper: the child subreaper that starts a job's child and ends every
// process below it. Runs only in the forked keeper process, so every
// descriptor here is closed by hand: nothing may allocate or unwind.
#include "platform/process_keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/process_tree.h"

namespace tarn::spawning {

namespace {

int exit_code_from_info(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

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
// exit code on the way when it has not been reported yet, before the child is
// reaped: the program takes a reported end to mean that the child's process
// id may be gone, and an unreported one to mean that it is still the child's.
void end_every_descendant(pid_t self, pid_t child, bool& reported, int status_fd, int signals) {
  for (;;) {
    for_each_child_of(self, [](pid_t pid, char) { ::kill(pid, SIGKILL); });
    for (;;) {
      siginfo_t info;
      std::memset(&info, 0, sizeof info);
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno == EINTR) continue;
        return;  // ECHILD: nothing is left
      }
      if (info.si_pid == 0) break;
      if (info.si_pid == child && !reported) {
        const int code = exit_code_from_info(info);
        write_fully(status_fd, &code, sizeof code);
        reported = true;
      }
      siginfo_t reaped;
      while (::waitid(P_PID, static_cast<id_t>(info.si_pid), &reaped, WEXITED) != 0 && errno == EINTR) {
      }
    }
    pollfd ended{signals, POLLIN, 0};
    ::poll(&ended, 1, 10);
    signalfd_siginfo drained[8];
    while (::read(signals, drained, sizeof drained) > 0) {
    }
  }
}
}  // namespace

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
      for_each_child_of(self, [&](pid_t pid, char) {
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

}  // namespace tarn::spawning
