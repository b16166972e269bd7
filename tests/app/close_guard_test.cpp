#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "app_test_support.h"
#include "main/close_guard.h"
#include "main/dispatch.h"
#include "platform/process.h"
#include "pool_support.h"
#include "runs/runs_support.h"
#include "state/workspace_leftovers.h"
#include "support/bounds_clock.h"
#include "support/proc_text.h"
#include "support/tracer.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using testing::TestApp;
namespace fs = std::filesystem;

Result<Json> close_now(TestApp& app) {
  App& a = *app.services;
  return cmd_close_application(CommandArgs("close_application", Json::object()), *a.runs, *a.setups, *a.windows,
                               a.close_limits);
}

// `sleep 300` in a job of its own, as a setup or a run thread starts its
// child.
Result<std::pair<JobHandle, Child>> start_sleeping_child() {
  auto job = TRY(create_kill_on_close_job());
  auto child = TRY(spawn_child(ChildCommand{"sleep", {"300"}, std::nullopt, {}}, job,
                               SpawnOptions{StdStream::Null, StdStream::Null}));
  return std::pair<JobHandle, Child>(std::move(job), std::move(child));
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
    auto child = start_sleeping_child();
    if (child) {
      std::lock_guard lock(setup.setup_job_mutex);
      setup.setup_job = child->first;
    }
    started.set_value(child.ok());
    if (child) {
      auto code = child->second.wait();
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
    std::function<void(TestApp&)> make, release;
  };
  // A setup thread that has marked its work ended but does not end itself:
  // its join fails the close as the work would.
  auto thread_released = std::make_shared<std::promise<void>>();
  std::shared_future<void> thread_gate = thread_released->get_future().share();
  const Stuck cases[] = {
      {"setup", [](TestApp& a) { a.setup_state().set_busy(true); },
       [](TestApp& a) { a.setup_state().set_busy(false); }},
      {"run", [](TestApp& a) { a.run_state().set_running(true); },
       [](TestApp& a) { a.run_state().set_running(false); }},
      {"thread",
       [thread_gate](TestApp& a) {
         a.services->setups->thread().start([thread_gate](std::stop_token) { thread_gate.wait(); });
       },
       [thread_released](TestApp&) { thread_released->set_value(); }},
  };
  for (const auto& c : cases) {
    TestApp app;
    app.services->close_limits = {200ms};
    c.make(app);
    const auto start = std::chrono::steady_clock::now();
    auto answer = close_now(app);
    const auto waited = std::chrono::steady_clock::now() - start;
    if (answer.ok()) {
      ADD_FAILURE() << c.what << ": the close went through";
      c.release(app);
      continue;
    }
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

// The close's waits share one bound: a setup that ends late (the bounds'
// clock is moved on to near the bound's end, instead of waiting for it)
// leaves the wait for the run only what is left of it, where a wait with a
// bound of its own would take the whole 20 s.
TEST(CloseApplication, AllWaitsShareTheOneBound) {
  const testing::BoundsClockBack clock_back;
  TestApp app;
  app.services->close_limits = {20s};
  auto& setup = app.setup_state();
  setup.set_busy(true);
  app.run_state().set_running(true);  // a run that does not stop
  std::thread late_setup([&] {
    while (!app.run_state().closing.load()) std::this_thread::sleep_for(1ms);
    advance_bounds_clock_for_tests(20s - 200ms);
    setup.set_busy(false);
  });
  const auto start = std::chrono::steady_clock::now();
  auto answer = close_now(app);
  const auto waited = std::chrono::steady_clock::now() - start;
  late_setup.join();
  ASSERT_FALSE(answer.ok());
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 10s) << "each wait had a bound of its own";
  app.run_state().set_running(false);
}

// The system's request to end, with a setup thread that does not stop, while
// a close is under way: that close, the request's and the program's end that
// follows share the one bound, instead of a fresh bound for the end after
// the close used up its own. The bounds' clock is moved on to near the
// bound's end once the close has begun, instead of waiting for it.
TEST(CloseApplication, TheSystemsRequestToEndAndTheProgramsEndShareTheOneBound) {
  const testing::BoundsClockBack clock_back;
  TestApp app;
  app.services->close_limits = {20s};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  app.setup_state().set_busy(true);
  app.services->setups->thread().start([released](std::stop_token) { released.wait(); });
  const auto start = std::chrono::steady_clock::now();
  (void)app.services->runs->begin_closing();
  advance_bounds_clock_for_tests(20s - 200ms);
  stop_work_for_termination(*app.services);
  EXPECT_FALSE(app.services->finish_work_within(app.services->close_limits.bound));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 10s) << "the program's end had a bound of its own";
  release.set_value();
  app.setup_state().set_busy(false);
  advance_bounds_clock_for_tests(0ms);
  app.services->close_limits = CloseLimits{};
  EXPECT_TRUE(app.services->finish_work_within(std::chrono::seconds(30)));
}

// A run whose benchmark's keeper a debugger holds, one waiting at its prompt
// (it takes no reports, so only it can let go of the keeper once it is
// killed): a cancel and a confirmed close each end the run well within the
// close's 8 s. The run thread here ends when its benchmark does.
TEST(CloseApplication, AKeeperHeldByADebuggerHoldsUpNeitherACancelNorTheClose) {
  for (const bool close : {false, true}) {
    const char* what = close ? "close_application" : "cancel_run";
    TestApp app;
    auto& run = app.run_state();
    run.set_running(true);
    std::promise<pid_t> started;
    auto benchmark = started.get_future();
    std::thread run_thread([&] {
      auto child = start_sleeping_child();
      if (child) {
        std::lock_guard lock(run.run_job_mutex);
        run.run_job = child->first;
      }
      started.set_value(child ? child->second.pid() : -1);
      if (child) {
        (void)child->second.wait();
        std::lock_guard lock(run.run_job_mutex);
        run.run_job.reset();
      }
      run.set_running(false);
    });
    const pid_t child = benchmark.get();
    ASSERT_GT(child, 0) << what;
    const std::string stat = testing::read_file_text("/proc/" + std::to_string(child) + "/stat").value_or("");
    const auto paren = stat.rfind(')');
    ASSERT_NE(paren, std::string::npos);
    const pid_t keeper = static_cast<pid_t>(std::atoi(stat.c_str() + paren + 4));
    const pid_t tracer = testing::hold_by_a_tracer(keeper, testing::Tracer::TakesNoReports);
    if (tracer < 0) {
      {
        std::lock_guard lock(run.run_job_mutex);
        if (run.run_job) (*run.run_job)->terminate(1);
      }
      run_thread.join();
      GTEST_SKIP() << "tracing is not allowed here";
    }

    Status ended;
    bool released = false;
    const auto took = testing::time_bounded(
        [&] {
          if (close)
            ended = close_now(app).ok() ? Status() : error("the close failed");
          else if (auto cancelled = app.services->runs->cancel(RunOutput::Keep); !cancelled)
            ended = error(cancelled.message());
        },
        std::chrono::seconds(20),
        [&] {
          testing::release_tracer(tracer);
          released = true;
        });
    if (!released) testing::release_tracer(tracer);
    run_thread.join();
    EXPECT_TRUE(ended.ok()) << what << ": " << ended.message();
    EXPECT_LT(took, 8s) << what << ": a wait for the keeper had no bound";
  }
}

// A close confirmed while a run of many files is being deleted stops the
// deletion at its next entry and goes through within its bound. The run is already under its hidden name, so it stays out of the
// list, and the next start removes what is left.
TEST(CloseApplication, StopsADeletionUnderWayWhoseRestTheNextStartRemoves) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "checkout";
  testing::make_script_checkout(root, "exit 0\n");
  testing::use_workspace(root);
  const fs::path run = root / "measuring_gui_full_many-files";
  for (int folder = 0; folder < 100; ++folder) {
    const fs::path raw = run / "raw" / std::to_string(folder);
    fs::create_directories(raw);
    for (int file = 0; file < 1000; ++file) {
      const int fd = ::open((raw / std::to_string(file)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  auto hidden = [&]() -> std::optional<fs::path> {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec))
      if (entry.path().filename().string().rfind(kDeletingFolderPrefix, 0) == 0) return entry.path();
    return std::nullopt;
  };

  TestApp app;
  auto deletion = testing::dispatch(app.services, "delete_run", {{"folder", run.string()}});
  std::optional<fs::path> moved;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!(moved = hidden()) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(moved) << "the deletion never moved the run";

  // Within the close's bound (else it fails), and without the deletion's end:
  // what is left stays under the hidden name.
  auto answer = close_now(app);
  ASSERT_TRUE(answer.ok()) << answer.message();
  auto deleted = testing::wait(deletion);
  EXPECT_TRUE(deleted.ok()) << deleted.message();
  EXPECT_FALSE(fs::exists(run));
  EXPECT_TRUE(fs::exists(*moved)) << "the deletion was not stopped part way";

  clear_workspace_leftovers(find_workspace_leftovers(root));
  EXPECT_FALSE(fs::exists(*moved));
}

TEST(CloseApplication, TheDefaultBoundIsEightSeconds) {
  CloseLimits limits;
  EXPECT_EQ(limits.bound, 8000ms);
}

}  // namespace
}  // namespace tarn
