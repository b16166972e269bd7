// Child spawning and process-group jobs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <utility>
#include <vector>

extern char** environ;

#include "core/deadline.h"
#include "platform/process.h"
#include "platform/process_tree.h"
#include "process/run_with_timeout.h"
#include "support.h"
#include "support/escape.h"
#include "support/tracer.h"

namespace tarn {
namespace {

using namespace foundation_test;
using namespace std::chrono_literals;

// The fields of /proc/<pid>/stat that the job's clean-up reads: the state,
// the parent and the number of threads, whatever the command name holds.
TEST(ProcessStat, ReadsStateParentAndThreads) {
  struct Case {
    const char* text;
    char state;
    pid_t parent;
    long threads;
  };
  const Case cases[] = {
      {"42 (sleep) S 7 42 42 0 -1 4194560 99 0 0 0 0 0 0 0 20 0 1 0 123 4096 100", 'S', 7, 1},
      // A name with spaces and parentheses; a negative priority before the count.
      {"9 (a) b) (c) Z 1 9 9 0 -1 0 0 0 0 0 0 0 0 0 -2 -20 3 0 5 0 0", 'Z', 1, 3},
      // Cut short before the count: none read.
      {"9 (x) R 5 9 9", 'R', 5, 0},
      // No closing parenthesis, or nothing after it: nothing read.
      {"9 (x R 5", 0, 0, 0},
      {"9 (x)   ", 0, 0, 0},
  };
  for (const Case& c : cases) {
    const auto stat = spawning::parse_stat(c.text, std::strlen(c.text));
    EXPECT_EQ(stat.state, c.state) << c.text;
    EXPECT_EQ(stat.parent, c.parent) << c.text;
    EXPECT_EQ(stat.threads, c.threads) << c.text;
  }
}

ChildCommand shell(const std::string& script) { return ChildCommand{"/bin/sh", {"-c", script}, std::nullopt, {}}; }

using testing::escape_command;
using testing::hold_by_a_tracer;
using testing::kEscapeForms;
using testing::release_tracer;
using testing::time_bounded;
using testing::Tracer;

JobHandle new_job() {
  auto job = create_kill_on_close_job();
  EXPECT_TRUE(job.ok());
  return *job;
}

// Reads one line from the child's standard output (blocking).
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// The state letter and the parent of `pid`; none when they cannot be read.
std::optional<std::pair<char, pid_t>> stat_of(pid_t pid) {
  auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  auto close = stat->rfind(')');
  int ppid = 0;
  char state = 0;
  if (close == std::string::npos || std::sscanf(stat->c_str() + close + 1, " %c %d", &state, &ppid) != 2)
    return std::nullopt;
  return std::pair<char, pid_t>(state, ppid);
}

// The parent of `pid`, or 0 when it cannot be read.
pid_t parent_of(pid_t pid) {
  const auto stat = stat_of(pid);
  return stat ? stat->second : 0;
}

TEST(SpawnChild, ProgramThatCannotStartGivesTheSystemsText) {
  TempDir dir;
  write_text(dir / "not-executable", "#!/bin/sh\n");
  struct Case {
    std::string program;
    std::string text;
  } cases[] = {
      {"/nonexistent/tarn-program", "No such file or directory"},
      {"tarn-no-such-program-anywhere", "No such file or directory"},
      {(dir / "not-executable").string(), "Permission denied"},
      {dir.path().string(), "Permission denied"},
  };
  for (const auto& c : cases) {
    auto job = new_job();
    auto child = spawn_child(ChildCommand{c.program, {}, std::nullopt, {}}, job);
    ASSERT_FALSE(child.ok()) << c.program;
    EXPECT_EQ(child.message(), c.text) << c.program;
    // A failed start leaves the job without a group.
    EXPECT_EQ(job->group(), 0);
  }
}

TEST(SpawnChild, MissingWorkingFolderIsReported) {
  auto job = new_job();
  auto child = spawn_child(ChildCommand{"/bin/true", {}, fs::path("/nonexistent/folder"), {}}, job);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.message(), "No such file or directory");
}

TEST(SpawnChild, ExitCodesAndSignalDeaths) {
  struct Case {
    std::string script;
    int code;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -TERM $$", 128 + SIGTERM},
               {"kill -KILL $$", 128 + SIGKILL}};
  for (const auto& c : cases) {
    auto job = new_job();
    auto child = spawn_child(shell(c.script), job);
    ASSERT_TRUE(child.ok()) << child.message();
    auto code = child->wait();
    ASSERT_TRUE(code.ok()) << code.message();
    EXPECT_EQ(*code, c.code) << c.script;
    // Asking again answers the same.
    auto again = child->try_wait();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(**again, c.code);
  }
}

TEST(SpawnChild, ArgumentsWorkingFolderEnvironmentAndNullInput) {
  TempDir dir;
  ScopedEnv removed("TARN_TEST_REMOVED", std::string("present"));
  ScopedEnv kept("TARN_TEST_KEPT", std::string("kept value"));
  ChildCommand command{"sh",
                       {"-c", "printf '%s|' \"$1\" \"$(pwd)\" \"$TARN_TEST_SET\" \"${TARN_TEST_REMOVED-unset}\" "
                              "\"$TARN_TEST_KEPT\"; cat; echo end",
                        "argv0", "one two"},
                       dir.path(),
                       {{"TARN_TEST_SET", std::string("x=y")}, {"TARN_TEST_REMOVED", std::nullopt}}};
  auto job = new_job();
  auto child = spawn_child(command, job);
  ASSERT_TRUE(child.ok()) << child.message();
  std::string out = read_pipe_tail(child->take_stdout().release());
  EXPECT_EQ(out, "one two|" + fs::canonical(dir.path()).string() + "|x=y|unset|kept value|end\n");
  EXPECT_EQ(*child->wait(), 0);
}

TEST(SpawnChild, StandardStreamsCanBeNull) {
  auto job = new_job();
  auto child = spawn_child(shell("echo out; echo err >&2"), job, SpawnOptions{StdStream::Null, StdStream::Pipe});
  ASSERT_TRUE(child.ok());
  EXPECT_FALSE(child->take_stdout().valid());
  EXPECT_EQ(read_pipe_tail(child->take_stderr().release()), "err\n");
  EXPECT_EQ(*child->wait(), 0);
}

TEST(Job, DroppingTheLastHandleKillsTheWholeGroup) {
  auto job = new_job();
  auto child = spawn_child(shell("sleep 300 & echo $!; wait"), job);
  ASSERT_TRUE(child.ok()) << child.message();
  const FileDescriptor out = child->take_stdout();
  pid_t grandchild = std::stoi(read_line(out.get()));
  const pid_t leader = child->pid();
  EXPECT_EQ(job->group(), leader);
  EXPECT_EQ(::getpgid(grandchild), leader);

  // The child runs under its keeper: our child, in a group of its own.
  const pid_t keeper = parent_of(leader);
  ASSERT_NE(keeper, ::getpid());
  EXPECT_EQ(parent_of(keeper), ::getpid());
  EXPECT_NE(::getpgid(keeper), leader);
  EXPECT_NE(::getpgid(keeper), ::getpgrp());

  // Ending a job answers only once its processes are gone: had this reset
  // ended it, the grandchild would be gone by now.
  JobHandle other_owner = job;
  job.reset();
  EXPECT_FALSE(process_gone(grandchild)) << "an owner is left";
  EXPECT_FALSE(*child->try_wait());

  other_owner.reset();
  EXPECT_TRUE(process_gone(grandchild));
  // The keeper was ended and reaped with the job: not even a zombie is left.
  EXPECT_NE(::kill(keeper, 0), 0);
  // The leader was reaped by the job; its exit code is still known.
  auto code = child->wait();
  ASSERT_TRUE(code.ok()) << code.message();
  EXPECT_EQ(*code, 128 + SIGKILL);
  EXPECT_EQ(::kill(leader, 0), -1);
}

// The output reader of a run sleeps on the pipe and the child's end together:
// data first, then the end once, even while a process the child left keeps
// the pipe open; after that only the pipe is watched.
TEST(SpawnChild, WaitOutputWakesOnDataThenOnTheEndWhileThePipeStaysOpen) {
  using Wait = Child::OutputWait;
  auto job = new_job();
  auto child = spawn_child(shell("sleep 300 & echo ready; exit 3"), job);
  ASSERT_TRUE(child.ok()) << child.message();
  const FileDescriptor out = child->take_stdout();
  const FileDescriptor* pipes[] = {&out};
  bool ready[1] = {false};
  auto wait_output = [&](std::chrono::milliseconds limit) { return child->wait_outputs(pipes, ready, limit); };
  ASSERT_EQ(wait_output(30s), Wait::Readable);
  EXPECT_TRUE(ready[0]);
  char buffer[64];
  auto n = read_some(out, buffer, sizeof buffer);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buffer, *n), "ready\n");

  // The sleeper still holds the pipe: only the child's end can wake this.
  ASSERT_EQ(wait_output(30s), Wait::Ended);
  EXPECT_EQ(child->try_wait()->value_or(-1), 3);
  // Reported once: now the pipe alone is watched, and it stays quiet.
  EXPECT_EQ(wait_output(200ms), Wait::TimedOut);

  job->terminate(1);
  ASSERT_EQ(wait_output(30s), Wait::Readable);
  n = read_some(out, buffer, sizeof buffer);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
}

TEST(Job, TerminateKillsEveryChildOfTheJob) {
  auto job = new_job();
  auto first = spawn_child(shell("exec sleep 300"), job);
  auto second = spawn_child(shell("exec sleep 300"), job);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(::getpgid(second->pid()), first->pid());
  job->terminate(1);
  EXPECT_EQ(*first->wait(), 128 + SIGKILL);
  EXPECT_EQ(*second->wait(), 128 + SIGKILL);
  // Terminating a job whose processes are gone is harmless.
  job->terminate(1);
}

TEST(Job, LeaderStaysUnreapedWhileTheJobLives) {
  auto job = new_job();
  auto child = spawn_child(shell("exit 7"), job);
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(*child->wait(), 7);
  // Still a zombie holding the group id, so the job's kill cannot reach a
  // stranger that reused the number.
  EXPECT_EQ(::kill(child->pid(), 0), 0);
  const pid_t pid = child->pid();
  job.reset();
  EXPECT_EQ(::kill(pid, 0), -1);
}

// Polls the child for up to `limit`; its exit code, or none while it runs.
std::optional<int> exit_within(Child& child, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto polled = child.try_wait();
    if (!polled.ok()) return std::nullopt;
    if (*polled) return **polled;
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// A leader that moved itself into another group (here: ours) is out of
// reach of a group kill, yet terminating the job and dropping it end it,
// and dropping the job does not wait forever for it.
TEST(Job, LeaderThatLeftItsGroupIsStillEnded) {
  for (bool drop : {false, true}) {
    auto job = new_job();
    auto child = spawn_child(ChildCommand{FOUNDATION_CHILD, {"join-group", std::to_string(::getpgrp())}, std::nullopt, {}},
                             job);
    ASSERT_TRUE(child.ok()) << child.message();
    const FileDescriptor out = child->take_stdout();
    EXPECT_EQ(read_line(out.get()), "ready");
    ASSERT_EQ(::getpgid(child->pid()), ::getpgrp());
    if (!drop) {
      job->terminate(1);
      EXPECT_EQ(exit_within(*child, 30s), 128 + SIGKILL);
      continue;
    }
    const pid_t pid = child->pid();
    std::thread dropper([&job] { job.reset(); });
    const bool gone = process_gone_within(pid, 30s);
    if (!gone) ::kill(pid, SIGKILL);
    dropper.join();
    EXPECT_TRUE(gone);
  }
}

// The application ends abruptly (killed) while it holds a job whose child
// started a grandchild: the grandchild ends too, not only the direct child,
// also when it moved to a session of its own (the watcher finds it by the
// job's marker).
TEST(Job, EndingTheApplicationEndsEveryProcessOfItsJobs) {
  TempDir dir;
  const auto pid_file = dir / "grandchild";
  std::vector<std::string> scripts = {
      "sleep 300 & echo $! > '" + pid_file.string() + "'; wait",
      "setsid sh -c 'echo $$ > \"$0\"; exec sleep 300' '" + pid_file.string() + "' & wait"};
  for (const char* form : kEscapeForms) scripts.push_back(escape_command(form, pid_file) + "; exec sleep 300");
  for (const std::string& script : scripts) {
    fs::remove(pid_file);
    auto outer = new_job();
    auto app = spawn_child(ChildCommand{FOUNDATION_CHILD, {"hold-job", script}, std::nullopt, {}}, outer);
    ASSERT_TRUE(app.ok()) << app.message();
    const FileDescriptor out = app->take_stdout();
    EXPECT_EQ(read_line(out.get()), "ready");
    auto grandchild = wait_for_pid_file(pid_file, 30s);
    ASSERT_TRUE(grandchild);
    // The grandchild is in the application's job, not in the test's.
    EXPECT_NE(::getpgid(*grandchild), outer->group());

    const auto killed = std::chrono::steady_clock::now();
    ::kill(app->pid(), SIGKILL);
    EXPECT_EQ(*app->wait(), 128 + SIGKILL);
    const bool gone = process_gone_within(*grandchild, 30s);
    if (!gone) ::kill(*grandchild, SIGKILL);
    EXPECT_TRUE(gone) << script;
    std::printf("gone %lld ms after the application was killed: %s\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - killed)
                                           .count()),
                script.c_str());
  }
}

// A process that leaves the job in each of the ways escape.sh knows (its own
// session, a cleared environment, a double fork with its standard streams
// closed) ends with the job: when it is cancelled, when its child has ended
// normally and the job is dropped, and when it is dropped while the child
// runs. Ending a job answers once they are gone, so no wait is needed.
TEST(Job, ProcessesThatLeaveTheJobEndWithIt) {
  enum class End { Cancel, NormalEnd, Drop };
  for (const char* form : kEscapeForms) {
    for (End end : {End::Cancel, End::NormalEnd, End::Drop}) {
      const std::string what = std::string(form) + " / " + std::to_string(static_cast<int>(end));
      TempDir dir;
      const auto pid_file = dir / "escaped";
      auto job = new_job();
      const std::string script =
          escape_command(form, pid_file) + (end == End::NormalEnd ? "; exit 0" : "; exec sleep 300");
      auto child = spawn_child(shell(script), job, SpawnOptions{StdStream::Null, StdStream::Null});
      ASSERT_TRUE(child.ok()) << child.message();
      auto escaped = wait_for_pid_file(pid_file, 30s);
      ASSERT_TRUE(escaped) << what;
      // It did get away: a session of its own and, but for the first form,
      // a cleared environment (the shell adds only PWD).
      EXPECT_NE(::getsid(*escaped), ::getsid(child->pid())) << what;
      if (std::string(form) != "setsid") {
        EXPECT_EQ(read_text("/proc/" + std::to_string(*escaped) + "/environ")->find("PATH="), std::string::npos)
            << what;
      }

      switch (end) {
        case End::Cancel:
          job->terminate(1);
          EXPECT_EQ(*child->wait(), 128 + SIGKILL) << what;
          break;
        case End::NormalEnd:
          EXPECT_EQ(*child->wait(), 0) << what;
          EXPECT_FALSE(process_gone(*escaped)) << "the child's end alone ended it: " << what;
          job.reset();
          break;
        case End::Drop:
          job.reset();
          EXPECT_EQ(*child->wait(), 128 + SIGKILL) << what;
          break;
      }
      const bool gone = process_gone(*escaped);
      if (!gone) ::kill(*escaped, SIGKILL);
      EXPECT_TRUE(gone) << what;
    }
  }
}

// Zombies whose parent is this test program.
std::vector<pid_t> our_zombies() {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = read_text(entry.path() / "stat");
    if (!stat) continue;
    auto close = stat->rfind(')');
    int ppid = 0;
    char state = 0;
    if (close != std::string::npos && std::sscanf(stat->c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
        ppid == ::getpid() && state == 'Z')
      found.push_back(std::stoi(name));
  }
  return found;
}

// True once every writer of the pipe has closed it (end of file), false when
// it stays open for `limit`. Data is read and dropped.
bool pipe_closes_within(int fd, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  char buffer[256];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (::read(fd, buffer, sizeof buffer) == 0) return true;
  }
}

// A helper that moves to a session of its own (setsid) and keeps the job's
// standard output open is ended with the job: directly under the leader, or
// orphaned first by a parent that already quit. Nothing is left behind, not
// even a zombie.
TEST(Job, TerminateEndsHelpersThatLeftTheGroupAndTheSession) {
  TempDir dir;
  const auto pid_file = dir / "helper";
  const std::string helper = "setsid sh -c 'echo $$ > \"$0\"; exec sleep 300' '" + pid_file.string() + "'";
  for (const std::string& script : {helper + " & echo started; wait",
                                    "(" + helper + " &); echo started; exec sleep 300",
                                    "(" + helper + " &); echo started"}) {
    fs::remove(pid_file);
    auto job = new_job();
    auto child = spawn_child(shell(script), job, SpawnOptions{StdStream::Pipe, StdStream::Null});
    ASSERT_TRUE(child.ok()) << child.message();
    const FileDescriptor out = child->take_stdout();
    EXPECT_EQ(read_line(out.get()), "started") << script;
    auto helper_pid = wait_for_pid_file(pid_file, 30s);
    ASSERT_TRUE(helper_pid) << script;
    EXPECT_NE(::getsid(*helper_pid), ::getsid(child->pid())) << script;

    job->terminate(1);
    EXPECT_TRUE(pipe_closes_within(out.get(), 30s)) << "a helper still holds the output: " << script;
    const bool gone = process_gone_within(*helper_pid, 30s);
    if (!gone) ::kill(*helper_pid, SIGKILL);
    EXPECT_TRUE(gone) << script;
    (void)child->wait();
    child = Child();
    job.reset();
    EXPECT_EQ(our_zombies(), std::vector<pid_t>{}) << script;
  }
}

// Processes a job's child leaves running, and whether they stay in the job's
// process group: a plain background child of the child, an orphan (its
// parent gone) in the group, and the two that also leave the group and the
// session.
struct LeftBehind {
  std::string what;
  std::string script;  // writes the process's id to the file, then the child sleeps
  bool in_group;
};

std::vector<LeftBehind> left_behind(const fs::path& pid_file) {
  const std::string file = "'" + pid_file.string() + "'";
  return {{"plain", "sleep 300 & echo $! > " + file + "; exec sleep 300", true},
          {"orphan", escape_command("background", pid_file) + "; exec sleep 300", true},
          {"setsid", escape_command("setsid", pid_file) + "; exec sleep 300", false},
          {"double-fork", escape_command("double-fork", pid_file) + "; exec sleep 300", false}};
}

// Starts `form` in a new job; answers the child and the id of the process it
// left behind (none when it did not come).
std::optional<std::pair<Child, pid_t>> start_left_behind(const JobHandle& job, const LeftBehind& form,
                                                         const fs::path& pid_file) {
  auto child = spawn_child(shell(form.script), job, SpawnOptions{StdStream::Null, StdStream::Null});
  EXPECT_TRUE(child.ok()) << child.message();
  if (!child) return std::nullopt;
  auto left = wait_for_pid_file(pid_file, 30s);
  EXPECT_TRUE(left) << form.what;
  if (!left) return std::nullopt;
  EXPECT_EQ(::getpgid(*left) == job->group(), form.in_group) << form.what;
  return std::pair<Child, pid_t>(std::move(*child), *left);
}

// Calls `check` for each way a child leaves a process behind, each in a new
// job: with the job, the child and the id of the process left behind.
template <class Check>
void for_each_left_behind(Check check) {
  TempDir dir;
  const auto pid_file = dir / "left";
  for (const auto& form : left_behind(pid_file)) {
    fs::remove(pid_file);
    auto job = new_job();
    auto started = start_left_behind(job, form, pid_file);
    ASSERT_TRUE(started) << form.what;
    auto& [child, left] = *started;
    check(form, job, child, left);
  }
}

// The child's keeper, checked by its name.
pid_t keeper_of(const Child& child) {
  const pid_t keeper = parent_of(child.pid());
  EXPECT_EQ(read_text("/proc/" + std::to_string(keeper) + "/comm").value_or(""), "tarn-job-keeper\n");
  return keeper;
}

// A keeper killed from outside before its job has ended: the child dies with
// it (its death signal) and reports 128 + SIGKILL, and the job is ended at
// that moment as far as it can still be reached, which is its process group.
// What left the group went to init with the keeper's end; nothing is
// promised about it.
TEST(Job, AKeeperKilledBeforeItsJobEndsTheJobsGroupAtOnce) {
  for_each_left_behind([](const LeftBehind& form, JobHandle&, Child& child, pid_t left) {
    ASSERT_EQ(::kill(keeper_of(child), SIGKILL), 0);
    EXPECT_EQ(*child.wait(), 128 + SIGKILL) << form.what;
    if (form.in_group) {
      EXPECT_TRUE(process_gone_within(left, 30s)) << form.what;
    }
    if (!process_gone(left)) ::kill(left, SIGKILL);
  });
}

// A stopped keeper (SIGSTOP) is not waited out: ending the job kills
// everything below it from the program (while the keeper lives, whatever
// lost its parent below it is its child, also what left the group or the
// session), then the keeper, and answers without waiting for any of its
// bounds: the bounds' clock stands still meanwhile, so one that waited the
// keeper out would never answer. Nothing is left, not even a zombie.
TEST(Job, TerminateDoesNotWaitOutAStoppedKeeper) {
  for_each_left_behind([](const LeftBehind& form, JobHandle& job, Child& child, pid_t left) {
    const pid_t keeper = keeper_of(child);
    ASSERT_EQ(::kill(keeper, SIGSTOP), 0);
    ASSERT_TRUE(wait_until([&] { return stat_of(keeper).value_or(std::pair<char, pid_t>()).first == 'T'; },
                                    30s));

    hold_bounds_clock_for_tests(true);
    auto ended = std::async(std::launch::async, [&job] { job->terminate(1); });
    const bool answered = ended.wait_for(20s) == std::future_status::ready;
    hold_bounds_clock_for_tests(false);
    ended.wait();
    EXPECT_TRUE(answered) << form.what << ": the stopped keeper was waited out";
    EXPECT_EQ(*child.wait(), 128 + SIGKILL) << form.what;
    const bool gone = process_gone_within(left, 30s);
    if (!gone) ::kill(left, SIGKILL);
    EXPECT_TRUE(gone) << form.what;
    child = Child();
    job.reset();
    EXPECT_EQ(our_zombies(), std::vector<pid_t>{}) << form.what;
  });
}

// Waits until `pid` is in the state `state` ('T': stopped, 't': stopped by
// a tracer).
bool reaches_state(pid_t pid, char state) {
  return wait_until([&] { return stat_of(pid).value_or(std::pair<char, pid_t>()).first == state; }, 30s);
}

// A child that ends with 3 once `go` exists, having printed "ready".
ChildCommand ends_on(const fs::path& go) {
  return shell("echo ready; while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done; exit 3");
}

// A keeper stopped (SIGSTOP) while its child runs cannot report the child's
// end: the end is seen all the same, the keeper is continued and reports
// it, and the job still ends as usual. A wait that reads the output, as a
// run does, and a plain wait both answer the child's own exit code.
TEST(Job, AStoppedKeeperStillReportsItsChildsEnd) {
  for (bool through_output : {false, true}) {
    TempDir dir;
    auto job = new_job();
    auto child = spawn_child(ends_on(dir / "go"), job, SpawnOptions{StdStream::Pipe, StdStream::Null});
    ASSERT_TRUE(child.ok()) << child.message();
    FileDescriptor out = child->take_stdout();
    EXPECT_EQ(read_line(out.get()), "ready");
    const pid_t keeper = keeper_of(*child);
    ASSERT_EQ(::kill(keeper, SIGSTOP), 0);
    ASSERT_TRUE(reaches_state(keeper, 'T'));
    std::ofstream(dir / "go").put('\n');
    if (through_output) {
      const FileDescriptor* pipes[] = {&out};
      bool ready[1] = {false};
      for (int reads = 0; reads < 100; ++reads) {
        const auto wait = child->wait_outputs(pipes, ready, 30000ms);
        ASSERT_NE(wait, Child::OutputWait::TimedOut) << "the end never came";
        if (wait == Child::OutputWait::Ended) break;
        char drained[64];
        if (ready[0] && ::read(out.get(), drained, sizeof drained) <= 0) out.reset();
      }
    }
    EXPECT_EQ(exit_within(*child, 30s), 3) << (through_output ? "through the output" : "plain wait");
    EXPECT_NE(stat_of(keeper).value_or(std::pair<char, pid_t>()).first, 'T');
    child = Child();
    job.reset();
    EXPECT_EQ(our_zombies(), std::vector<pid_t>{});
  }
}

// A keeper that cannot answer, and nothing waits for it without a bound: a
// keeper held by a tracer (SIGCONT does not continue it), or one frozen in
// its cgroup (silent without being stopped). The child's own end (a run's
// end) is answered with its exit code, read from the system, and ending the
// job (a cancel, a close) with the kill, both well within the close's 8 s.
// The keeper is killed; one that only its holder can let go of (a debugger
// at its prompt takes no reports; a frozen process ends once thawed) is
// reaped once that holder has, at the job's next step.
TEST(Job, AKeeperThatCannotAnswerHoldsUpNeitherTheChildsEndNorTheJobsEnd) {
  enum class Hold { RunningDebugger, DebuggerAtPrompt, FrozenCgroup };
  struct Ending {
    const char* what;
    Hold hold;
    bool child_ends;  // else the job is ended
    int code;
  };
  const Ending endings[] = {
      {"a running debugger, the child's own end", Hold::RunningDebugger, true, 3},
      {"a debugger at its prompt, the child's own end", Hold::DebuggerAtPrompt, true, 3},
      {"a debugger at its prompt, ending the job", Hold::DebuggerAtPrompt, false, 128 + SIGKILL},
      {"a frozen keeper, the child's own end", Hold::FrozenCgroup, true, 3},
      {"a frozen keeper, ending the job", Hold::FrozenCgroup, false, 128 + SIGKILL},
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.what);
    TempDir dir;
    auto job = new_job();
    auto child = spawn_child(ends_on(dir / "go"), job, SpawnOptions{StdStream::Pipe, StdStream::Null});
    ASSERT_TRUE(child.ok()) << child.message();
    const FileDescriptor out = child->take_stdout();
    EXPECT_EQ(read_line(out.get()), "ready");
    const pid_t keeper = keeper_of(*child);
    pid_t tracer = -1;
    testing::FrozenCgroup cgroup;
    if (ending.hold == Hold::FrozenCgroup) {
      if (!cgroup.made() || !cgroup.freeze(keeper)) {
        std::cout << "[ SKIPPED  ] " << ending.what << ": no cgroup with a freezer may be made here\n";
        job->terminate(1);
        continue;
      }
    } else {
      tracer = hold_by_a_tracer(keeper,
                                ending.hold == Hold::RunningDebugger ? Tracer::TakesReports : Tracer::TakesNoReports);
      if (tracer < 0) GTEST_SKIP() << "tracing is not allowed here";
      ASSERT_TRUE(reaches_state(keeper, 't'));
    }
    bool released = false;
    auto release = [&] {
      if (released) return;
      released = true;
      release_tracer(tracer);
      cgroup.thaw();
    };

    std::optional<int> code;
    const auto took = time_bounded(
        [&] {
          if (ending.child_ends)
            std::ofstream(dir / "go").put('\n');
          else
            job->terminate(1);
          code = exit_within(*child, 60s);
        },
        20s, release);
    EXPECT_LT(took, 8s) << "a wait for the keeper had no bound";
    EXPECT_EQ(code, ending.code);

    release();
    EXPECT_TRUE(process_gone_within(keeper, 30s));
    child = Child();
    job.reset();
    EXPECT_TRUE(wait_until([] { return our_zombies().empty(); }, 30s)) << "the killed keeper was never reaped";
  }
}

// A keeper that does not answer (stopped here) while its child, a process
// with threads of its own, has started a process in a session of its own:
// ending the job leaves nothing running, also when the child's first thread
// had ended before (the child shows as ended while its other threads, and
// what it started, are still there) or ends before the others as the child
// is killed, which happens now and then: that case is tried 20 times.
TEST(Job, EndingAJobWithAStoppedKeeperLeavesNothingOfAThreadedChild) {
  struct Form {
    const char* what;
    const char* first_thread_ends;
    int rounds;
  };
  for (const Form& form : {Form{"first thread ended before", "yes", 3}, Form{"threads killed together", "no", 20}}) {
    for (int round = 0; round < form.rounds; ++round) {
      SCOPED_TRACE(std::string(form.what) + ", round " + std::to_string(round));
      TempDir dir;
      auto job = new_job();
      auto child = spawn_child(ChildCommand{FOUNDATION_CHILD,
                                            {"threads-and-session", (dir / "sleeper").string(), form.first_thread_ends},
                                            std::nullopt,
                                            {}},
                               job, SpawnOptions{StdStream::Null, StdStream::Null});
      ASSERT_TRUE(child.ok()) << child.message();
      const auto sleeper = wait_for_pid_file(dir / "sleeper", 30s);
      ASSERT_TRUE(sleeper);
      const pid_t keeper = keeper_of(*child);
      ASSERT_EQ(::kill(keeper, SIGSTOP), 0);
      ASSERT_TRUE(reaches_state(keeper, 'T'));

      job->terminate(1);
      const bool gone = process_gone_within(*sleeper, 10s);
      if (!gone) ::kill(*sleeper, SIGKILL);
      EXPECT_TRUE(gone) << "the process in a session of its own outlived its job, now under " << parent_of(*sleeper);
      child = Child();
      job.reset();
    }
  }
}

// The tests' readers of /proc take a process that ends between the open
// and the read of one of its files (the read fails: "No such process") as
// gone, never as an exception.
TEST(ProcReaders, AProcessThatEndsBetweenTheOpenAndTheReadIsGone) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  ASSERT_GT(pid, 0);
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(stat.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::kill(pid, SIGKILL);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  EXPECT_EQ(testing::read_all_and_close(fd), std::nullopt);
  EXPECT_EQ(read_text(stat), std::nullopt);
  EXPECT_TRUE(process_gone(pid));
}

// Starts a child the way GLib starts WebKit's web and network processes:
// plainly, in our own process group, with our environment, unknown to jobs.
pid_t spawn_plain(const std::string& script) {
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  return pid;
}

// Children that are not a job's (the web view's processes) are none of the
// jobs' business: ending a job, with its sweep for marked processes and the
// reaping of adopted orphans, neither kills them nor takes the exit status of
// one that has ended from its owner.
TEST(Job, EndingAJobLeavesOtherChildrenAndTheirExitToTheirOwner) {
  const pid_t running = spawn_plain("exec sleep 300");
  const pid_t ended = spawn_plain("exit 7");
  ASSERT_GT(running, 0);
  ASSERT_GT(ended, 0);
  // Wait for the second one's end without reaping it: a zombie, as the web
  // process is between its end and GLib's child watch.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOWAIT), 0);

  auto job = new_job();
  auto child = spawn_child(shell("sleep 300 & exec sleep 300"), job);
  ASSERT_TRUE(child.ok()) << child.message();
  job->terminate(1);
  EXPECT_EQ(*child->wait(), 128 + SIGKILL);
  job.reset();

  int status = 0;
  EXPECT_EQ(::waitpid(running, &status, WNOHANG), 0) << "the running child was ended";
  EXPECT_EQ(::waitpid(ended, &status, WNOHANG), ended) << "the ended child's exit was taken";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
  ::kill(running, SIGKILL);
  EXPECT_EQ(::waitpid(running, &status, 0), running);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(SpawnDetached, StartsWithoutWaitingAndReportsAMissingProgram) {
  int subreaper = 0;
  ASSERT_EQ(::prctl(PR_GET_CHILD_SUBREAPER, &subreaper), 0);
  ASSERT_EQ(subreaper, 0) << "this process must not adopt what its children leave";

  auto missing = spawn_detached("/nonexistent/file-manager", {"x"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "No such file or directory");

  TempDir dir;
  const auto marker = dir / "pid";
  const auto left = dir / "left";
  const auto go = dir / "go";
  // The program leaves a process of its group behind, and waits for `go`
  // before it ends.
  auto started = spawn_detached(
      "/bin/sh", {"-c", "sleep 1 & echo $! > \"$1\"; echo $$ > \"$0\"; while [ ! -e \"$2\" ]; do sleep 0.05; done",
                  marker.string(), left.string(), go.string()});
  ASSERT_TRUE(started.ok()) << started.message();
  auto pid = wait_for_pid_file(marker, 30s);
  auto orphan = wait_for_pid_file(left, 30s);
  ASSERT_TRUE(pid && orphan);
  // Not a child of this process (which is no subreaper), so nothing here has
  // to reap it: the system's reaper adopted it.
  const pid_t parent = parent_of(*pid);
  EXPECT_NE(parent, 0) << "the program ended early";
  EXPECT_NE(parent, ::getpid()) << "the program is a child of ours";
  std::ofstream(go.string()).put('\n');
  // Its own session; both end and are reaped without anyone here waiting.
  EXPECT_NE(::getsid(*orphan), ::getsid(0));
  for (pid_t p : {*pid, *orphan}) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (fs::exists("/proc/" + std::to_string(p)) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(p))) << "left as a zombie: " << p;
  }
}

}  // namespace
}  // namespace tarn
