#pragma once
// Child processes and kill-on-close jobs.
//
// A job is a tree that its processes cannot leave. Every child of a job runs
// under a keeper of its own: a small copy of this program that is a child
// subreaper (PR_SET_CHILD_SUBREAPER), so that every process below it that
// loses its parent (a double fork, setsid, a cleared environment) is
// re-parented to the keeper and not to init. The keeper reaps what comes to
// it and reports the child's exit code; ending the job, dropping its last
// JobHandle or the end of this program in any way (a crash, SIGKILL: the
// keeper sees its pipe from the program close) makes it kill every process
// below it with SIGKILL, until none is left, and then end. The child also
// gets PR_SET_PDEATHSIG(SIGKILL), so it dies with its keeper.
//
// The first child started into a job founds a new process group and later
// children join it (the group is the first child's process id). The keeper
// leaves the child unreaped while the job lives, so its process id stays
// taken; Child::wait and Child::try_wait still report its exit code as soon
// as it has ended. A keeper that is stopped (SIGSTOP) cannot report: the
// child's end is also seen on its own process descriptor, and its keeper is
// then continued (SIGCONT); a keeper that still does not report (held by a
// tracer) is ended with its job, and the child's exit code is taken from
// the system while it is still there. Processes this program starts in other ways (the web
// view's) are none of a job's business.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "platform/files.h"
#include "platform/pipes.h"

namespace tarn {

// What to start. The caller prepares everything; the spawner decides the
// standard streams.
struct ChildCommand {
  std::string program;                // a path, or a bare name searched in PATH
  std::vector<std::string> args;      // without argv[0]
  std::optional<std::filesystem::path> cwd;
  // Environment changes on top of the program's own environment: a value sets
  // the variable, none removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

class Child;
struct SpawnOptions;

class Job {
 public:
  Job();
  ~Job();  // kills the group
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // SIGKILL to every process of the job, the ones that left its group or
  // session included; answers when they are gone, within 4 s in all. A job
  // whose processes are gone already is not an error. A keeper that does
  // not answer (stopped, or still busy after 2.5 s) is not waited out: the
  // program stops it, kills everything below it at any depth and then the
  // keeper; a killed keeper that cannot be reaped within the bound (a
  // tracer holds it) is reaped later, without a wait. When a keeper
  // has ended from outside before its job, what it kept has gone to init,
  // and only the job's process group can still be reached: it is killed.
  // `exit_code` is kept for the record only: on Linux a killed child
  // reports 128 + SIGKILL.
  void terminate(int exit_code = 1);
  pid_t group() const { return pgid_.load(); }
  // Continues (SIGCONT) the keeper of the job's child `child`, whose end a
  // stopped keeper cannot report; answers whether it was stopped.
  bool continue_keeper(pid_t child);

 private:
  friend Result<Child> spawn_child(const ChildCommand&, const std::shared_ptr<Job>&, const SpawnOptions&);
  // The keeper of one child of the job.
  struct Keeper {
    pid_t pid = 0;           // our child; 0 once it has been reaped
    pid_t child = 0;         // the job's child it keeps
    FileDescriptor control;  // our end of its control pipe: closing it ends the job's processes
    FileDescriptor exit_fd;  // its process descriptor, invalid where the kernel has none
  };
  std::atomic<pid_t> pgid_{0};
  std::mutex spawn_mutex_;  // one child at a time joins or founds the group
  std::vector<Keeper> keepers_;
};

using JobHandle = std::shared_ptr<Job>;

// The error is the system's text when a job cannot be made.
Result<JobHandle> create_kill_on_close_job();

enum class StdStream { Null, Pipe, Inherit };

struct SpawnOptions {
  StdStream out = StdStream::Pipe;
  StdStream err = StdStream::Pipe;
  // Standard input is always /dev/null.
};

// A started child. Owns its pipe ends (closed on destruction unless taken).
class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }
  // Pipe read ends, handed to the caller; invalid when not piped or already
  // taken.
  FileDescriptor take_stdout();
  FileDescriptor take_stderr();

  // Non-blocking: the exit code when the child has ended (128 + signal when a
  // signal ended it), none while it runs, or the system error. Only a child
  // that has ended while its keeper has not reported it yet is waited for:
  // until its keeper reports, or (held by a tracer, or silent) a few
  // seconds, and then its job is ended within its own bound.
  Result<std::optional<int>> try_wait();
  // Waits at most `limit` for the child to end, waking as soon as it does;
  // then answers as try_wait.
  Result<std::optional<int>> wait_for(std::chrono::milliseconds limit);
  // Blocking wait; the exit code as above.
  Result<int> wait();
  // What ended a wait_outputs.
  using OutputWait = PipeWait;
  // Sleeps until one of `pipes` (output pipes taken from this child, at most
  // two; an invalid one is not watched) has data or its end, the child ends,
  // or `limit` passes (none: no bound); nothing wakes it before one of them.
  // Data is reported before the end, and on Readable `ready[i]` tells whether
  // pipe i has data or its end; the end is reported once, and later waits
  // watch the pipes alone.
  OutputWait wait_outputs(std::span<const FileDescriptor* const> pipes, bool* ready,
                          std::optional<std::chrono::milliseconds> limit);

 private:
  friend Result<Child> spawn_child(const ChildCommand&, const JobHandle&, const SpawnOptions&);
  // Waits for the child's end until `deadline` (none: no bound).
  Result<std::optional<int>> poll(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Reads the keeper's report, if there is one; true once the exit code is known.
  Result<bool> read_report();
  // The child has ended, but its keeper has not reported it.
  void settle_unreported_end();
  pid_t pid_ = -1;
  FileDescriptor out_, err_;
  // The pipe on which the keeper reports the exit code: readable once the
  // child has ended (its end without a code: the keeper was killed, and the
  // job is ended at once from here, as far as it can still be reached).
  FileDescriptor exit_fd_;
  // The child's process descriptor, readable once the child has ended,
  // whether its keeper reports it or not; invalid where the kernel has none.
  FileDescriptor process_fd_;
  std::weak_ptr<Job> job_;
  bool end_reported_ = false;
  std::optional<int> status_;
};

// Starts the child in the job's process group (creating the group when the
// job has none yet). The error is the system's text, e.g. "No such file or
// directory".
Result<Child> spawn_child(const ChildCommand& command, const JobHandle& job, const SpawnOptions& options = {});

// Starts a program detached (own session, all streams /dev/null, no job, no
// death signal) through a double fork: the program is adopted by the
// system's reaper, and nothing here waits for it.
Status spawn_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace tarn
