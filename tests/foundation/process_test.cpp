// Child spawning and process-group jobs.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "platform/process.h"
#include "process/run_with_timeout.h"
#include "support.h"

namespace tarn {
namespace {

using namespace foundation_test;
using namespace std::chrono_literals;

ChildCommand shell(const std::string& script) { return ChildCommand{"/bin/sh", {"-c", script}, std::nullopt, {}}; }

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
  std::string out = read_pipe_tail(child->take_stdout());
  EXPECT_EQ(out, "one two|" + fs::canonical(dir.path()).string() + "|x=y|unset|kept value|end\n");
  EXPECT_EQ(*child->wait(), 0);
}

TEST(SpawnChild, StandardStreamsCanBeNull) {
  auto job = new_job();
  auto child = spawn_child(shell("echo out; echo err >&2"), job, SpawnOptions{StdStream::Null, StdStream::Pipe});
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(child->take_stdout(), -1);
  EXPECT_EQ(read_pipe_tail(child->take_stderr()), "err\n");
  EXPECT_EQ(*child->wait(), 0);
}

TEST(Job, DroppingTheLastHandleKillsTheWholeGroup) {
  auto job = new_job();
  auto child = spawn_child(shell("sleep 300 & echo $!; wait"), job);
  ASSERT_TRUE(child.ok()) << child.message();
  int out = child->take_stdout();
  pid_t grandchild = std::stoi(read_line(out));
  ::close(out);
  const pid_t leader = child->pid();
  EXPECT_EQ(job->group(), leader);
  EXPECT_EQ(::getpgid(grandchild), leader);

  JobHandle other_owner = job;
  job.reset();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(process_gone(grandchild)) << "an owner is left";
  EXPECT_FALSE(*child->try_wait());

  other_owner.reset();
  EXPECT_TRUE(process_gone_within(grandchild, 30s));
  // The leader was reaped by the job; its exit code is still known.
  auto code = child->wait();
  ASSERT_TRUE(code.ok()) << code.message();
  EXPECT_EQ(*code, 128 + SIGKILL);
  EXPECT_EQ(::kill(leader, 0), -1);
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

TEST(SpawnDetached, StartsWithoutWaitingAndReportsAMissingProgram) {
  auto missing = spawn_detached("/nonexistent/file-manager", {"x"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "No such file or directory");

  TempDir dir;
  const auto marker = dir / "pid";
  auto started = spawn_detached("/bin/sh", {"-c", "echo $$ > \"$0\"; sleep 5", marker.string()});
  ASSERT_TRUE(started.ok()) << started.message();
  auto pid = wait_for_pid_file(marker, 30s);
  ASSERT_TRUE(pid);
  // Its own session, and not our child: nothing here has to wait for it.
  EXPECT_NE(::getsid(*pid), ::getsid(0));
  EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace tarn
