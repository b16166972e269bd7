#pragma once
// Starting a program from a forked process, shared by a job's keeper and the
// detached start.
//
// Everything the forked process needs (argv, envp, the candidate program
// paths) is prepared before the fork in an ExecPlan; between fork and exec
// only async-signal-safe calls are made: the functions below marked "in the
// child" allocate nothing and take no lock. An exec failure travels back to
// the parent as an errno through a close-on-exec pipe, so the caller gets the
// system's text ("No such file or directory") instead of a child exiting 127.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "platform/files.h"

namespace tarn::spawning {

// The exit code of a wait status: the code, or 128 + the signal that ended it.
int exit_code_from_status(int status);

// Reaps our child `pid` (one that has been killed or is ending), waiting at
// most until `deadline`; answers its exit code, or -errno when it is not
// ours to reap. One that cannot be reaped by then (a tracer keeps what is
// left of it until the tracer itself lets go) is none: it is left for later
// reaping, without a wait, at the next reap_left_processes. The deadline is
// a moment of the bounds' clock (bounds_now).
std::optional<int> reap_by(pid_t pid, std::chrono::steady_clock::time_point deadline);

// Reaps, without waiting, what reap_by had to leave; called at the next
// chance (a job's start and end). What is left when the program ends goes
// to the system's reaper.
void reap_left_processes();

// Milliseconds from now to `deadline` for poll, rounded up so that a wait
// never ends before its deadline; 0 once it has passed.
int poll_timeout(std::chrono::steady_clock::time_point deadline);

// Writes all of `size` bytes, surviving EINTR; false on any other failure.
bool write_fully(int fd, const void* data, size_t size);

// Reads exactly `size` bytes unless the pipe ends first; answers how many
// were read.
size_t read_fully(int fd, void* data, size_t size);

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
                   const std::vector<std::pair<std::string, std::optional<std::string>>>& changes);

// In the child: writes the errno to the exec report and exits with 127.
[[noreturn]] void report_and_exit(int report_fd, int error_number);

// In the child: default signal dispositions and an empty mask, so the program
// starts as if from a shell even when our threads block or ignore signals.
void reset_signals();

// In the child: make `fd` the standard stream `target`, keeping it open
// across exec even when it already has that number.
bool install_stream(int fd, int target);

// In the child: try every candidate; answers the errno to report.
int exec_candidates(const ExecPlan& plan);

// Reads the errno a child reported before it could exec; 0 when exec
// succeeded (the pipe closed without data).
int read_exec_report(int fd);

// In the child: marks every descriptor from 3 up close-on-exec, so that
// descriptors other code opened without O_CLOEXEC do not reach the program.
void mark_all_close_on_exec();

// /dev/null for reading and writing, close-on-exec.
Result<FileDescriptor> open_null();

// A close-on-exec pipe.
struct Pipe {
  FileDescriptor read;
  FileDescriptor write;
};
// Opens `pipe`; the error is the system's text.
Status make_pipe(Pipe& pipe);

}  // namespace tarn::spawning
