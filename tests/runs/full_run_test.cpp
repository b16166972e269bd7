// Full runs end to end against the compiled stand-in benchmark: a complete
// lite run, failures, a vanished benchmark, the option probe, cancelling, and
// a process killed in the middle of a run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "runner/run_control.h"
#include "state/run_record.h"
#include "runs/runs_support.h"
#include "support/escape.h"
#include "support/fake_shell.h"
#include "support/standin.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;

// Records, at the moment "run:done" is emitted, whether the run state still
// says running and whether a guarded command would pass the workspace guard.
class DoneProbeShell : public testing::FakeShell {
 public:
  explicit DoneProbeShell(std::shared_ptr<RunState> state) : state_(std::move(state)) {}
  bool emit(const std::string& event, const Json& payload) override {
    if (event == "run:done") {
      running_at_done = state_->running();
      auto guard = lock_workspace(state_);
      guard_at_done = guard.ok() ? std::string() : guard.message();
    }
    return FakeShell::emit(event, payload);
  }
  std::atomic<bool> running_at_done{true};
  std::string guard_at_done = "not called";

 private:
  std::shared_ptr<RunState> state_;
};

const std::vector<std::string> kStandinVariables = {
    "TARN_STANDIN_SYNTHETIC",   "TARN_STANDIN_POINT_MS",     "TARN_STANDIN_FAIL_AFTER",
    "TARN_STANDIN_FAIL_MESSAGE", "TARN_STANDIN_FAIL_EXIT",   "TARN_STANDIN_HANG_AFTER",
    "TARN_STANDIN_HELP_TEXT",   "TARN_STANDIN_HELP_EXIT",    "TARN_STANDIN_HANG_HELP",
    "TARN_STANDIN_LEAVE_BEHIND",
};

// The parent of every process now, zombies left out, with its command name.
std::map<pid_t, std::pair<pid_t, std::string>> live_processes() {
  std::map<pid_t, std::pair<pid_t, std::string>> found;
  std::error_code ec;
  for (auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string id = entry.path().filename().string();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = testing::read_text(entry.path() / "stat");
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (state != 'Z') found[std::stoi(id)] = {static_cast<pid_t>(ppid), stat.substr(open + 1, close - open - 1)};
  }
  return found;
}

// Processes (zombies excepted) below `ancestor` whose command name is `name`:
// a job's child runs under its keeper, our child.
std::vector<pid_t> children_named(pid_t ancestor, const std::string& name) {
  const auto processes = live_processes();
  std::vector<pid_t> found;
  for (const auto& [pid, about] : processes) {
    if (about.second != name) continue;
    for (pid_t up = about.first; up > 1;) {
      if (up == ancestor) {
        found.push_back(pid);
        break;
      }
      auto parent = processes.find(up);
      if (parent == processes.end()) break;
      up = parent->second.first;
    }
  }
  return found;
}

class FullRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::make_temp_folder("tarn-full-run");
    root = testing::copy_standin_checkout(dir / "checkout");
    testing::use_workspace(root);
    for (const auto& v : kStandinVariables) ::unsetenv(v.c_str());
    ::setenv("TARN_STANDIN_SYNTHETIC", "1", 1);
    ::setenv("TARN_STANDIN_POINT_MS", "0", 1);
  }
  void TearDown() override {
    if (state->running()) (void)stop_workers_blocking(*state, RunOutput::Keep);
    state->wait_until_stopped(std::chrono::seconds(30));
    for (const auto& v : kStandinVariables) ::unsetenv(v.c_str());
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  fs::path start(RunTier tier = RunTier::Lite) {
    auto started = begin_run(run_thread, shell, state, workspace, {RunMode::Full, tier, false}, std::nullopt, timings);
    EXPECT_TRUE(started.ok()) << started.message();
    return started.ok() ? fs::path(*started) : fs::path();
  }
  bool wait_idle(std::chrono::seconds limit = std::chrono::seconds(180)) {
    return state->wait_until_stopped(limit);
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& e : shell->events()) names.push_back(e.name);
    return names;
  }
  // The measuring child, once it has reported progress (the option probe,
  // also named "tarn", has ended by then).
  pid_t wait_for_benchmark() {
    pid_t found = -1;
    if (!shell->wait_for({"run:progress"}, std::chrono::seconds(30))) return found;
    testing::wait_until(
        [&] {
          auto children = children_named(::getpid(), kBenchmarkProgram);
          if (!children.empty()) found = children.front();
          return found > 0;
        },
        std::chrono::seconds(30));
    return found;
  }

  // Starts run_host (a program that starts a lite run and waits); answers it
  // and the run folder it printed.
  std::pair<pid_t, fs::path> start_run_host() {
    int out[2];
    if (::pipe(out) != 0) return {-1, {}};
    pid_t host = ::fork();
    if (host == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(TARN_RUN_HOST, TARN_RUN_HOST, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (host > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    if (host > 0 && line.empty()) {
      ::kill(host, SIGKILL);
      ::waitpid(host, nullptr, 0);
      return {-1, {}};
    }
    return {host, line};
  }

  // Makes the benchmark's sweeps start one process of each way of leaving
  // the job (tests/support/escape.sh); answers the folder of their ids.
  fs::path leave_processes_behind() {
    const fs::path folder = dir / "escaped";
    fs::create_directories(folder);
    ::setenv("TARN_STANDIN_LEAVE_BEHIND", testing::escape_each_way_command(folder).c_str(), 1);
    return folder;
  }

  // The ids of the processes that leave_processes_behind's command started,
  // once all three have been written; none when they do not come.
  static std::vector<pid_t> wait_for_escaped(const fs::path& folder) {
    std::vector<pid_t> pids;
    for (const char* form : testing::kEscapeForms) {
      const fs::path file = folder / form;
      if (!testing::wait_until([&] { return !testing::read_text(file).empty(); }, std::chrono::seconds(30))) return {};
      pids.push_back(std::stoi(testing::read_text(file)));
    }
    return pids;
  }

  // Waits for every one of `pids` to end; false (and kills them) when one is
  // still there after `limit`. Prints how long it took after `since`.
  static bool all_gone(const std::vector<pid_t>& pids, std::chrono::steady_clock::time_point since,
                       const std::string& after) {
    const bool gone = testing::wait_until(
        [&] { return std::all_of(pids.begin(), pids.end(), [](pid_t p) { return testing::process_gone(p); }); },
        std::chrono::seconds(30));
    std::printf("processes that left the benchmark's job gone %lld ms after %s\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - since)
                                           .count()),
                after.c_str());
    if (!gone)
      for (pid_t p : pids) ::kill(p, SIGKILL);
    return gone;
  }

  fs::path dir, root;
  std::shared_ptr<RunState> state = std::make_shared<RunState>();
  std::shared_ptr<Workspace> workspace = std::make_shared<Workspace>();
  RunTimings timings;
  std::shared_ptr<DoneProbeShell> shell = std::make_shared<DoneProbeShell>(state);
  // Last, so that the run thread is joined before the rest goes.
  OwnedThread run_thread;
};

TEST_F(FullRunTest, LiteRunCompletes) {
  fs::path folder = start();
  ASSERT_FALSE(folder.empty());
  ASSERT_TRUE(wait_idle());
  ASSERT_TRUE(shell->wait_for({"run:done"}, std::chrono::seconds(10)));

  auto names = event_names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "run:plan");
  EXPECT_EQ(names.back(), "run:done");
  EXPECT_EQ(std::count(names.begin(), names.end(), "run:failed"), 0);

  auto plan = shell->events_named("run:plan");
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(json_text(plan[0].payload),
            "{\"totalPoints\":765,\"secondsPerPoint\":4.705882352941177,\"measurementFraction\":0.95}");

  std::vector<std::string> stages;
  for (const auto& e : shell->events_named("run:stage")) stages.push_back(e.payload["text"]);
  EXPECT_EQ(stages, (std::vector<std::string>{"Measuring bandwidth and latency across every read/write mix",
                                              "Drawing your bandwidth-latency curves"}));
  EXPECT_EQ(shell->events_named("run:stage").back().payload["detail"], "Almost there");
  EXPECT_EQ(shell->events_named("run:stage").back().payload["determinate"], false);

  auto progress = shell->events_named("run:progress");
  ASSERT_GT(progress.size(), 10u);
  double last = 0;
  int measuring = 0;
  for (const auto& e : progress) {
    double f = e.payload["fraction"].get<double>();
    EXPECT_GE(f, last);
    if (f > 0 && f <= 0.95) ++measuring;
    last = f;
  }
  EXPECT_GT(measuring, 10);
  EXPECT_DOUBLE_EQ(progress[progress.size() - 2].payload["fraction"].get<double>(), 0.97);
  EXPECT_DOUBLE_EQ(last, 0.995);

  // Every one of the lite tier's 765 points was measured into the folder.
  int points = 0;
  for (auto& f : fs::directory_iterator(folder / "multisequential" / "bw")) points += f.path().extension() == ".txt";
  EXPECT_EQ(points, 765);

  auto record = read_run_record(folder);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->status, RunStatus::Completed);
  EXPECT_EQ(record->completed, true);
  ASSERT_TRUE(record->started_at);
  EXPECT_GE(record->finished_at, *record->started_at);
  EXPECT_GT(record->finished_at, 0);

  // "run:done" came after the run had let go of the workspace.
  EXPECT_FALSE(shell->running_at_done.load());
  EXPECT_EQ(shell->guard_at_done, "");
}

TEST_F(FullRunTest, CounterFailureIsReportedWithHintAndTail) {
  ::setenv("TARN_STANDIN_FAIL_AFTER", "3", 1);
  ::setenv("TARN_STANDIN_FAIL_MESSAGE", "Error: perf_event_paranoid is 4", 1);
  ::setenv("TARN_STANDIN_FAIL_EXIT", "2", 1);
  fs::path folder = start();
  ASSERT_TRUE(wait_idle());
  auto failed = shell->events_named("run:failed");
  ASSERT_EQ(failed.size(), 1u);
  std::string text = failed[0].payload.get<std::string>();
  const std::string head =
      "The benchmark exited with code 2.\n\nTarn needs access to the system-wide hardware performance counters. "
      "Ask an administrator to allow that access, then retry.\n\n";
  EXPECT_EQ(text.substr(0, head.size()), head) << text;
  const std::string tail_end = "\nError: perf_event_paranoid is 4";
  ASSERT_GE(text.size(), tail_end.size());
  EXPECT_EQ(text.substr(text.size() - tail_end.size()), tail_end) << text;

  auto record = read_run_record(folder);
  EXPECT_EQ(record->status, RunStatus::Failed);
  EXPECT_EQ(record->completed, false);
  EXPECT_TRUE(shell->events_named("run:done").empty());
}

TEST_F(FullRunTest, DeletedProgramsMakeTheRunStaleAndEndTheChild) {
  ::setenv("TARN_STANDIN_HANG_AFTER", "2", 1);
  // The program checks every 10 s and fires after 15 s missing; shortened.
  timings.watchdog_period = std::chrono::milliseconds(20);
  timings.missing_limit = std::chrono::milliseconds(150);
  timings.settle = std::chrono::milliseconds(10);  // the program waits 1 s before the first child
  fs::path folder = start();
  pid_t benchmark = wait_for_benchmark();
  ASSERT_GT(benchmark, 0);
  fs::remove(root / "build" / "bin" / kPointerChaseProgram);
  fs::remove(root / "build" / "bin" / kTrafficGenProgram);
  auto removed_at = std::chrono::steady_clock::now();

  auto stale = shell->wait_for({"run:stale"}, std::chrono::seconds(60));
  ASSERT_TRUE(stale);
  EXPECT_GE(std::chrono::steady_clock::now() - removed_at, timings.missing_limit);
  EXPECT_EQ(stale->payload.get<std::string>(), "The benchmark stopped because " +
                                                   (root / "build" / "bin" / kBenchmarkProgram).string() +
                                                   " was no longer there.");
  ASSERT_TRUE(wait_idle(std::chrono::seconds(30)));
  EXPECT_TRUE(testing::process_gone(benchmark));
  EXPECT_TRUE(shell->events_named("run:failed").empty());
  EXPECT_EQ(read_run_record(folder)->status, RunStatus::Failed);
}

TEST_F(FullRunTest, OptionProbeFailures) {
  struct Case {
    const char* variable;
    const char* value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"TARN_STANDIN_HELP_EXIT", "1",
       "Tarn could not report its supported options. Recompile the selected installation and try again."},
      {"TARN_STANDIN_HANG_HELP", "1",
       "Could not check the Tarn installation: The operation timed out. Try again after checking the local tools."},
  };
  for (const auto& c : cases) {
    shell = std::make_shared<DoneProbeShell>(state);
    ::setenv(c.variable, c.value, 1);
    fs::path folder = start();
    ASSERT_TRUE(wait_idle(std::chrono::seconds(60)));
    ::unsetenv(c.variable);
    auto failed = shell->events_named("run:failed");
    ASSERT_EQ(failed.size(), 1u) << c.variable;
    EXPECT_EQ(failed[0].payload.get<std::string>(), c.message);
    EXPECT_TRUE(shell->events_named("run:plan").empty());
    EXPECT_TRUE(shell->events_named("run:stage").empty());
    EXPECT_EQ(read_run_record(folder)->status, RunStatus::Failed);
  }
}

TEST_F(FullRunTest, WithoutMultiseqInTheListingTheSweepRunsWithoutIt) {
  ::setenv("TARN_STANDIN_HELP_TEXT", "usage: tarn --folder=DIR --tier=NAME", 1);
  fs::path folder = start();
  ASSERT_TRUE(wait_idle());
  ASSERT_TRUE(shell->wait_for({"run:done"}, std::chrono::seconds(10)));
  // The stand-in measures into "random" when it is not given --multiseq.
  EXPECT_TRUE(fs::is_directory(folder / "random"));
  EXPECT_FALSE(fs::exists(folder / "multisequential"));
}

TEST_F(FullRunTest, CancelEndsEveryProcessOfTheRun) {
  ::setenv("TARN_STANDIN_HANG_AFTER", "1", 1);
  fs::path folder = start();
  pid_t benchmark = wait_for_benchmark();
  ASSERT_GT(benchmark, 0);
  auto cancelled = stop_workers_blocking(*state, RunOutput::Keep);
  ASSERT_TRUE(cancelled.ok()) << cancelled.message();
  EXPECT_EQ(fs::path(cancelled->value()), folder);
  EXPECT_TRUE(testing::live_processes_in_group(benchmark).empty());
  EXPECT_TRUE(testing::process_gone(benchmark));
  EXPECT_EQ(read_run_record(folder)->status, RunStatus::Cancelled);
  EXPECT_TRUE(shell->events_named("run:failed").empty());
  EXPECT_TRUE(shell->events_named("run:done").empty());
}

// Processes the benchmark starts that leave its job (a session of their own,
// a cleared environment, a double fork with closed standard streams) end
// with the run: when it is cancelled, when it ends normally, and when the
// program running it is killed.
TEST_F(FullRunTest, CancelEndsProcessesThatLeftTheBenchmarksJob) {
  const fs::path folder = leave_processes_behind();
  ::setenv("TARN_STANDIN_HANG_AFTER", "1", 1);
  start();
  const auto escaped = wait_for_escaped(folder);
  ASSERT_EQ(escaped.size(), 3u);
  for (pid_t pid : escaped) EXPECT_NE(::getsid(pid), ::getsid(0));
  const auto cancelled_at = std::chrono::steady_clock::now();
  auto cancelled = stop_workers_blocking(*state, RunOutput::Keep);
  ASSERT_TRUE(cancelled.ok()) << cancelled.message();
  EXPECT_TRUE(all_gone(escaped, cancelled_at, "the cancel"));
}

TEST_F(FullRunTest, ProcessesThatLeftTheBenchmarksJobEndWithTheRun) {
  const fs::path folder = leave_processes_behind();
  start();
  ASSERT_TRUE(shell->wait_for({"run:done"}, std::chrono::seconds(180)));
  const auto done_at = std::chrono::steady_clock::now();
  const auto escaped = wait_for_escaped(folder);
  ASSERT_EQ(escaped.size(), 3u);
  EXPECT_TRUE(all_gone(escaped, done_at, "the run's end"));
  EXPECT_TRUE(shell->events_named("run:failed").empty());
}

TEST_F(FullRunTest, KillingTheProgramEndsProcessesThatLeftTheBenchmarksJob) {
  const fs::path folder = leave_processes_behind();
  ::setenv("TARN_STANDIN_HANG_AFTER", "1", 1);
  const auto [host, run_folder] = start_run_host();
  ASSERT_GT(host, 0);
  const auto escaped = wait_for_escaped(folder);
  ASSERT_EQ(escaped.size(), 3u);
  const auto killed_at = std::chrono::steady_clock::now();
  ::kill(host, SIGKILL);
  ::waitpid(host, nullptr, 0);
  EXPECT_TRUE(all_gone(escaped, killed_at, "the program was killed"));
}

// The benchmark's keeper, taken from outside mid-run, with one process of
// each way of leaving the job and one that stays in the benchmark's process
// group (answered last): the processes, the benchmark and its keeper.
struct KeeperTarget {
  fs::path folder;
  std::vector<pid_t> escaped;
  pid_t in_group = -1;
  pid_t benchmark = -1;
  pid_t keeper = -1;
};

class KeeperTest : public FullRunTest {
 protected:
  KeeperTarget start_with_processes_left_behind() {
    const fs::path folder = leave_processes_behind();
    const fs::path in_group = folder / "background";
    ::setenv("TARN_STANDIN_LEAVE_BEHIND",
             (testing::escape_each_way_command(folder) + " && " + testing::escape_command("background", in_group)).c_str(),
             1);
    ::setenv("TARN_STANDIN_HANG_AFTER", "1", 1);
    KeeperTarget target;
    target.folder = start();
    target.escaped = wait_for_escaped(folder);
    if (target.escaped.size() != 3u ||
        !testing::wait_until([&] { return !testing::read_text(in_group).empty(); }, std::chrono::seconds(30)))
      return target;
    target.in_group = std::stoi(testing::read_text(in_group));
    target.benchmark = wait_for_benchmark();
    const auto processes = live_processes();
    const auto found = processes.find(target.benchmark);
    if (found == processes.end()) return target;
    target.keeper = found->second.first;
    const auto keeper = processes.find(target.keeper);
    EXPECT_TRUE(keeper != processes.end() && keeper->second.second == "tarn-job-keeper");
    EXPECT_EQ(::getpgid(target.in_group), target.benchmark) << "the process meant to stay in the group left it";
    return target;
  }
};

// Killed: the run fails as for any benchmark ended by a signal, and at that
// moment the program ends the benchmark's process group, so the process that
// stayed in it ends too. The ones that left the group and the session went
// to init with the keeper; nothing is promised about them.
TEST_F(KeeperTest, AKilledKeeperFailsTheRunAndEndsTheBenchmarksGroup) {
  const KeeperTarget target = start_with_processes_left_behind();
  ASSERT_GT(target.keeper, 0);
  const auto killed_at = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(target.keeper, SIGKILL), 0);
  ASSERT_TRUE(shell->wait_for({"run:failed"}, std::chrono::seconds(60)));
  EXPECT_EQ(shell->events_named("run:failed").front().payload.get<std::string>().rfind(
                "The benchmark exited with code 137.", 0),
            0u);
  EXPECT_TRUE(all_gone({target.in_group, target.benchmark}, killed_at, "the keeper was killed"));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(read_run_record(target.folder)->status, RunStatus::Failed);
  for (pid_t pid : target.escaped) ::kill(pid, SIGKILL);
}

// Stopped: a cancel does not wait out the keeper; the program ends
// everything below it (the processes that left the group included), then
// the keeper, and the run is cancelled.
TEST_F(KeeperTest, AStoppedKeeperDoesNotHoldUpTheCancel) {
  const KeeperTarget target = start_with_processes_left_behind();
  ASSERT_GT(target.keeper, 0);
  ASSERT_EQ(::kill(target.keeper, SIGSTOP), 0);
  ASSERT_TRUE(testing::wait_until(
      [&] {
        const std::string stat = testing::read_text("/proc/" + std::to_string(target.keeper) + "/stat");
        const auto close = stat.rfind(')');
        return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'T';
      },
      std::chrono::seconds(30)));
  const auto cancelled_at = std::chrono::steady_clock::now();
  auto cancelled = stop_workers_blocking(*state, RunOutput::Keep);
  ASSERT_TRUE(cancelled.ok()) << cancelled.message();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(5));
  std::vector<pid_t> all = target.escaped;
  all.insert(all.end(), {target.in_group, target.benchmark});
  EXPECT_TRUE(all_gone(all, cancelled_at, "the cancel"));
  EXPECT_EQ(read_run_record(fs::path(cancelled->value()))->status, RunStatus::Cancelled);
}

// Stops (SIGSTOP) the keeper of the measuring benchmark, once it reports
// progress, and waits until it is stopped; answers the benchmark, or -1.
pid_t stop_the_benchmarks_keeper(pid_t benchmark) {
  if (benchmark <= 0) return -1;
  const std::string stat = testing::read_text("/proc/" + std::to_string(benchmark) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  const pid_t keeper = static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
  if (testing::read_text("/proc/" + std::to_string(keeper) + "/comm") != "tarn-job-keeper\n" ||
      ::kill(keeper, SIGSTOP) != 0)
    return -1;
  const bool stopped = testing::wait_until(
      [&] {
        const std::string now = testing::read_text("/proc/" + std::to_string(keeper) + "/stat");
        const auto end = now.rfind(')');
        return end != std::string::npos && now.size() > end + 2 && now[end + 2] == 'T';
      },
      std::chrono::seconds(30));
  return stopped ? benchmark : -1;
}

// A keeper stopped while its benchmark measures does not hold up the run's
// end: the benchmark completes and the run ends with it, completed.
TEST_F(FullRunTest, AStoppedKeeperLetsTheRunComplete) {
  ::setenv("TARN_STANDIN_POINT_MS", "5", 1);
  const fs::path folder = start();
  ASSERT_FALSE(folder.empty());
  const pid_t benchmark = stop_the_benchmarks_keeper(wait_for_benchmark());
  ASSERT_GT(benchmark, 0);
  EXPECT_FALSE(testing::process_gone(benchmark)) << "the benchmark ended before its keeper was stopped";
  ASSERT_TRUE(shell->wait_for({"run:done", "run:failed"}, std::chrono::seconds(60))) << "the run never ended";
  EXPECT_TRUE(shell->events_named("run:failed").empty());
  ASSERT_TRUE(wait_idle());
  auto record = read_run_record(folder);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->status, RunStatus::Completed);
  EXPECT_TRUE(record->completed);
}

// A keeper stopped while its benchmark measures, and the benchmark then
// fails (here: it is ended by SIGTERM): the run fails with its exit code.
TEST_F(FullRunTest, AStoppedKeeperLetsTheRunFail) {
  ::setenv("TARN_STANDIN_HANG_AFTER", "1", 1);
  const fs::path folder = start();
  ASSERT_FALSE(folder.empty());
  const pid_t benchmark = stop_the_benchmarks_keeper(wait_for_benchmark());
  ASSERT_GT(benchmark, 0);
  ASSERT_EQ(::kill(benchmark, SIGTERM), 0);
  ASSERT_TRUE(shell->wait_for({"run:done", "run:failed"}, std::chrono::seconds(60))) << "the run never ended";
  ASSERT_EQ(shell->events_named("run:failed").size(), 1u);
  EXPECT_EQ(shell->events_named("run:failed").front().payload.get<std::string>().rfind(
                "The benchmark exited with code 143.", 0),
            0u);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(read_run_record(folder)->status, RunStatus::Failed);
}

TEST_F(FullRunTest, KilledProcessLeavesAnInterruptedRunAndNoBenchmark) {
  ::setenv("TARN_STANDIN_HANG_AFTER", "1", 1);
  const auto [host, folder] = start_run_host();
  ASSERT_GT(host, 0);

  // The measuring child has written its first point (the option probe has
  // ended by then).
  ASSERT_TRUE(testing::wait_until([&] { return fs::is_directory(folder / "multisequential" / "bw"); },
                                  std::chrono::seconds(30)));
  pid_t benchmark = -1;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        auto children = children_named(host, kBenchmarkProgram);
        if (!children.empty()) benchmark = children.front();
        return benchmark > 0;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(read_run_record(folder)->status, RunStatus::Running);

  ::kill(host, SIGKILL);
  int status = 0;
  ::waitpid(host, &status, 0);
  EXPECT_TRUE(testing::wait_until([&] { return testing::process_gone(benchmark); }, std::chrono::seconds(10)));
  EXPECT_TRUE(testing::live_processes_in_group(benchmark).empty());

  recover_interrupted_runs(root);
  auto record = read_run_record(folder);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->status, RunStatus::Interrupted);
  EXPECT_EQ(record->finished_at, 0);
  EXPECT_EQ(record->completed, std::nullopt);
}

}  // namespace
}  // namespace tarn
