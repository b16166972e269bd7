// Setup operations: busy marks, the elevation refusal, the output pumps, the
// waits of a setup child and the setup events.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "setup/setup_operations.h"
#include "setup/setup_support.h"
#include "support/regular_user.h"

namespace tarn {
namespace {

using namespace testing;

// ------------------------------------------------------------ busy marks

TEST(BeginSetup, MarksBusyAndActiveAndClearsCancel) {
  auto run = std::make_shared<RunState>();
  SetupState setup(run);
  setup.cancel.store(true);
  ASSERT_TRUE(begin_setup(setup).ok());
  EXPECT_TRUE(setup.busy());
  EXPECT_TRUE(run->setup_active());
  EXPECT_FALSE(setup.cancel.load());
  // The guard was released: only the flags keep other work out now.
  ASSERT_TRUE(run->workspace_lock.try_lock());
  run->workspace_lock.unlock();

  // A second start meets the guard first, because setup_active is set.
  auto second = begin_setup(setup);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.message(), kWorkActiveSentence);

  setup.cancel.store(true);
  {
    std::lock_guard lock(setup.setup_job_mutex);
    setup.setup_job = *create_kill_on_close_job();
  }
  end_setup(setup);
  EXPECT_FALSE(setup.busy());
  EXPECT_FALSE(run->setup_active());
  EXPECT_FALSE(setup.setup_job.has_value());
  EXPECT_TRUE(setup.cancel.load()) << "only the next begin_setup clears the cancel";
}

TEST(BeginSetup, Refusals) {
  struct Case {
    const char* name;
    std::function<void(SetupState&)> arrange;
    const char* sentence;
  };
  const std::vector<Case> cases = {
      {"busy without setup_active", [](SetupState& s) { s.set_busy(true); }, kAnotherSetupSentence},
      {"a run", [](SetupState& s) { s.run->set_running(true); }, kWorkActiveSentence},
      {"closing", [](SetupState& s) { s.run->closing.store(true); }, kWorkActiveSentence},
      {"a guarded command", [](SetupState& s) { ASSERT_TRUE(s.run->workspace_lock.try_lock()); },
       kWorkspaceBusySentence},
  };
  for (const auto& c : cases) {
    SetupState setup(std::make_shared<RunState>());
    c.arrange(setup);
    auto begun = begin_setup(setup);
    ASSERT_FALSE(begun.ok()) << c.name;
    EXPECT_EQ(begun.message(), c.sentence) << c.name;
    EXPECT_FALSE(setup.run->setup_active()) << c.name;
  }
}

TEST(BeginSetup, OfTwoConcurrentStartsOneWins) {
  for (int round = 0; round < 50; ++round) {
    SetupState setup(std::make_shared<RunState>());
    Status a, b;
    std::thread first([&] { a = begin_setup(setup); });
    std::thread second([&] { b = begin_setup(setup); });
    first.join();
    second.join();
    ASSERT_EQ(a.ok() + b.ok(), 1);
  }
}

TEST(RefuseIfElevated, RootIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto refused = refuse_if_elevated();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(),
            "Compile or download Tarn as a regular user. Reopen the app with administrator rights only when the "
            "measurement backend requires them.");
}

TEST(RefuseIfElevated, RegularUserPasses) {
  TARN_AS_REGULAR_USER();
  EXPECT_TRUE(refuse_if_elevated().ok());
}

// ----------------------------------------------------------------- pumps

// Feeds `chunks` into a pipe (each written whole before the next) and reads
// it as setup output; answers the lines delivered. Everything fits the
// pipe's buffer, so it is read in full 1024-byte chunks.
std::vector<std::string> pump_lines(const std::vector<std::string>& chunks) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ChildOutput output(fds[0], -1);
  std::vector<std::string> lines;
  split_setup_lines(output, [&](const std::string& line) { lines.push_back(line); });
  for (const auto& c : chunks) EXPECT_EQ(::write(fds[1], c.data(), c.size()), static_cast<ssize_t>(c.size()));
  ::close(fds[1]);
  EXPECT_EQ(output.read({.deadline = std::chrono::steady_clock::now() + 10s}), ChildOutput::End::Closed);
  return lines;
}

TEST(PumpSetupOutput, LineEndsAndTrimming) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"CR LF ends a line once, no empty lines", {"one\r\ntwo\r\n"}, {"one", "two"}},
      {"self-rewriting progress", {"Receiving  1%\rReceiving  2%\rReceiving  3%, done.\n"},
       {"Receiving  1%", "Receiving  2%", "Receiving  3%, done."}},
      {"a line split across writes", {"Count", "ing obj", "ects\nnext"}, {"Counting objects", "next"}},
      {"white space only is dropped, ends trimmed", {"  \t\n \u00a0padded\u3000 \n\n"}, {"padded"}},
      {"last line without an end", {"first\nlast"}, {"first", "last"}},
      {"invalid UTF-8 is replaced", {"bad \xff byte\n"}, {"bad \xef\xbf\xbd byte"}},
      {"nothing at all", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(pump_lines(c.chunks), c.lines) << c.name;
}

TEST(PumpSetupOutput, OverlongUnfinishedLineKeepsItsLast8192Bytes) {
  // 20,000 bytes without an end, then the end: 19 full chunks leave the last
  // 8192 of 19,456 bytes pending, and the 20th chunk adds 544 more.
  std::string text;
  for (int i = 0; text.size() < 20000; ++i) text += std::to_string(i % 10);
  text.resize(20000);
  auto lines = pump_lines({text + "\n"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 8192u + 544u);
  EXPECT_EQ(lines[0], text.substr(19456 - 8192));
}

TEST(PumpSetupOutput, ShortLinesArriveWhole) {
  const std::string line(8000, 'x');
  auto lines = pump_lines({line + "\n" + line + "\n"});
  EXPECT_EQ(lines, (std::vector<std::string>{line, line}));
}

TEST(OutputTail, KeepsTheLast24Lines) {
  OutputTail tail;
  for (int i = 1; i <= 30; ++i) tail.push(std::to_string(i));
  ASSERT_EQ(tail.lines().size(), 24u);
  EXPECT_EQ(tail.lines().front(), "7");
  EXPECT_EQ(tail.joined("\n").substr(0, 5), "7\n8\n9");
}

// -------------------------------------------------------- a setup child

struct ChildRun {
  Result<int> result = error("not run");
  std::vector<std::string> handled;
  OutputTail tail;
};

ChildRun run_shell_child(SetupState& setup, const std::string& script, double limit = 60,
                         std::function<void(const std::string&)> extra = {}) {
  ChildRun run;
  ChildCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", script};
  run.result = run_setup_child(
      setup, command, limit, [](const std::string& err) { return "could not start: " + err; }, run.tail,
      [&](const std::string& line) {
        run.handled.push_back(line);
        if (extra) extra(line);
      });
  return run;
}

TEST(RunSetupChild, LinesOfBothStreamsReachTailAndHandler) {
  TARN_AS_REGULAR_USER();
  SetupState setup(std::make_shared<RunState>());
  bool job_published = false;
  auto run = run_shell_child(setup, "printf 'one\\r\\ntwo\\r\\n'; echo err >&2; exit 3", 60,
                             [&](const std::string&) {
                               std::lock_guard lock(setup.setup_job_mutex);
                               job_published = job_published || setup.setup_job.has_value();
                             });
  ASSERT_TRUE(run.result.ok()) << run.result.message();
  EXPECT_EQ(*run.result, 3) << "a non-zero exit is a value";
  std::vector<std::string> sorted = run.handled;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"err", "one", "two"}));
  EXPECT_EQ(std::vector<std::string>(run.tail.lines().begin(), run.tail.lines().end()), run.handled);
  EXPECT_TRUE(job_published);
  EXPECT_FALSE(setup.setup_job.has_value()) << "the slot is emptied once the child has exited";
}

TEST(RunSetupChild, StartFailureNamesTheSystemText) {
  TARN_AS_REGULAR_USER();
  SetupState setup(std::make_shared<RunState>());
  ChildCommand command;
  command.program = "/nonexistent/tool";
  OutputTail tail;
  auto result = run_setup_child(
      setup, command, 60, [](const std::string& err) { return "could not start: " + err; }, tail,
      [](const std::string&) {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(), "could not start: No such file or directory");
}

TEST(RunSetupChild, CancelBeforeThePublishedJobIsNotLost) {
  TARN_AS_REGULAR_USER();
  SetupState setup(std::make_shared<RunState>());
  setup.cancel.store(true);
  auto run = run_shell_child(setup, "echo started; exec sleep 300");
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.message(), kSetupCancelledSentence);
}

TEST(RunSetupChild, CancelWhileOutputFlowsEndsTheChildAndItsDescendants) {
  TARN_AS_REGULAR_USER();
  TempFolder folder("tarn-setup-cancel");
  SetupState setup(std::make_shared<RunState>());
  const fs::path pids = folder / "pids";
  const std::string script = "sleep 300 & echo $! > '" + pids.string() +
                             ".tmp'; echo $$ >> '" + pids.string() + ".tmp'; mv '" + pids.string() + ".tmp' '" +
                             pids.string() + "'; while :; do echo tick; sleep 0.05; done";
  std::thread canceller([&] {
    if (wait_for_file(pids)) setup.cancel.store(true);
  });
  auto run = run_shell_child(setup, script);
  canceller.join();
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.message(), kSetupCancelledSentence);
  for (pid_t pid : read_pids(pids)) EXPECT_TRUE(wait_for_end(pid)) << pid;
}

TEST(RunSetupChild, DeadlineWhileOutputFlows) {
  TARN_AS_REGULAR_USER();
  SetupState setup(std::make_shared<RunState>());
  auto run = run_shell_child(setup, "while :; do echo tick; sleep 0.05; done", 0.5);
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.message(), kSetupTooLongSentence);
  EXPECT_FALSE(run.handled.empty());
}

TEST(RunSetupChild, ChildThatClosedItsOutputButRunsOnMeetsTheDeadline) {
  TARN_AS_REGULAR_USER();
  SetupState setup(std::make_shared<RunState>());
  auto run = run_shell_child(setup, "echo going quiet; exec sleep 300 >/dev/null 2>&1", 1.0);
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.message(), kSetupStoppedSentence);
  EXPECT_EQ(run.handled, std::vector<std::string>{"going quiet"});
}

TEST(RunSetupChild, CloseApplicationTerminatesThePublishedJob) {
  TARN_AS_REGULAR_USER();
  SetupState setup(std::make_shared<RunState>());
  std::thread closer;
  auto run = run_shell_child(setup, "echo started; exec sleep 300", 60, [&](const std::string&) {
    // What close_application does: the flag, then the job in the slot.
    closer = std::thread([&] {
      setup.cancel.store(true);
      std::lock_guard lock(setup.setup_job_mutex);
      if (setup.setup_job) (*setup.setup_job)->terminate(1);
    });
  });
  closer.join();
  ASSERT_FALSE(run.result.ok());
  // Either the wait for lines or the wait for the exit saw the cancel first.
  EXPECT_TRUE(run.result.message() == kSetupCancelledSentence || run.result.message() == kSetupStoppedSentence)
      << run.result.message();
}

// The pipes ("pipe:[inode]") that process `pid` holds open.
std::set<std::string> pipes_held_by(pid_t pid) {
  std::set<std::string> pipes;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = fs::read_symlink(entry.path(), ec).string();
    if (!ec && target.rfind("pipe:", 0) == 0) pipes.insert(target);
  }
  return pipes;
}

// Our descriptors that read a pipe which a job keeper of ours writes: the
// pipe on which its child's exit is reported.
std::vector<int> exit_report_descriptors() {
  std::set<std::string> keeper_pipes;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    if (entry.path().filename().string().find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = foundation_test::read_text(entry.path() / "stat").value_or("");
    const auto close = stat.rfind(')');
    int parent = 0;
    if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %*c %d", &parent) != 1 ||
        parent != ::getpid() || foundation_test::read_text(entry.path() / "comm") != "tarn-job-keeper\n")
      continue;
    keeper_pipes.merge(pipes_held_by(std::stoi(entry.path().filename().string())));
  }
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::stoi(entry.path().filename().string());
    const auto target = fs::read_symlink(entry.path(), ec).string();
    if (!ec && keeper_pipes.count(target) && (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) found.push_back(fd);
  }
  return found;
}

// A wait for the child's exit that fails (its report pipe is swapped for a
// folder here, so reading it is an error) still empties the setup's job slot
// and ends the job, as every other end of the call does.
TEST(RunSetupChild, AFailedWaitForTheExitEmptiesTheSlotAndEndsTheJob) {
  TARN_AS_REGULAR_USER();
  TempFolder folder("tarn-setup-wait-fails");
  SetupState setup(std::make_shared<RunState>());
  const fs::path pid_file = folder / "pid";
  int swapped = 0;
  auto run = run_shell_child(
      setup, "echo $$ > '" + pid_file.string() + "'; echo going quiet; exec sleep 300 >/dev/null 2>&1", 60,
      [&](const std::string&) {
        const int root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int fd : exit_report_descriptors())
          if (::dup3(root, fd, O_CLOEXEC) == fd) ++swapped;
        ::close(root);
      });
  EXPECT_EQ(swapped, 1);
  ASSERT_FALSE(run.result.ok());
  EXPECT_FALSE(setup.setup_job.has_value()) << "the slot still holds the job";
  const auto pids = read_pids(pid_file);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(wait_for_end(pids[0])) << "the child outlived the call";
}

TEST(ChildWaitFor, AnswersTheExitOnceTheChildEndsOrNoneAtTheLimit) {
  auto job = *create_kill_on_close_job();
  ChildCommand quick{"/bin/sh", {"-c", "sleep 0.3; exit 4"}, std::nullopt, {}};
  auto child = spawn_child(quick, job, SpawnOptions{StdStream::Null, StdStream::Null});
  ASSERT_TRUE(child.ok()) << child.message();
  auto ended = child->wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(*ended, std::optional<int>(4)) << "one call waits until the exit";

  auto other_job = *create_kill_on_close_job();
  ChildCommand slow{"/bin/sh", {"-c", "exec sleep 30"}, std::nullopt, {}};
  auto running = spawn_child(slow, other_job, SpawnOptions{StdStream::Null, StdStream::Null});
  ASSERT_TRUE(running.ok());
  auto still = running->wait_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(still.ok());
  EXPECT_FALSE(still->has_value());
}

// ----------------------------------------------------------------- events

TEST(SetupEvents, PayloadsInDeclaredOrder) {
  FakeShell shell;
  emit_setup_progress(shell, "clone", "Downloading Tarn", 0.5475);
  emit_setup_progress(shell, "build", "Compiling Tarn", -0.5);
  emit_setup_progress(shell, "build", "Compiling Tarn", 1.5);
  emit_setup_done(shell, "build", standin_checkout());
  TempFolder sources("tarn-setup-sources");
  emit_setup_done(shell, "clone", sources.path());
  emit_setup_failed(shell, "Setup was cancelled. The checkout was kept.");

  auto events = shell.events();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].name, "setup:progress");
  EXPECT_EQ(events[0].payload.dump(), R"({"operation":"clone","text":"Downloading Tarn","fraction":0.5475})");
  EXPECT_EQ(events[1].payload["fraction"], 0);
  EXPECT_EQ(events[2].payload["fraction"], 1);
  EXPECT_EQ(events[3].name, "setup:done");
  EXPECT_EQ(events[3].payload.dump(),
            R"({"operation":"build","root":")" + standin_checkout().string() + R"(","tarnCompiled":true})");
  EXPECT_EQ(events[4].payload["tarnCompiled"], false);
  EXPECT_EQ(events[5].name, "setup:failed");
  EXPECT_EQ(events[5].payload, Json("Setup was cancelled. The checkout was kept."));
  for (const auto& e : events) EXPECT_EQ(e.target, "") << "setup events go to every page";
}

}  // namespace
}  // namespace tarn
