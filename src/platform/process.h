#pragma once
// Child processes and kill-on-close jobs.
//
// A job is a process group: the first child started into a job becomes the
// leader of a new group and later children join it. Terminating the job, or
// dropping its last JobHandle, sends SIGKILL to the whole group, so
// grandchildren that stayed in the group end too. Children also get
// PR_SET_PDEATHSIG(SIGKILL): the kernel kills them when the thread that
// started them ends, so a spawning thread must outlive (wait for) its child.
// When the program itself ends without dropping the job (a crash, SIGKILL),
// the job's watcher, a small shell started with the group, sees its pipe
// from the program close and kills the whole group.
//
// A child may leave the group, or the session (setsid), and keep running
// with the job's pipes open. So every child of a job carries the job's marker
// in its environment (TARN_GUI_JOB), which its descendants inherit wherever
// they move, and terminating the job also kills, until none is left, every
// process with the marker and every descendant of a job process. The program
// makes itself a child subreaper when it creates its first job: a job process
// whose parent quits comes to us instead of init, stays in reach, and is
// reaped here when it ends. The watcher ends marked processes as well.
//
// The group leader is only reaped by its Job (when the last JobHandle goes):
// until then it stays at least a zombie, which keeps its process id, and so
// the group id, from being handed to an unrelated process that the job's
// SIGKILL could otherwise hit. Child::wait and Child::try_wait still report
// its exit code as soon as it has ended.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "platform/files.h"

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

namespace detail {
struct GroupLeader;
}
class Child;
struct SpawnOptions;

class Job {
 public:
  Job();
  ~Job();  // kills the group
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // SIGKILL to every process of the group. A group that is already gone is
  // not an error. `exit_code` is kept for the record only: on Linux a killed
  // child reports 128 + SIGKILL.
  void terminate(int exit_code = 1);
  pid_t group() const { return pgid_.load(); }
  void adopt_group(pid_t pgid) { pgid_.store(pgid); }

 private:
  friend Result<Child> spawn_child(const ChildCommand&, const std::shared_ptr<Job>&, const SpawnOptions&);
  std::atomic<pid_t> pgid_{0};
  std::mutex spawn_mutex_;  // one child at a time joins or founds the group
  std::shared_ptr<detail::GroupLeader> leader_;
  std::string marker_entry() const;  // "TARN_GUI_JOB=<token>"
  const std::string token_;
  pid_t watcher_pid_ = 0;  // kills the group when the program ends abruptly
  int watcher_fd_ = -1;    // the watcher's standard input; only we write to it
};

using JobHandle = std::shared_ptr<Job>;

// Also makes the program a child subreaper (once); the error is the system's
// text when it cannot be.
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
  // Pipe read ends; -1 when not piped or already taken. take_* hands the
  // descriptor to the caller, who must close it.
  int take_stdout();
  int take_stderr();

  // Non-blocking: the exit code when the child has ended (128 + signal when a
  // signal ended it), none while it runs, or the system error.
  Result<std::optional<int>> try_wait();
  // Waits at most `limit` for the child to end, waking as soon as it does
  // (within 20 ms on a kernel without process descriptors);
  // then answers as try_wait.
  Result<std::optional<int>> wait_for(std::chrono::milliseconds limit);
  // Blocking wait; the exit code as above.
  Result<int> wait();
  // What ended a wait_output.
  enum class OutputWait { Readable, Ended, TimedOut, Failed };
  // Sleeps until `out` (an output pipe taken from this child) has data or its
  // end, the child ends, or `limit` passes (none: no bound); nothing wakes it
  // before one of them. Data is reported before the end; the end is reported
  // once, and later waits watch `out` alone. Without a process descriptor
  // (kernels before 5.3) the end is not seen: the wait is cut into slices of
  // at most 100 ms, each answering TimedOut, and the caller polls try_wait.
  OutputWait wait_output(const FileDescriptor& out, std::optional<std::chrono::milliseconds> limit);
  // SIGKILL to the child alone.
  void kill();

 private:
  friend Result<Child> spawn_child(const ChildCommand&, const JobHandle&, const SpawnOptions&);
  Result<std::optional<int>> poll(bool block);
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  // Readable once the child has ended (a process descriptor opened while the
  // child was certainly unreaped); -1 where the kernel has none.
  int exit_fd_ = -1;
  bool end_reported_ = false;
  std::optional<int> status_;
  std::shared_ptr<detail::GroupLeader> leader_;  // set when this child leads its job's group
};

// Starts the child in the job's process group (creating the group when the
// job has none yet). The error is the system's text, e.g. "No such file or
// directory".
Result<Child> spawn_child(const ChildCommand& command, const JobHandle& job, const SpawnOptions& options = {});

// Starts a program detached (own session, all streams /dev/null, no job, no
// death signal) and reaps it, and the processes of its group that it leaves
// to us, in the background without waiting for it.
Status spawn_detached(const std::string& program, const std::vector<std::string>& args);

// The running program's own path (/proc/self/exe).
std::optional<std::filesystem::path> current_executable();

// The effective user is root.
bool process_is_elevated();

// Cryptographically secure random bytes: getrandom(2), falling back to
// /dev/urandom.
Status secure_random(void* buffer, size_t size);

// The per-user data folder: $XDG_CONFIG_HOME, else $HOME/.config, joined with
// the application identifier. Not created here.
Result<std::filesystem::path> user_data_folder(const std::string& app_identifier);

}  // namespace tarn
