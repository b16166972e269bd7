// A cancel_run sent right after a start_run: whichever of their tasks runs
// first, the start either starts nothing or its run is the one cancelled;
// no benchmark is left measuring and no record says running or completed. A
// cancel leaves alone the starts dispatched after it. A confirmed close
// meeting a start: nothing new begins once it is confirmed.
#include <gtest/gtest.h>

#include <chrono>

#include "app_test_support.h"
#include "pool_support.h"
#include "main/close_guard.h"
#include "main/dispatch.h"
#include "runs/runs_support.h"
#include "state/run_record.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using testing::dispatch;
using testing::PoolBlocker;
using testing::wait;

// Lists its options; any other call waits until it is ended.
const char* kWaitingBenchmark =
    "if [ \"$1\" = --help ]; then echo 'usage: tarn --multiseq --folder=DIR --tier=NAME'; exit 0; fi\n"
    "echo ' 10% | ETA: 9s (0.5 s/pt)'\n"
    "sleep 300 & wait\n";

const Json kStart = {{"mode", "full"}, {"tier", "lite"}, {"livePlot", false}};

class StartThenCancel : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "checkout";
    testing::make_script_checkout(root, kWaitingBenchmark);
    testing::use_workspace(root);
    app.services->runs->timings().settle = std::chrono::milliseconds(0);
  }
  void TearDown() override {
    if (app.run_state().running()) (void)app.services->runs->cancel(RunOutput::Keep);
  }
  std::vector<fs::path> run_folders() const {
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(root))
      if (entry.path().filename().string().rfind("measuring_gui_", 0) == 0) folders.push_back(entry.path());
    return folders;
  }

  testing::TempDir dir;
  fs::path root;
  testing::TestApp app;
};

TEST_F(StartThenCancel, ACancelSentRightAfterAStartEndsTheRunItStartsOrKeepsItFromStarting) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto start = dispatch(app.services, "start_run", kStart);
    auto cancel = dispatch(app.services, "cancel_run", {{"discardOutput", false}});
    auto started = wait(start);
    auto cancelled = wait(cancel);
    ASSERT_TRUE(cancelled.ok()) << cancelled.message();
    if (started.ok()) {
      // The start went first: the cancel found its run and ended it.
      ASSERT_EQ(cancelled.value(), started.value());
      auto record = read_run_record(started.value().get<std::string>());
      ASSERT_TRUE(record.ok()) << record.message();
      EXPECT_EQ(record.value().status, RunStatus::Cancelled);
    } else {
      EXPECT_EQ(started.message(), kStartWithdrawnSentence);
      EXPECT_TRUE(cancelled.value().is_null());
    }
    EXPECT_FALSE(app.run_state().running());
    EXPECT_FALSE(app_is_busy(*app.services));
  }
  for (const auto& folder : run_folders()) {
    auto record = read_run_record(folder);
    ASSERT_TRUE(record.ok()) << folder;
    EXPECT_EQ(record.value().status, RunStatus::Cancelled) << folder;
  }
}

TEST_F(StartThenCancel, AStartStillQueuedIsWithdrawnAndCountsAsWorkUntilThen) {
  PoolBlocker blocker(*app.services->command_pool);
  auto start = dispatch(app.services, "start_run", kStart);
  // The close guard asks while a start is on its way.
  EXPECT_TRUE(app_is_busy(*app.services));

  auto cancelled = app.services->runs->cancel(RunOutput::Keep);
  ASSERT_TRUE(cancelled.ok()) << cancelled.message();
  EXPECT_FALSE(cancelled.value().has_value());
  EXPECT_FALSE(app_is_busy(*app.services));

  blocker.release();
  auto started = wait(start);
  EXPECT_EQ(started.message(), kStartWithdrawnSentence);
  EXPECT_TRUE(run_folders().empty());
  EXPECT_FALSE(app.run_state().running());

  // A start sent after the cancel is not withdrawn by it.
  auto again = dispatch(app.services, "start_run", kStart);
  auto second = wait(again);
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_TRUE(app.run_state().running());
}

TEST_F(StartThenCancel, ACancelAfterTheStartAnsweredDiscardsItsRun) {
  auto start = dispatch(app.services, "start_run", kStart);
  auto started = wait(start);
  ASSERT_TRUE(started.ok()) << started.message();
  auto cancelled = app.services->runs->cancel(RunOutput::Discard);
  ASSERT_TRUE(cancelled.ok()) << cancelled.message();
  EXPECT_EQ(Json(*cancelled.value()), started.value());
  EXPECT_TRUE(run_folders().empty());  // discarded
}

// The cancel notes its place as it is dispatched: a start dispatched after it
// is not withdrawn, also when the cancel's work comes after the start was
// dispatched.
TEST_F(StartThenCancel, ACancelWithdrawsOnlyTheStartsDispatchedBeforeIt) {
  auto& commands = *app.services->command_pool;
  // One command worker free, the blocking pool held: the cancel takes the
  // free worker and waits there for the blocking pool, and a start
  // dispatched then waits in the queue until the cancel has done its work.
  PoolBlocker held_commands(commands, commands.threads() - 1);
  PoolBlocker held_blocking(*app.services->blocking_pool);
  auto cancel = dispatch(app.services, "cancel_run", {{"discardOutput", false}});
  auto start = dispatch(app.services, "start_run", kStart);
  held_blocking.release();
  auto cancelled = wait(cancel);
  ASSERT_TRUE(cancelled.ok()) << cancelled.message();
  EXPECT_TRUE(cancelled.value().is_null());
  auto started = wait(start);
  ASSERT_TRUE(started.ok()) << started.message();
  EXPECT_TRUE(app.run_state().running());
}

TEST_F(StartThenCancel, TheServiceWithdrawsTheStartsBeforeTheMarkOnly) {
  auto& runs = *app.services->runs;
  auto before = runs.announce_start();
  const StartMark mark = runs.start_mark();
  auto after = runs.announce_start();
  auto cancelled = runs.cancel(RunOutput::Keep, mark);
  ASSERT_TRUE(cancelled.ok()) << cancelled.message();
  const RunOptions options{RunMode::Full, RunTier::Lite, false};
  auto withdrawn = runs.start(options, std::nullopt, before.get());
  EXPECT_EQ(withdrawn.message(), kStartWithdrawnSentence);
  auto started = runs.start(options, std::nullopt, after.get());
  ASSERT_TRUE(started.ok()) << started.message();
  EXPECT_EQ(run_folders().size(), 1u);
}

// A start whose work has begun when the close is confirmed (here held in its
// pre-flight call of git) makes its run, and the run is stopped the moment it
// exists: the close goes through and the record says cancelled.
TEST_F(StartThenCancel, ARunWhoseStartWasUnderWayWhenTheCloseWasConfirmedIsStoppedAtOnce) {
  const fs::path bin = dir.path() / "slow-bin";
  fs::create_directories(bin);
  const fs::path called = dir.path() / "git-called", release = dir.path() / "git-release";
  testing::write_script(bin / "git", ": > '" + called.string() + "'\nwhile [ ! -e '" + release.string() +
                                         "' ]; do sleep 0.01; done\necho 0123456789abcdef\n");
  const std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  struct RestorePath {
    std::string path;
    ~RestorePath() { ::setenv("PATH", path.c_str(), 1); }
  } restore{old_path};

  auto start = dispatch(app.services, "start_run", kStart);
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(called); }, std::chrono::seconds(30)));
  auto close = dispatch(app.services, "close_application", Json::object());
  ASSERT_TRUE(testing::wait_until([&] { return app.run_state().closing.load(); }, std::chrono::seconds(30)));
  testing::write_text(release, "");

  auto closed = wait(close);
  ASSERT_TRUE(closed.ok()) << closed.message();
  EXPECT_EQ(app.shell->exit_code(), 0);
  auto started = wait(start);
  ASSERT_TRUE(started.ok()) << started.message();
  auto record = read_run_record(started.value().get<std::string>());
  ASSERT_TRUE(record.ok()) << record.message();
  EXPECT_EQ(record.value().status, RunStatus::Cancelled);
  EXPECT_FALSE(app.run_state().running());
}

// A start still waiting in the queue when the close is confirmed is
// withdrawn at once: when the close then fails and work may begin again, it
// still starts nothing.
TEST_F(StartThenCancel, AStartWaitingWhenTheCloseIsConfirmedIsWithdrawnAlsoWhenTheCloseFails) {
  PoolBlocker blocker(*app.services->command_pool);
  auto start = dispatch(app.services, "start_run", kStart);
  app.setup_state().set_busy(true);  // a setup that does not stop: the close fails
  auto closed = stop_work_for_close(*app.services->runs, *app.services->setups, CloseLimits{std::chrono::milliseconds(50)});
  ASSERT_FALSE(closed.ok());
  EXPECT_FALSE(app.run_state().closing.load());
  EXPECT_FALSE(app.services->runs->busy()) << "the withdrawn start still counts as work";
  app.setup_state().set_busy(false);

  blocker.release();
  auto started = wait(start);
  EXPECT_EQ(started.message(), kWorkActiveSentence);
  EXPECT_TRUE(run_folders().empty());
  EXPECT_FALSE(app.run_state().running());
}

// Once the close is confirmed, a start, an import or an export sent after it
// is refused with the guard's sentence, and nothing of it is done.
TEST_F(StartThenCancel, WorkSentAfterTheConfirmedCloseIsRefused) {
  auto close = dispatch(app.services, "close_application", Json::object());
  auto closed = wait(close);
  ASSERT_TRUE(closed.ok()) << closed.message();
  const Json archive = {{"folder", (root / "measuring_gui_full_x").string()}, {"password", "a long enough password"}};
  for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
           {"start_run", kStart}, {"import_encrypted_run", archive}, {"export_encrypted_run", archive}}) {
    auto sent = dispatch(app.services, name, args);
    auto refused = wait(sent);
    ASSERT_FALSE(refused.ok()) << name;
    EXPECT_EQ(refused.message(), kWorkActiveSentence) << name;
  }
  EXPECT_TRUE(run_folders().empty());
  EXPECT_FALSE(app.run_state().running());
}

}  // namespace
}  // namespace tarn
