#pragma once
// The keeper of one child of a job: a forked copy of this program (it never
// execs) that is a child subreaper. It forks the child, reaps every process
// that comes to it, reports the child's exit code, and, when its job ends or
// this program ends, kills every process below it.
//
// Everything the keeper does after the fork is a plain system call: no
// allocation, no locks, no formatted output (another thread of the program
// may have held a lock at the moment of the fork).
#include <sys/types.h>

#include "platform/process_exec.h"

namespace tarn::spawning {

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

// Runs the keeper in the freshly forked process; never returns.
[[noreturn]] void run_keeper(const KeeperSetup& setup);

}  // namespace tarn::spawning
