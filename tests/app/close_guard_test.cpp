#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <thread>

#include "app_test_support.h"
#include "main/close_guard.h"
#include "main/dispatch.h"
#include "platform/process.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using testing::TestApp;

Result<Json> close_now(TestApp& app) {
  App& a = *app.services;
  return cmd_close_application(CommandArgs("close_application", Json::object()), *a.runs, *a.setups, *a.windows,
                               a.close_limits);
}

TEST(CloseGuard, IdleMainWindowClosesAndTheExitPasses) {
  TestApp app;
  EXPECT_FALSE(guard_main_window_close(*app.services, "main", WindowEventKind::CloseRequested));
  EXPECT_FALSE(guard_exit_request(*app.services, RunEventKind::ExitRequested));
  EXPECT_TRUE(app.shell->events().empty());
}

TEST(CloseGuard, BusyMainWindowStaysOpenAndThePageIsAsked) {
  struct Busy {
    const char* what;
    void (*make)(TestApp&);
  };
  const Busy cases[] = {
      {"run", [](TestApp& a) { a.run_state().set_running(true); }},
      {"setup active", [](TestApp& a) { a.run_state().set_setup_active(true); }},
      {"setup busy", [](TestApp& a) { a.setup_state().set_busy(true); }},
      {"guarded command", [](TestApp& a) { ASSERT_TRUE(a.run_state().workspace_lock.try_lock()); }},
  };
  for (const auto& c : cases) {
    TestApp app;
    c.make(app);
    EXPECT_TRUE(guard_main_window_close(*app.services, "main", WindowEventKind::CloseRequested)) << c.what;
    auto sent = app.shell->events_named("app:close-requested");
    ASSERT_EQ(sent.size(), 1u) << c.what;
    EXPECT_EQ(sent[0].target, "") << "to every window";
    EXPECT_TRUE(sent[0].payload.is_null());

    EXPECT_TRUE(guard_exit_request(*app.services, RunEventKind::ExitRequested)) << c.what;
    sent = app.shell->events_named("app:close-requested");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].target, "main");
  }
}

TEST(CloseGuard, OtherWindowsAndEventsAreIgnored) {
  TestApp app;
  app.run_state().set_running(true);
  EXPECT_FALSE(guard_main_window_close(*app.services, "splash", WindowEventKind::CloseRequested));
  EXPECT_FALSE(guard_main_window_close(*app.services, "main", WindowEventKind::Destroyed));
  EXPECT_FALSE(guard_main_window_close(*app.services, "Main", WindowEventKind::CloseRequested));
  EXPECT_FALSE(guard_exit_request(*app.services, RunEventKind::Other));
  EXPECT_TRUE(app.shell->events().empty());
}

TEST(CloseGuard, ClosingLetsTheExitThroughWhileBusy) {
  TestApp app;
  app.run_state().set_running(true);
  app.run_state().closing.store(true);
  EXPECT_FALSE(guard_exit_request(*app.services, RunEventKind::ExitRequested));
  // The window close is still refused while close_application waits.
  EXPECT_TRUE(guard_main_window_close(*app.services, "main", WindowEventKind::CloseRequested));
}

TEST(CloseApplication, IdleExitsWithCodeZero) {
  TestApp app;
  auto answer = close_now(app);
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_TRUE(answer.value().is_null());
  EXPECT_EQ(app.shell->exit_code(), 0);
  EXPECT_TRUE(app.run_state().closing.load());
  EXPECT_TRUE(app.setup_state().cancel.load());
  EXPECT_TRUE(app.run_state().cancel_requested->load());
  EXPECT_FALSE(app.run_state().discard_output.load());
}

TEST(CloseApplication, WaitsForWorkThatStopsInTime) {
  TestApp app;
  auto& run = app.run_state();
  auto& setup = app.setup_state();
  setup.set_busy(true);
  run.set_running(true);
  std::thread workers([&] {
    // The setup thread sees the cancel flag, the run thread its cancel request.
    while (!setup.cancel.load()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(150ms);
    setup.set_busy(false);
    while (!run.cancel_requested->load()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(150ms);
    run.set_running(false);
  });
  auto answer = close_now(app);
  workers.join();
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(app.shell->exit_code(), 0);
}

TEST(CloseApplication, EndsTheSetupChildThroughItsJob) {
  // A setup thread that ends only when its child does (it never looks at the
  // cancel flag): only terminating the job lets close_application through.
  TestApp app;
  auto& setup = app.setup_state();
  setup.set_busy(true);
  std::promise<bool> started;
  auto child_started = started.get_future();
  std::atomic<int> child_code{-1};
  std::thread setup_thread([&] {
    auto job = create_kill_on_close_job();
    auto child = job ? spawn_child(ChildCommand{"sleep", {"120"}, std::nullopt, {}}, *job,
                                   SpawnOptions{StdStream::Null, StdStream::Null})
                     : Result<Child>(job.error());
    if (child) {
      std::lock_guard lock(setup.setup_job_mutex);
      setup.setup_job = *job;
    }
    started.set_value(child.ok());
    if (child) {
      auto code = child->wait();
      child_code.store(code ? *code : -2);
      std::lock_guard lock(setup.setup_job_mutex);
      setup.setup_job.reset();
    }
    setup.set_busy(false);
  });
  ASSERT_TRUE(child_started.get());

  auto answer = close_now(app);
  {
    // Whatever happened, the child must not outlive the test.
    std::lock_guard lock(setup.setup_job_mutex);
    if (setup.setup_job) (*setup.setup_job)->terminate(1);
  }
  setup_thread.join();
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(child_code.load(), 128 + SIGKILL);
  EXPECT_EQ(app.shell->exit_code(), 0);
}

TEST(CloseApplication, WorkersThatDoNotStopKeepTheApplicationOpen) {
  struct Stuck {
    const char* what;
    void (*make)(TestApp&);
    void (*release)(TestApp&);
  };
  const Stuck cases[] = {
      {"setup", [](TestApp& a) { a.setup_state().set_busy(true); },
       [](TestApp& a) { a.setup_state().set_busy(false); }},
      {"run", [](TestApp& a) { a.run_state().set_running(true); },
       [](TestApp& a) { a.run_state().set_running(false); }},
  };
  for (const auto& c : cases) {
    TestApp app;
    app.services->close_limits = {200ms};
    c.make(app);
    const auto start = std::chrono::steady_clock::now();
    auto answer = close_now(app);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(answer.ok()) << c.what;
    EXPECT_EQ(answer.message(), "The workers are still stopping. Keep Tarn open and try closing again.");
    EXPECT_GE(waited, 200ms) << c.what;
    EXPECT_FALSE(app.shell->exit_code().has_value()) << c.what;
    EXPECT_FALSE(app.run_state().closing.load()) << c.what;
    EXPECT_TRUE(app.setup_state().cancel.load()) << "the cancel stays requested";

    // A later attempt succeeds once the worker has stopped.
    c.release(app);
    auto again = close_now(app);
    EXPECT_TRUE(again.ok()) << c.what;
    EXPECT_EQ(app.shell->exit_code(), 0);
  }
}

// The close's waits share one bound: a setup that ends late leaves the wait
// for the run only what is left of it.
TEST(CloseApplication, AllWaitsShareTheOneBound) {
  TestApp app;
  app.services->close_limits = {1000ms};
  auto& setup = app.setup_state();
  setup.set_busy(true);
  app.run_state().set_running(true);  // a run that does not stop
  std::thread late_setup([&] {
    std::this_thread::sleep_for(900ms);
    setup.set_busy(false);
  });
  const auto start = std::chrono::steady_clock::now();
  auto answer = close_now(app);
  const auto waited = std::chrono::steady_clock::now() - start;
  late_setup.join();
  ASSERT_FALSE(answer.ok());
  EXPECT_GE(waited, 1000ms);
  EXPECT_LT(waited, 1500ms) << "each wait had a bound of its own";
  app.run_state().set_running(false);
}

TEST(CloseApplication, TheDefaultBoundIsEightSeconds) {
  CloseLimits limits;
  EXPECT_EQ(limits.bound, 8000ms);
}

}  // namespace
}  // namespace tarn
