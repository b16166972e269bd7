// A cancel_run sent right after a start_run: whichever of their tasks runs
// first, the start either starts nothing or its run is the one cancelled;
// no benchmark is left measuring and no record says running or completed.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "app_test_support.h"
#include "main/close_guard.h"
#include "main/dispatch.h"
#include "runs/runs_support.h"
#include "state/run_record.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;

// Lists its options; any other call waits until it is ended.
const char* kWaitingBenchmark =
    "if [ \"$1\" = --help ]; then echo 'usage: tarn --multiseq --folder=DIR --tier=NAME'; exit 0; fi\n"
    "echo ' 10% | ETA: 9s (0.5 s/pt)'\n"
    "sleep 300 & wait\n";

using Answer = std::future<Result<Json>>;

Answer dispatch(const AppPtr& app, const std::string& name, Json args) {
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto answer = promise->get_future();
  EXPECT_TRUE(dispatch_command(app, {name, std::move(args), [promise](Result<Json> r) { promise->set_value(std::move(r)); }}));
  return answer;
}

Result<Json> wait(Answer& answer) {
  if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return error("<no answer>");
  return answer.get();
}

const Json kStart = {{"mode", "full"}, {"tier", "lite"}, {"livePlot", false}};

// Holds every worker of a pool until released, so that what is posted
// after it waits in the queue.
class PoolBlocker {
 public:
  PoolBlocker(TaskPool& pool, int workers) {
    for (int i = 0; i < workers; ++i)
      pool.post([this] {
        std::unique_lock lock(mutex_);
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
      });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_ == workers; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  ~PoolBlocker() { release(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  bool released_ = false;
};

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
  PoolBlocker blocker(*app.services->command_pool, 4);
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

}  // namespace
}  // namespace tarn
