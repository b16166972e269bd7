// Starting runs (folders, records, the guard, git), the run thread's end of
// a run, and cancelling, with scripted benchmarks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <cstdlib>

#include "../support/fake_shell.h"
#include "metrics/figures.h"
#include "runner/run_control.h"
#include "state/run_record.h"
#include "runs_support.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using testing::FakeShell;
using testing::TempDir;

// A benchmark that lists its options, prints progress and succeeds; with
// TARN_TEST_FAIL set it fails, with TARN_TEST_HANG set it waits.
// TARN_TEST_HELP replaces the option listing on standard output,
// TARN_TEST_HELP_ERR adds a listing on standard error; TARN_TEST_HELP_STARTED
// names a file written when the listing has been asked for, and
// TARN_TEST_HELP_GATE a FIFO the listing then waits on for a line, and
// TARN_TEST_HELP_CODE an exit code the listing then ends with at once;
// TARN_TEST_ARGS names a file that receives the arguments;
// TARN_TEST_HELPER names a file that receives the process id of a helper
// that moves to a session of its own and keeps standard output open;
// TARN_TEST_GO names a file the benchmark waits for after its first progress
// line.
const char* kScriptBenchmark =
    "if [ \"$1\" = --help ]; then\n"
    "  if [ -n \"$TARN_TEST_HELP_STARTED\" ]; then echo $$ > \"$TARN_TEST_HELP_STARTED\"; fi\n"
    "  if [ -n \"$TARN_TEST_HELP_GATE\" ]; then read -r _ < \"$TARN_TEST_HELP_GATE\"; fi\n"
    "  if [ -n \"$TARN_TEST_HELP_CODE\" ]; then exit \"$TARN_TEST_HELP_CODE\"; fi\n"
    "  if [ -n \"$TARN_TEST_HELP_ERR\" ]; then echo \"$TARN_TEST_HELP_ERR\" >&2; fi\n"
    "  echo \"${TARN_TEST_HELP-usage: tarn --multiseq --folder=DIR --tier=NAME}\"; exit 0\n"
    "fi\n"
    "if [ -n \"$TARN_TEST_ARGS\" ]; then echo \"$*\" >> \"$TARN_TEST_ARGS\"; fi\n"
    "echo \"args: $*\"\n"
    "if [ -n \"$TARN_TEST_PIDS\" ]; then echo $$ > \"$TARN_TEST_PIDS\"; fi\n"
    "if [ -n \"$TARN_TEST_HELPER\" ]; then setsid sh -c 'echo $$ > \"$TARN_TEST_HELPER\"; exec sleep 300' & fi\n"
    "echo ' 50% | ETA: 1s (0.5 s/pt)'\n"
    "if [ -n \"$TARN_TEST_GO\" ]; then while [ ! -e \"$TARN_TEST_GO\" ]; do sleep 0.05; done; fi\n"
    "if [ -n \"$TARN_TEST_HANG\" ]; then sleep 300 & wait; fi\n"
    "if [ -n \"$TARN_TEST_FAIL\" ]; then echo 'it broke' >&2; exit 3; fi\n"
    "echo '100%'\n";

class RunControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "checkout";
    program = testing::make_script_checkout(root, kScriptBenchmark);
    testing::use_workspace(root);
    clear_test_variables();
  }
  static void clear_test_variables() {
    for (const char* v : {"TARN_TEST_FAIL", "TARN_TEST_HANG", "TARN_TEST_PIDS", "TARN_TEST_HELP", "TARN_TEST_HELP_ERR",
                          "TARN_TEST_HELP_GATE", "TARN_TEST_HELP_CODE", "TARN_TEST_HELP_STARTED", "TARN_TEST_ARGS", "TARN_TEST_HELPER",
                          "TARN_TEST_GO"})
      ::unsetenv(v);
  }
  void TearDown() override {
    // Never leave a run behind for the next test.
    if (state->running()) (void)stop_workers_blocking(*state, RunOutput::Keep);
    clear_test_variables();
  }
  // Starts a run whose benchmark waits; answers its folder and the process
  // group of its benchmark child once that child is running.
  std::pair<Result<std::string>, pid_t> start_hanging_run() {
    fs::path pids = dir.path() / "pids";
    ::setenv("TARN_TEST_HANG", "1", 1);
    ::setenv("TARN_TEST_PIDS", pids.c_str(), 1);
    auto started = begin_run(run_thread, shell, state, workspace, {RunMode::Full, RunTier::Lite, false}, std::nullopt);
    if (!started.ok() ||
        !testing::wait_until([&] { return fs::exists(pids) && fs::file_size(pids) > 0; }, std::chrono::seconds(30)))
      return {started, -1};
    return {started, std::stoi(testing::read_text(pids))};
  }
  void expect_cancel_during_probe(const fs::path& gate, const std::string& stamp);
  bool wait_idle(std::chrono::seconds limit = std::chrono::seconds(60)) {
    return state->wait_until_stopped(limit);
  }

  TempDir dir;
  fs::path root, program;
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<RunState> state = std::make_shared<RunState>();
  std::shared_ptr<Workspace> workspace = std::make_shared<Workspace>();
  // Last, so that the run thread is joined before the rest goes.
  OwnedThread run_thread;
};

TEST_F(RunControlTest, StartWritesTheRunningRecordAndFinishesCompleted) {
  auto started = begin_run(run_thread, shell, state, workspace, {RunMode::Full, RunTier::Lite, false}, "2025-03-07T09-05-00");
  ASSERT_TRUE(started.ok()) << started.message();
  fs::path folder = *started;
  EXPECT_EQ(folder, root / "measuring_gui_full_2025-03-07T09-05-00");
  EXPECT_TRUE(state->running());
  {
    std::lock_guard lock(state->current_run_mutex);
    ASSERT_TRUE(state->current_run);
    EXPECT_EQ(state->current_run->folder, folder);
  }
  ASSERT_TRUE(wait_idle());
  ASSERT_TRUE(shell->wait_for({"run:done"}, std::chrono::seconds(10)));
  auto done = shell->events_named("run:done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(json_text(done[0].payload), "{\"folder\":" + Json(folder.string()).dump() + ",\"mode\":\"full\"}");

  auto record = read_run_record(folder);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->status, RunStatus::Completed);
  EXPECT_EQ(record->completed, true);
  EXPECT_GT(record->finished_at, 0);
  EXPECT_EQ(record->tier, RunTier::Lite);
  EXPECT_EQ(record->benchmark_binary, program.string());
  EXPECT_EQ(record->platform, "linux-x86_64");
  // The scripted benchmark measured nothing: no data, but the folder has a
  // stamp.
  ASSERT_TRUE(record->figures);
  EXPECT_FALSE(record->figures->has_data);
  ASSERT_TRUE(record->data_stamp);
  EXPECT_EQ(*record->data_stamp, *data_stamp(folder));
  std::lock_guard lock(state->current_run_mutex);
  EXPECT_FALSE(state->current_run);
}

// Tries the workspace guard at the moment "run:done" is emitted, as the
// page's load_metrics does in reaction.
class GuardProbingShell : public FakeShell {
 public:
  explicit GuardProbingShell(std::shared_ptr<RunState> state) : state_(std::move(state)) {}
  bool emit(const std::string& event, const Json& payload) override {
    if (event == "run:done") {
      auto guard = lock_workspace(state_);
      guard_at_done = guard.ok() ? "" : guard.message();
      std::lock_guard lock(state_->current_run_mutex);
      current_run_at_done = state_->current_run.has_value();
    }
    return FakeShell::emit(event, payload);
  }
  std::optional<std::string> guard_at_done;  // "" when the guard was granted
  bool current_run_at_done = true;

 private:
  std::shared_ptr<RunState> state_;
};

TEST_F(RunControlTest, DoneComesWhenTheWorkspaceGuardPassesAgain) {
  auto probing = std::make_shared<GuardProbingShell>(state);
  auto started = begin_run(run_thread, probing, state, workspace, {RunMode::Full, RunTier::Lite, false}, std::nullopt);
  ASSERT_TRUE(started.ok()) << started.message();
  ASSERT_TRUE(probing->wait_for({"run:done"}, std::chrono::seconds(60)));
  ASSERT_TRUE(probing->guard_at_done);
  EXPECT_EQ(*probing->guard_at_done, "");
  EXPECT_FALSE(probing->current_run_at_done);
}

TEST_F(RunControlTest, FirstRecordTextIsExact) {
  ::setenv("TARN_TEST_HANG", "1", 1);
  auto started = begin_run(run_thread, shell, state, workspace, {RunMode::Quick, std::nullopt, true}, std::nullopt);
  ASSERT_TRUE(started.ok()) << started.message();
  fs::path folder = *started;
  EXPECT_EQ(folder.parent_path(), root);
  std::string name = folder.filename().string();
  EXPECT_EQ(name.rfind("measuring_gui_quick_", 0), 0u);
  EXPECT_TRUE(has_stamp_form(name.substr(20))) << name;

  std::string text = testing::read_text(folder / "tarn-gui-run.json");
  auto record = read_run_record(folder);
  ASSERT_TRUE(record.ok());
  ASSERT_TRUE(record->started_at);
  const std::string expected = "{\n"
                               "  \"mode\": \"quick\",\n"
                               "  \"tier\": null,\n"
                               "  \"completed\": null,\n"
                               "  \"finishedAt\": 0,\n"
                               "  \"guiVersion\": \"1.0.0-beta\",\n"
                               "  \"status\": \"running\",\n"
                               "  \"startedAt\": " +
                               std::to_string(*record->started_at) +
                               ",\n"
                               "  \"livePlot\": true,\n"
                               "  \"benchmarkBinary\": " +
                               Json(program.string()).dump() +
                               ",\n"
                               "  \"platform\": \"linux-x86_64\",\n"
                               "  \"checkoutRevision\": null,\n"
                               "  \"figures\": null,\n"
                               "  \"dataStamp\": null\n"
                               "}";
  EXPECT_EQ(text, expected);
  EXPECT_NEAR(static_cast<double>(*record->started_at), static_cast<double>(unix_now()), 30);
}

TEST_F(RunControlTest, FolderNameClashesTakeTheFirstFreeSuffix) {
  const std::string base = "measuring_gui_full_2025-03-07T09-05-00";
  fs::create_directory(root / base);
  ::setenv("TARN_TEST_HANG", "1", 1);
  for (const char* expected : {"_1", "_2"}) {
    auto started = begin_run(run_thread, shell, state, workspace, {RunMode::Full, std::nullopt, false}, "2025-03-07T09-05-00");
    ASSERT_TRUE(started.ok()) << started.message();
    EXPECT_EQ(fs::path(*started), root / (base + expected));
    ASSERT_TRUE(stop_workers_blocking(*state, RunOutput::Keep).ok());
  }
  EXPECT_TRUE(fs::is_empty(root / base));
}

TEST_F(RunControlTest, AllSuffixesTakenIsRefused) {
  const std::string base = "measuring_gui_full_2025-03-07T09-05-00";
  fs::create_directory(root / base);
  for (int n = 1; n <= 999; ++n) fs::create_directory(root / (base + "_" + std::to_string(n)));
  auto started = begin_run(run_thread, shell, state, workspace, {RunMode::Full, std::nullopt, false}, "2025-03-07T09-05-00");
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.message(), "Could not reserve a unique results folder.");
  EXPECT_FALSE(state->running());
  EXPECT_FALSE(fs::exists(root / (base + "_1000")));
  // The guard was released.
  EXPECT_TRUE(lock_workspace(state).ok());
}

TEST_F(RunControlTest, RefusalsLeaveNoRunBehind) {
  // Uncompiled checkout: the compiled-state sentence.
  fs::remove(root / "build" / "bin" / kTrafficGenProgram);
  auto partly = begin_run(run_thread, shell, state, workspace, {RunMode::Full, std::nullopt, false}, std::nullopt);
  ASSERT_FALSE(partly.ok());
  EXPECT_EQ(partly.message(), "Tarn is only partly compiled. The benchmark components missing from " +
                                  (root / "build" / "bin").string() + " are: traffic_gen_multiseq.x.");
  testing::write_text(root / "build" / "bin" / kTrafficGenProgram, "");

  // A guarded command in progress.
  {
    auto guard = lock_workspace(state);
    ASSERT_TRUE(guard.ok());
    auto busy = begin_run(run_thread, shell, state, workspace, {RunMode::Full, std::nullopt, false}, std::nullopt);
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.message(), "Another workspace operation is still in progress. Try again when it finishes.");
  }
  EXPECT_FALSE(state->running());
  int folders = 0;
  for (auto& e : fs::directory_iterator(root)) folders += e.path().filename().string().rfind("measuring_gui_", 0) == 0;
  EXPECT_EQ(folders, 0);
}

TEST_F(RunControlTest, StartWhileRunningGetsTheGuardSentence) {
  ::setenv("TARN_TEST_HANG", "1", 1);
  ASSERT_TRUE(begin_run(run_thread, shell, state, workspace, {RunMode::Full, std::nullopt, false}, std::nullopt).ok());
  auto second = begin_run(run_thread, shell, state, workspace, {RunMode::Quick, std::nullopt, false}, std::nullopt);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.message(),
            "Wait for the current benchmark or setup operation to finish before changing the workspace.");
}

TEST_F(RunControlTest, GitRevisionIsRecordedAndMissingGitGivesNull) {
  std::string git = "cd '" + root.string() +
                    "' && git init -q . && git -c user.name=t -c user.email=t@example.invalid commit -q "
                    "--allow-empty -m first && git rev-parse HEAD > ../head";
  ASSERT_EQ(std::system(git.c_str()), 0);
  std::string head = testing::read_text(dir.path() / "head");
  head.erase(head.find_last_not_of("\n") + 1);

  auto started = begin_run(run_thread, shell, state, workspace, {RunMode::Full, RunTier::Lite, false}, std::nullopt);
  ASSERT_TRUE(started.ok()) << started.message();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(read_run_record(*started)->checkout_revision, head);

  // Without git on the search path the run starts all the same.
  std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  fs::create_directory(dir.path() / "empty-bin");
  ::setenv("PATH", (dir.path() / "empty-bin").c_str(), 1);
  auto without_git = begin_run(run_thread, shell, state, workspace, {RunMode::Full, RunTier::Lite, false}, "2025-01-01T00-00-00");
  ASSERT_TRUE(without_git.ok()) << without_git.message();
  EXPECT_NE(testing::read_text(fs::path(*without_git) / "tarn-gui-run.json").find("\"checkoutRevision\": null,"),
            std::string::npos);
  // The environment is changed back only once the run thread no longer
  // starts programs.
  bool idle = wait_idle();
  ::setenv("PATH", saved_path.c_str(), 1);
  ASSERT_TRUE(idle);
  auto record = read_run_record(*without_git);
  EXPECT_EQ(record->checkout_revision, std::nullopt);
  EXPECT_EQ(record->status, RunStatus::Completed);
}

TEST_F(RunControlTest, FailedRunEndsFailedWithoutDone) {
  ::setenv("TARN_TEST_FAIL", "1", 1);
  // With live curves on: the watcher is stopped and the finishing stage skipped.
  auto started = begin_run(run_thread, shell, state, workspace, {RunMode::Full, RunTier::Lite, true}, std::nullopt);
  ASSERT_TRUE(started.ok());
  ASSERT_TRUE(wait_idle());
  auto failed = shell->events_named("run:failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].payload.get<std::string>().rfind("The benchmark exited with code 3.\n\n", 0), 0u);
  auto record = read_run_record(*started);
  EXPECT_EQ(record->status, RunStatus::Failed);
  EXPECT_EQ(record->completed, false);
  ASSERT_TRUE(record->figures);
  EXPECT_FALSE(record->figures->has_data);
  ASSERT_TRUE(state->wait_for_finished_run_threads(1, std::chrono::seconds(30)));
  EXPECT_TRUE(shell->events_named("run:done").empty());
  auto stages = shell->events_named("run:stage");
  ASSERT_EQ(stages.size(), 1u);
  EXPECT_EQ(stages[0].payload["text"], "Measuring bandwidth and latency across every read/write mix");
  for (const auto& p : shell->events_named("run:progress")) EXPECT_LE(p.payload["fraction"].get<double>(), 0.95);
}

// The final record cannot be written, as on a full disk: here no file may
// grow past 64 bytes once the benchmark is running. The run ends with the
// writer's sentence instead of "run:done", and its record still says running.
TEST_F(RunControlTest, UnwritableFinalRecordEndsWithTheWritersSentence) {
  const fs::path go = dir.path() / "go";
  ::setenv("TARN_TEST_GO", go.c_str(), 1);
  auto started = begin_run(run_thread, shell, state, workspace, {RunMode::Full, RunTier::Lite, false}, std::nullopt);
  ASSERT_TRUE(started.ok()) << started.message();
  ASSERT_TRUE(shell->wait_for({"run:progress"}, std::chrono::seconds(30)));

  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  small.rlim_cur = 64;
  auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  testing::write_text(go, "");
  const bool idle = wait_idle();
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, previous_handler);
  ASSERT_TRUE(idle);
  ASSERT_TRUE(state->wait_for_finished_run_threads(1, std::chrono::seconds(30)));

  const fs::path folder = *started;
  auto failed = shell->events_named("run:failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].payload.get<std::string>(),
            "Could not save " + (folder / "tarn-gui-run.json").string() + ": File too large");
  EXPECT_TRUE(shell->events_named("run:done").empty());
  EXPECT_EQ(read_run_record(folder)->status, RunStatus::Running);
  for (const auto& entry : fs::directory_iterator(folder))
    EXPECT_NE(entry.path().filename().string().rfind(".tarn-write-", 0), 0u) << entry.path();
}

TEST_F(RunControlTest, OptionListingDecidesTheChildArguments) {
  struct Case {
    std::optional<std::string> help;
    std::optional<std::string> help_on_stderr;
    std::optional<RunTier> tier;
    std::string arguments;  // after "--folder={folder}"
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, RunTier::Lite, "--multiseq --folder=@ --tier=lite"},
      {std::nullopt, std::nullopt, std::nullopt, "--multiseq --folder=@ --tier=standard"},
      {"[--multiseq] --profile", std::nullopt, RunTier::Detailed, "--folder=@ --tier=detailed --profile"},
      {"--multiseq --profile\n--no-profile", std::nullopt, RunTier::Lite, "--multiseq --folder=@ --tier=lite"},
      {"--profile=on --tier", "--multiseq", RunTier::Lite, "--folder=@ --tier=lite"},
  };
  fs::path log = dir.path() / "args";
  for (const auto& c : cases) {
    clear_test_variables();
    ::setenv("TARN_TEST_ARGS", log.c_str(), 1);
    if (c.help) ::setenv("TARN_TEST_HELP", c.help->c_str(), 1);
    if (c.help_on_stderr) ::setenv("TARN_TEST_HELP_ERR", c.help_on_stderr->c_str(), 1);
    fs::remove(log);
    auto started = begin_run(run_thread, shell, state, workspace, {RunMode::Full, c.tier, false}, std::nullopt);
    ASSERT_TRUE(started.ok()) << started.message();
    ASSERT_TRUE(wait_idle());
    std::string expected = c.arguments;
    expected.replace(expected.find('@'), 1, *started);
    EXPECT_EQ(testing::read_text(log), expected + "\n") << (c.help ? *c.help : "default listing");
  }
}

TEST_F(RunControlTest, CancelDuringTheOptionProbeSendsNoPlan) {
  // The listing comes only once the cancel has been asked for: the probe
  // waits for a line on a FIFO, which is given after the cancel. Whether the
  // probe then lists its options or fails, the run ends cancelled, without a
  // failure of its own.
  for (const char* code : {"", "3"}) {
    SCOPED_TRACE(std::string("probe exit code: ") + (*code ? code : "listing"));
    shell = std::make_shared<FakeShell>();
    state = std::make_shared<RunState>();
    if (*code) ::setenv("TARN_TEST_HELP_CODE", code, 1);
    expect_cancel_during_probe(dir.path() / (std::string("gate") + code),
                               std::string("2025-03-07T09-05-0") + (*code ? "1" : "0"));
    ::unsetenv("TARN_TEST_HELP_CODE");
  }
}

void RunControlTest::expect_cancel_during_probe(const fs::path& gate, const std::string& stamp) {
  const fs::path probing = dir.path() / "probing";
  fs::remove(probing);
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  ::setenv("TARN_TEST_HELP_STARTED", probing.c_str(), 1);
  ::setenv("TARN_TEST_HELP_GATE", gate.c_str(), 1);
  auto started = begin_run(run_thread, shell, state, workspace, {RunMode::Full, RunTier::Lite, false}, stamp);
  ASSERT_TRUE(started.ok());
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(probing) && fs::file_size(probing) > 0; },
                                  std::chrono::seconds(60)));
  std::thread opener([&] {
    testing::wait_until([&] { return state->cancel_requested->load(); }, std::chrono::seconds(60));
    // Opening fails until the probe has the FIFO open for reading.
    int fd = -1;
    testing::wait_until([&] { return (fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
                        std::chrono::seconds(60));
    if (fd >= 0) {
      (void)!::write(fd, "go\n", 3);
      ::close(fd);
    }
  });
  auto cancelled = stop_workers_blocking(*state, RunOutput::Keep);
  opener.join();
  ASSERT_TRUE(cancelled.ok()) << cancelled.message();
  EXPECT_TRUE(shell->events_named("run:plan").empty());
  EXPECT_TRUE(shell->events_named("run:stage").empty());
  EXPECT_TRUE(shell->events_named("run:failed").empty());
  EXPECT_EQ(read_run_record(*started)->status, RunStatus::Cancelled);
}

TEST_F(RunControlTest, CancelKeepingOutputRecordsCancelled) {
  auto [started, leader] = start_hanging_run();
  ASSERT_GT(leader, 0);

  auto cancelled = stop_workers_blocking(*state, RunOutput::Keep);
  ASSERT_TRUE(cancelled.ok()) << cancelled.message();
  EXPECT_EQ(*cancelled, std::optional<std::string>(*started));
  EXPECT_FALSE(state->running());
  EXPECT_TRUE(testing::live_processes_in_group(leader).empty());

  auto record = read_run_record(*started);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->status, RunStatus::Cancelled);
  EXPECT_EQ(record->completed, false);
  EXPECT_TRUE(record->figures);
  EXPECT_TRUE(shell->events_named("run:done").empty());
  EXPECT_TRUE(shell->events_named("run:failed").empty());

  // With nothing running the answer is null at once.
  auto none = stop_workers_blocking(*state, RunOutput::Discard);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

// A benchmark helper that left the job's group and session and keeps the
// output open does not hold the cancel: it is ended with the job, the run
// stops within the limit and its record says cancelled.
TEST_F(RunControlTest, CancelEndsAHelperThatLeftTheSession) {
  const fs::path helper_file = dir.path() / "helper";
  ::setenv("TARN_TEST_HELPER", helper_file.c_str(), 1);
  auto [started, leader] = start_hanging_run();
  ASSERT_GT(leader, 0);
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(helper_file) && fs::file_size(helper_file) > 0; },
                                  std::chrono::seconds(30)));
  const pid_t helper = std::stoi(testing::read_text(helper_file));

  auto cancelled = stop_workers_blocking(*state, RunOutput::Keep);
  ASSERT_TRUE(cancelled.ok()) << cancelled.message();
  EXPECT_FALSE(state->running());
  const std::string stat = testing::read_text("/proc/" + std::to_string(helper) + "/stat");
  EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << "the helper still runs: " << stat;
  if (!stat.empty()) ::kill(helper, SIGKILL);
  auto record = read_run_record(*started);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->status, RunStatus::Cancelled);
}

// The run thread's owner stops it as a cancel that keeps the data: once the
// owner has stopped and joined it, the record is settled, the benchmark's
// group is gone and the thread has done everything.
TEST_F(RunControlTest, TheOwnersStopCancelsKeepingTheDataAndJoins) {
  auto [started, leader] = start_hanging_run();
  ASSERT_GT(leader, 0);
  ASSERT_TRUE(run_thread.stop_and_join(std::chrono::seconds(30)));
  EXPECT_FALSE(state->running());
  EXPECT_TRUE(state->wait_for_finished_run_threads(1, std::chrono::milliseconds(0)));
  EXPECT_TRUE(testing::live_processes_in_group(leader).empty());
  auto record = read_run_record(*started);
  ASSERT_TRUE(record.ok()) << record.message();
  EXPECT_EQ(record->status, RunStatus::Cancelled);
  EXPECT_EQ(record->completed, std::optional<bool>(false));
  EXPECT_TRUE(shell->events_named("run:done").empty());

  // The owner is free for the next run.
  ::unsetenv("TARN_TEST_HANG");
  auto next = begin_run(run_thread, shell, state, workspace, {RunMode::Full, RunTier::Lite, false}, std::nullopt);
  ASSERT_TRUE(next.ok()) << next.message();
  ASSERT_TRUE(state->wait_for_finished_run_threads(2, std::chrono::seconds(60)));
  EXPECT_EQ(read_run_record(*next)->status, RunStatus::Completed);
}

// A cancel that discards the data stays one when the owner's stop comes
// while the run is still stopping.
TEST_F(RunControlTest, TheOwnersStopLeavesADiscardingCancelAlone) {
  auto [started, leader] = start_hanging_run();
  ASSERT_GT(leader, 0);
  (void)request_run_cancel(*state, RunOutput::Discard);
  ASSERT_TRUE(run_thread.stop_and_join(std::chrono::seconds(30)));
  EXPECT_FALSE(fs::exists(*started));
}

TEST_F(RunControlTest, CancelDiscardingOutputDeletesTheFolder) {
  auto [started, leader] = start_hanging_run();
  ASSERT_GT(leader, 0);

  auto cancelled = stop_workers_blocking(*state, RunOutput::Discard);
  ASSERT_TRUE(cancelled.ok()) << cancelled.message();
  EXPECT_EQ(*cancelled, std::optional<std::string>(*started));
  EXPECT_FALSE(fs::exists(*started));
  EXPECT_TRUE(testing::live_processes_in_group(leader).empty());
  {
    std::lock_guard lock(state->stopped_run_mutex);
    EXPECT_FALSE(state->stopped_run);
  }
  ASSERT_TRUE(state->wait_for_finished_run_threads(1, std::chrono::seconds(30)));
  EXPECT_TRUE(shell->events_named("run:done").empty());
  EXPECT_TRUE(shell->events_named("run:cleanup-failed").empty());
}

// Between a discarding cancel and the deletion of the run folder, the run
// stays locked: another program's recovery, which takes a run whose lock is
// free for an interrupted one, leaves its record alone. Every opening of the
// run folder by this process (the run thread on its way to the deletion)
// waits until such a recovery has looked at the run; the system asks this
// test before each opening goes through (a permission event).
TEST_F(RunControlTest, TheDiscardKeepsTheRunLockedUntilItIsDeleted) {
  auto [started, leader] = start_hanging_run();
  ASSERT_GT(leader, 0);
  const int watch = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_REPORT_TID, O_RDONLY | O_LARGEFILE);
  if (watch < 0) GTEST_SKIP() << "no permission events here (they need root): " << std::strerror(errno);
  const FileDescriptor closing(watch);
  ASSERT_EQ(::fanotify_mark(watch, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ONDIR, AT_FDCWD, started->c_str()), 0)
      << std::strerror(errno);
  auto answer = [&](int fd) {
    const fanotify_response allow{fd, FAN_ALLOW};
    (void)!::write(watch, &allow, sizeof allow);
    ::close(fd);
  };
  // The next permission event, or none once the run has ended.
  auto next_event = [&]() -> std::optional<fanotify_event_metadata> {
    while (state->running()) {
      pollfd asked{watch, POLLIN, 0};
      if (::poll(&asked, 1, 100) != 1) continue;
      fanotify_event_metadata event{};
      if (::read(watch, &event, sizeof event) == static_cast<ssize_t>(sizeof event)) return event;
    }
    return std::nullopt;
  };
  auto this_process = [](pid_t thread) { return fs::exists("/proc/self/task/" + std::to_string(thread)); };

  (void)request_run_cancel(*state, RunOutput::Discard);
  int looked = 0;
  while (auto event = next_event()) {
    if (!this_process(event->pid)) {
      answer(event->fd);
      continue;
    }
    // The run thread waits; a recovery runs meanwhile, its own openings let
    // through.
    std::atomic<pid_t> recovering{0};
    std::atomic<bool> recovered{false};
    std::thread recovery([&] {
      recovering = static_cast<pid_t>(::gettid());
      recover_interrupted_runs(root);
      recovered = true;
    });
    while (!recovered) {
      pollfd asked{watch, POLLIN, 0};
      if (::poll(&asked, 1, 100) != 1) continue;
      fanotify_event_metadata other{};
      if (::read(watch, &other, sizeof other) != static_cast<ssize_t>(sizeof other)) continue;
      answer(other.fd);
    }
    recovery.join();
    ++looked;
    auto record = read_run_record(*started);
    EXPECT_TRUE(!record.ok() || record->status == RunStatus::Running) << "the recovery took the discarded run";
    answer(event->fd);
  }
  EXPECT_GE(looked, 1) << "the run thread never opened the run folder";
  ASSERT_TRUE(wait_idle());
  EXPECT_FALSE(fs::exists(*started));
  EXPECT_TRUE(shell->events_named("run:cleanup-failed").empty());
}

TEST_F(RunControlTest, DiscardedFolderThatCannotBeDeletedIsReported) {
  auto [started, leader] = start_hanging_run();
  ASSERT_GT(leader, 0);
  fs::path locked = fs::path(*started) / "locked";
  testing::write_text(locked, "x");
  // An immutable file cannot be removed, not even by root.
  std::string lock_it = "chattr +i '" + locked.string() + "' 2>/dev/null";
  if (std::system(lock_it.c_str()) != 0) GTEST_SKIP() << "chattr is not available here";

  auto cancelled = stop_workers_blocking(*state, RunOutput::Discard);
  std::string unlock = "chattr -i '" + locked.string() + "'";
  EXPECT_EQ(std::system(unlock.c_str()), 0);
  ASSERT_TRUE(cancelled.ok()) << cancelled.message();
  auto failed = shell->events_named("run:cleanup-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].payload.get<std::string>(),
            "The incomplete data in " + *started + " could not be deleted: locked: Operation not permitted");
  // What is left of the folder carries no final record.
  auto record = read_run_record(*started);
  EXPECT_TRUE(!record.ok() || record->status == RunStatus::Running);
  EXPECT_TRUE(shell->events_named("run:done").empty());
}

TEST(StopWorkersBlocking, GivesUpAfterTheCancelWait) {
  // The program waits eight seconds; the test gives a shorter wait.
  EXPECT_EQ(RunTimings{}.cancel_wait, std::chrono::seconds(8));
  auto state = std::make_shared<RunState>();
  state->set_running(true);
  const auto limit = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  auto answer = stop_workers_blocking(*state, RunOutput::Keep, limit);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.message(), "The benchmark workers did not stop within eight seconds.");
  EXPECT_GE(took, limit);
  // The wait given, not the program's eight seconds.
  EXPECT_LT(took, RunTimings{}.cancel_wait / 2);
  EXPECT_TRUE(state->cancel_requested->load());
}

TEST(StopWorkersBlocking, AnswersAsSoonAsTheRunStops) {
  auto state = std::make_shared<RunState>();
  state->set_running(true);
  std::thread run([&] {
    state->wait_for_cancel(std::chrono::seconds(30));
    state->set_running(false);
  });
  auto answer = stop_workers_blocking(*state, RunOutput::Keep, std::chrono::seconds(30));
  run.join();
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_FALSE(answer->has_value()) << "no run was current";
}

TEST(ForgetRunFolder, ComparesComponents) {
  std::mutex m;
  std::optional<RunRef> slot = RunRef{"/a/b/measuring_gui_full_x", RunMode::Full};
  forget_run_folder(m, slot, "/a/b/measuring_gui_full_x_1");
  EXPECT_TRUE(slot);
  forget_run_folder(m, slot, "/a/b/measuring_gui_full_x");
  EXPECT_FALSE(slot);
}

}  // namespace
}  // namespace tarn
