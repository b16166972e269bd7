// The program's end: once the window's loop is over, the command tasks get the
// close's bound to finish. A task that outlives it (here one left waiting on a
// dialog that never answers) ends the process inside app_main with the loop's
// code; otherwise app_main frees everything and returns that code.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "main/app_main.h"
#include "support/bounds_clock.h"
#include "support/fake_shell.h"
#include "support/temp_folder.h"

namespace tarn {
namespace {

constexpr int kLoopCode = 7;
constexpr int kReturnedMark = 50;  // added when app_main returned

// A shell whose folder picker either answers "cancelled" at once or never
// answers; either way it says when it has been asked.
class DialogShell : public testing::FakeShell {
 public:
  explicit DialogShell(bool answers) : answers_(answers) {}

  std::optional<std::string> pick_folder(const std::string&) override {
    std::unique_lock lock(mutex_);
    asked_ = true;
    changed_.notify_all();
    if (answers_) return std::nullopt;
    changed_.wait(lock, [] { return false; });
    return std::nullopt;
  }

  void wait_until_asked() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return asked_; });
  }

 private:
  const bool answers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool asked_ = false;
};

class NoWindows : public WindowBuilder {
 public:
  Status build_window(const WindowDescription&) override { return {}; }
};

// A loop that starts the backend, hands it one "locate_tarn" call (which
// asks for a folder first) and ends once the folder has been asked for.
class OneCallHost : public ShellHost {
 public:
  OneCallHost(ShellCallbacks callbacks, bool dialog_answers)
      : callbacks_(std::move(callbacks)), shell_(std::make_shared<DialogShell>(dialog_answers)) {}

  ShellHandle handle() override { return shell_; }
  WindowBuilder& window_builder() override { return builder_; }

  int run(std::function<bool(RunEventKind)>) override {
    if (!callbacks_.setup()) return 1;
    if (!callbacks_.command(CommandCall{"locate_tarn", Json::object(), [](Result<Json>) {}})) return 2;
    shell_->wait_until_asked();
    return kLoopCode;
  }

 private:
  ShellCallbacks callbacks_;
  std::shared_ptr<DialogShell> shell_;
  NoWindows builder_;
};

// The least a start needs: an identity for the data folder and the two
// windows.
ShellConfig test_config() {
  ShellConfig config;
  config.identifier = "org.tarn.app-end-test";
  for (const char* label : {"splash", kMainLabel}) {
    WindowDescription window;
    window.label = label;
    window.url = std::string(label) + ".html";
    config.windows.push_back(window);
  }
  return config;
}

// A setup thread that outlives the close's limit keeps the end from going
// through, as a pool's task does (app_main then ends the process, as above,
// rather than returning from main under a live thread); the thread is still
// owned, and once it has ended the end goes through.
TEST(AppEnd, AThreadOutlivingTheCloseLimitKeepsTheEndFromGoingThrough) {
  NoWindows builder;
  App app(std::make_shared<testing::FakeShell>(), &builder, test_config(), 1, 1);
  app.create_state();
  app.close_limits = CloseLimits{std::chrono::milliseconds(20)};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  app.setups->thread().start([released](std::stop_token) { released.wait(); });
  EXPECT_FALSE(app.finish_work_within(std::chrono::milliseconds(20)));
  release.set_value();
  app.close_limits = CloseLimits{};
  EXPECT_TRUE(app.finish_work_within(std::chrono::seconds(30)));
}

// The pools' finish and the threads' ends share the one bound: a command task
// that ends late (the bounds' clock is moved on to near the bound's end,
// instead of waiting for it) leaves the setup and run threads only what is
// left of it, where a join with a bound of its own would take the whole
// 20 s.
TEST(AppEnd, ThePoolsAndTheThreadsShareTheOneBound) {
  const testing::BoundsClockBack clock_back;
  NoWindows builder;
  App app(std::make_shared<testing::FakeShell>(), &builder, test_config(), 1, 1);
  app.create_state();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  RunService& runs = *app.runs;
  app.command_pool->post([&runs] {
    while (!runs.closing()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    advance_bounds_clock_for_tests(std::chrono::seconds(20) - std::chrono::milliseconds(200));
  });
  app.setups->thread().start([released](std::stop_token) { released.wait(); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(app.finish_work_within(std::chrono::seconds(20)));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_LT(waited, std::chrono::seconds(10)) << "each wait had a bound of its own";
  release.set_value();
  advance_bounds_clock_for_tests(std::chrono::milliseconds(0));
  EXPECT_TRUE(app.finish_work_within(std::chrono::seconds(30)));
}

// Runs app_main in this (death test) process and ends it with the code
// app_main returned plus kReturnedMark; an end inside app_main keeps the
// loop's code.
[[noreturn]] void run_app(const fs::path& home, bool dialog_answers) {
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  ::setenv("TARN_ROOT", home.c_str(), 1);
  ShellLauncher launcher;
  launcher.build_context = []() -> Result<ShellConfig> { return test_config(); };
  launcher.build_shell = [dialog_answers](const ShellConfig&,
                                          ShellCallbacks callbacks) -> Result<std::unique_ptr<ShellHost>> {
    return std::unique_ptr<ShellHost>(std::make_unique<OneCallHost>(std::move(callbacks), dialog_answers));
  };
  const int code = app_main(launcher);
  std::exit(code + kReturnedMark);
}

TEST(AppEndDeathTest, ACommandTaskOutlivingTheCloseBoundEndsTheProcessWithTheLoopsCode) {
  testing::TempFolder home("tarn-app-end");
  EXPECT_EXIT(run_app(home.path(), false), ::testing::ExitedWithCode(kLoopCode), "");
}

TEST(AppEndDeathTest, CommandTasksThatEndInTimeLetAppMainReturnTheLoopsCode) {
  testing::TempFolder home("tarn-app-end");
  EXPECT_EXIT(run_app(home.path(), true), ::testing::ExitedWithCode(kLoopCode + kReturnedMark), "");
}

}  // namespace
}  // namespace tarn
