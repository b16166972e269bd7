/*
 * Tests for the window hand-over and the start-up hook, run against the fake shell and window
 * builder of TestApp. The first tests check the splash and main window descriptions built from the
 * program's own shell folder and the no-cache header rewrite. They also check the splash-to-main
 * steps: building main once, showing the splash, the frontend-ready hand-over, the fallback and
 * the step timings. The SetupHook fixture gives each test its own XDG_CONFIG_HOME, so setup_app's
 * data folder, lock file and run records land in a throw-away folder. Tests that need a checkout
 * set TARN_ROOT only around the setup call. A last test checks that run_on_large_stack runs a body
 * needing a 6 MiB stack frame.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app_test_support.h"
#include "main/app_main.h"
#include "main/shell_config.h"
#include "main/windows.h"
#include "metrics/catalogue.h"
#include "state/run_record.h"
#include "state/workspace_leftovers.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using testing::shell_folder_files;
using testing::test_shell_config;
using testing::TestApp;

// Narrows std::count's signed difference_type to int, so EXPECT_EQ against plain literals such as
// 2 compares like types.
int count(const std::vector<std::string>& v, const std::string& what) {
  return static_cast<int>(std::count(v.begin(), v.end(), what));
}

// Waits (generously) until `done` holds.
template <class Done>
bool eventually(Done done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline, so a condition that turned true during the final 5 ms sleep
  // still counts as met.
  return done();
}

// The windows as built from the program's own configuration (shell/).
ShellConfig program_config() {
  // TARN_SHELL_DIR names the shell folder the configuration is read from.
  auto config = read_shell_config(shell_folder_files(TARN_SHELL_DIR));
  EXPECT_TRUE(config.ok()) << config.message();
  // On a read failure the EXPECT has already recorded it; falling back to test_shell_config lets
  // the test go on and report field mismatches instead of dereferencing an error.
  return config.ok() ? std::move(*config) : test_shell_config();
}

TEST(Windows, SplashIsSmallFramelessOnTopAndHidden) {
  TestApp app(program_config());
  // Asserted first so the dereference on the next line never runs on an empty description.
  ASSERT_TRUE(splash_window_description(*app.services->windows));
  WindowDescription s = *splash_window_description(*app.services->windows);
  EXPECT_EQ(s.label, "splash");
  EXPECT_EQ(s.title, "Starting Tarn");
  EXPECT_EQ(s.url, "splash.html?v=1.0.0-beta");
  EXPECT_EQ(s.width, 360);
  EXPECT_EQ(s.height, 220);
  EXPECT_FALSE(s.resizable);
  EXPECT_FALSE(s.decorations);
  EXPECT_TRUE(s.always_on_top);
  EXPECT_TRUE(s.skip_taskbar);
  EXPECT_TRUE(s.center);
  // Built hidden; show_splash_and_open_main later issues the "show:splash" request.
  EXPECT_FALSE(s.visible);
  EXPECT_EQ(s.background, "#F9FAFB");
  EXPECT_EQ(s.theme, "light");
  ASSERT_TRUE(s.on_response);
}

TEST(Windows, MainIsTheConfiguredWindowHiddenAndCentred) {
  TestApp app(program_config());
  ASSERT_TRUE(main_window_description(*app.services->windows));
  WindowDescription m = *main_window_description(*app.services->windows);
  EXPECT_EQ(m.label, "main");
  EXPECT_EQ(m.title, "Tarn Benchmark");
  EXPECT_EQ(m.url, "index.html?v=1.0.0-beta");
  EXPECT_EQ(m.width, 1120);
  EXPECT_EQ(m.height, 760);
  EXPECT_EQ(m.min_width, 760);
  EXPECT_EQ(m.min_height, 540);
  EXPECT_TRUE(m.resizable);
  EXPECT_TRUE(m.decorations);
  EXPECT_FALSE(m.visible);
  EXPECT_TRUE(m.center);
  EXPECT_EQ(m.background, "#F9FAFB");
  EXPECT_EQ(m.theme, "light");
  // Unlike the splash, whose description carries a page-load hook (see the setup test), main gets
  // none.
  EXPECT_FALSE(m.on_page_load);
  ASSERT_TRUE(m.on_response);
}

TEST(Windows, NoCacheHeadersReplaceTheShellsOwn) {
  HttpHeaders h;
  h.set("cache-control", "max-age=3600");
  h.set("EXPIRES", "Thu, 01 Jan 2099 00:00:00 GMT");
  h.set("Content-Type", "text/html");
  add_no_cache_headers(h);
  EXPECT_EQ(h.get("Cache-Control"), "no-store, no-cache, must-revalidate");
  EXPECT_EQ(h.get("Pragma"), "no-cache");
  EXPECT_EQ(h.get("Expires"), "0");
  EXPECT_EQ(h.get("content-type"), "text/html");
  EXPECT_EQ(h.entries().size(), 4u);
}

// Each call shows the splash, hence two "show:splash" requests, but only the first builds main.
TEST(Windows, MainWindowIsBuiltOnceWhicheverTriggerComesFirst) {
  TestApp app;
  app.shell->add_window("splash");
  show_splash_and_open_main(*app.services->windows);  // e.g. the splash page loaded
  show_splash_and_open_main(*app.services->windows);  // the 1.2 s step, later
  auto built = app.builder->built();
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0].label, "main");
  EXPECT_EQ(count(app.shell->window_requests(), "show:splash"), 2);
  EXPECT_EQ(count(app.shell->window_requests(), "show:main"), 0) << "main stays hidden until the page is ready";
}

// The fake builder lists the failed attempt too. So one entry after two calls shows the second
// call did not try again once main_window_attempted is set.
TEST(Windows, AFailedMainWindowIsNotRetried) {
  TestApp app;
  app.builder->fail_builds();
  show_splash_and_open_main(*app.services->windows);
  show_splash_and_open_main(*app.services->windows);
  EXPECT_EQ(app.builder->built().size(), 1u);
  EXPECT_TRUE(app.services->windows->main_window_attempted());
}

// Started is ignored; each Finished runs the step at once. The second Finished shows the splash
// again but does not rebuild main.
TEST(Windows, OnlyAFinishedSplashLoadPostsTheStep) {
  TestApp app;
  app.shell->add_window("splash");
  // The fake shell runs posted steps at once.
  on_splash_page_load(app.services->windows, PageLoadEvent::Started);
  EXPECT_TRUE(app.builder->built().empty());
  on_splash_page_load(app.services->windows, PageLoadEvent::Finished);
  EXPECT_EQ(app.builder->built().size(), 1u);
  on_splash_page_load(app.services->windows, PageLoadEvent::Finished);
  EXPECT_EQ(count(app.shell->window_requests(), "show:splash"), 2);
  EXPECT_EQ(app.builder->built().size(), 1u);
}

TEST(Windows, FrontendReadyTwiceShowsMainAgainAndFindsNoSplash) {
  TestApp app;
  app.shell->add_window("splash");
  show_splash_and_open_main(*app.services->windows);
  // Shows and focuses main, then closes the splash. The repeat call shows and focuses main again
  // and issues no close, since no splash exists.
  show_main_close_splash(*app.services->windows);
  EXPECT_FALSE(app.shell->window_exists("splash"));
  show_main_close_splash(*app.services->windows);
  EXPECT_EQ(app.shell->window_requests(),
            (std::vector<std::string>{"show:splash", "show:main", "focus:main", "close:splash", "show:main",
                                      "focus:main"}));
}

// The fallback closes the splash and shows main only if the splash still exists. Otherwise it does
// nothing, so "show:main" stays at one.
TEST(Windows, FallbackHandsOverOnlyWhileTheSplashStands) {
  TestApp app;
  app.shell->add_window("splash");
  show_splash_and_open_main(*app.services->windows);
  close_splash_fallback(*app.services->windows);
  EXPECT_FALSE(app.shell->window_exists("splash"));
  EXPECT_EQ(count(app.shell->window_requests(), "show:main"), 1);
  close_splash_fallback(*app.services->windows);  // the page was ready in time
  EXPECT_EQ(count(app.shell->window_requests(), "show:main"), 1);
}

TEST(Windows, TheSplashStepWaitsOnePointTwoSecondsAndTheFallbackTwentyFive) {
  TestApp app;
  EXPECT_EQ(app.services->windows->splash_timings().step, std::chrono::milliseconds(1200));
  EXPECT_EQ(app.services->windows->splash_timings().fallback, std::chrono::milliseconds(25000));
}

class SetupHook : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name make the folder unique across test processes and tests; remove_all
    // clears whatever an earlier crashed run left there.
    home_ = fs::temp_directory_path() / ("tarn-setup-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    ::setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
    ::unsetenv("TARN_ROOT");
  }
  void TearDown() override { fs::remove_all(home_); }
  fs::path home_;
};

// Step and fallback are cut to 20 ms and 400 ms so the hand-over happens well inside eventually's
// 20-second limit.
TEST_F(SetupHook, BuildsTheHiddenSplashAndHandsOverByTheTimers) {
  TestApp app;
  app.services->windows->splash_timings().step = std::chrono::milliseconds(20);
  app.services->windows->splash_timings().fallback = std::chrono::milliseconds(400);
  ASSERT_TRUE(setup_app(app.services).ok());

  // With XDG_CONFIG_HOME pointing at home_, the data folder and its lock file are created under
  // it.
  const fs::path folder = home_ / "org.example.tarn-test";
  EXPECT_TRUE(fs::is_regular_file(folder / "tarn-gui.lock"));
  EXPECT_EQ(app.services->workspace.data_folder(), folder);
  ASSERT_TRUE(app.services->runs && app.services->setups);
  // The setups state holds the same run state object that runs exposes, not a separate copy.
  EXPECT_EQ(app.services->setups->state()->run, app.services->runs->state());
  ASSERT_FALSE(app.builder->built().empty());
  EXPECT_EQ(app.builder->built()[0].label, "splash");
  EXPECT_FALSE(app.builder->built()[0].visible);
  EXPECT_TRUE(app.builder->built()[0].on_page_load);

  // 1.2 s step (shortened): splash shown, hidden main built; fallback: hand-over.
  EXPECT_TRUE(eventually([&] { return count(app.shell->window_requests(), "close:splash") == 1; }));
  // By the time the splash is closed both windows are built, splash first. Main has been shown
  // exactly once, by the fallback hand-over.
  auto requests = app.shell->window_requests();
  EXPECT_EQ(requests.front(), "show:splash");
  EXPECT_EQ(app.builder->built().size(), 2u);
  EXPECT_EQ(count(requests, "show:main"), 1);
}

TEST_F(SetupHook, ASecondInstanceIsRefusedUntilTheFirstEnds) {
  // Long delays: the timers of these setups never fire during the test.
  auto quiet_app = [] {
    auto app = std::make_unique<TestApp>();
    // An hour-long step and fallback keep every posted timer from firing while the test runs.
    app->services->windows->splash_timings().step = std::chrono::hours(1);
    app->services->windows->splash_timings().fallback = std::chrono::hours(1);
    return app;
  };
  auto first = quiet_app();
  ASSERT_TRUE(setup_app(first->services).ok());

  auto second = quiet_app();
  // Refused while the first setup still holds its instance lock, and before any window is built.
  auto refused = setup_app(second->services);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "Tarn is already open. Use the existing window.");
  EXPECT_TRUE(second->builder->built().empty()) << "no window for a second instance";

  // The lock, not the file, decides: with the first lock released the file
  // left behind does not block.
  first->services->instance_lock.reset();
  auto third = quiet_app();
  // Succeeds although the lock file still exists, since the earlier lock was released.
  EXPECT_TRUE(setup_app(third->services).ok());
  EXPECT_TRUE(fs::exists(home_ / "org.example.tarn-test" / "tarn-gui.lock"));
}

// A source checkout: CMakeLists.txt, Tarn.cpp and include/.
fs::path make_checkout(const fs::path& root) {
  fs::create_directories(root / "include");
  // The contents are minimal; the three entries are what make_checkout lays down as a checkout.
  std::ofstream(root / "CMakeLists.txt") << "project(x)\n";
  std::ofstream(root / "Tarn.cpp") << "int main(){}\n";
  return root;
}

// Runs the setup hook with `root` as TARN_ROOT and timers that never fire
// during a test.
Status set_up_quietly(TestApp& app, const fs::path& root) {
  ::setenv("TARN_ROOT", root.c_str(), 1);
  app.services->windows->splash_timings().step = std::chrono::hours(1);
  app.services->windows->splash_timings().fallback = std::chrono::hours(1);
  // TARN_ROOT is unset again whatever the result, so no later test in the process sees this root;
  // the status is returned for the caller to assert.
  Status done = setup_app(app.services);
  ::unsetenv("TARN_ROOT");
  return done;
}

TEST_F(SetupHook, RunsLeftRunningInTheCheckoutBecomeInterrupted) {
  const fs::path root = make_checkout(home_ / "Tarn-2.0");
  Manifest running;
  running.mode = RunMode::Quick;
  running.status = RunStatus::Running;
  // A copy of the running record differing only in status, so status alone decides which record
  // setup rewrites.
  Manifest done = running;
  done.status = RunStatus::Completed;
  const fs::path left = root / "measuring_gui_quick_2026-01-01T10-00-00";
  const fs::path finished = root / "measuring_gui_quick_2026-01-01T11-00-00";
  fs::create_directories(left);
  fs::create_directories(finished);
  ASSERT_TRUE(write_run_record(left, running).ok());
  ASSERT_TRUE(write_run_record(finished, done).ok());
  TestApp app;
  ASSERT_TRUE(set_up_quietly(app, root).ok());
  // The record left as Running is rewritten to Interrupted, while the Completed one is untouched.
  EXPECT_EQ(read_run_record(left)->status, RunStatus::Interrupted);
  EXPECT_EQ(read_run_record(finished)->status, RunStatus::Completed);
}

// What killed processes left (an import's folder, a deletion cut short after
// its rename, an atomic writer's temporary) is gone once the start-up's
// background clearing is done; the half-deleted run is never listed.
TEST_F(SetupHook, LeftoversOfKilledProcessesAreCleared) {
  const fs::path root = make_checkout(home_ / "Tarn-2.0");
  // A 24-character lowercase hex name, the shape random_hex_name produces, joined to the import
  // and deletion prefixes.
  const std::string hex = "00112233445566778899aabb";
  const fs::path import = root / (std::string(kImportFolderPrefix) + hex);
  const fs::path deletion = root / (std::string(kDeletingFolderPrefix) + hex);
  const fs::path run = root / "measuring_gui_quick_2026-01-01T10-00-00";
  // Its name resembles an import folder without matching prefix plus hex; it must survive the
  // clearing.
  const fs::path resembling = root / ".tarn-import-x";
  for (const fs::path& folder : {import / "part", deletion, run, resembling}) fs::create_directories(folder);
  Manifest record;
  record.mode = RunMode::Quick;
  record.status = RunStatus::Completed;
  // The deletion folder holds a valid Completed record, so only its name keeps runs_page from
  // counting it.
  ASSERT_TRUE(write_run_record(deletion, record).ok());
  std::ofstream(import / "part" / "data.bin") << "x";
  std::ofstream(run / ".tarn-write-1-0") << "x";
  TestApp app;
  ASSERT_TRUE(set_up_quietly(app, root).ok());
  // Counted before the background clearing is awaited, so the total is 1 even while the deletion
  // folder is still on disk.
  EXPECT_EQ(runs_page(root, {}, std::nullopt)["total"], 1);  // the run, never the deletion
  ASSERT_TRUE(app.services->leftovers_cleared.valid());
  // leftovers_cleared is a future set by setup; waiting up to 30 seconds lets the clearing finish
  // before its results are checked.
  ASSERT_EQ(app.services->leftovers_cleared.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(fs::exists(import));
  EXPECT_FALSE(fs::exists(deletion));
  EXPECT_FALSE(fs::exists(run / ".tarn-write-1-0"));
  // The run folder stays; only the .tarn-write temporary inside it is removed.
  EXPECT_TRUE(fs::exists(run));
  EXPECT_TRUE(fs::exists(resembling));
  EXPECT_EQ(runs_page(root, {}, std::nullopt)["total"], 1);
}

TEST_F(SetupHook, AnUnusableDataFolderFailsTheSetup) {
  // A regular file where the data folder should go makes the folder unusable.
  std::ofstream(home_ / "org.example.tarn-test") << "a file where the folder should be";
  TestApp app;
  auto failed = setup_app(app.services);
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(failed.message().empty());
  // Setup stops before building any window when the data folder fails.
  EXPECT_TRUE(app.builder->built().empty());
}

TEST(AppMain, LargeStackThreadRunsTheBody) {
  // Set only inside the body, so a nonzero probe proves the body ran on the other thread.
  std::size_t probe = 0;
  ASSERT_TRUE(run_on_large_stack([&] {
                volatile char big[6 << 20];  // more than a default 8 MiB guard-less margin would risk
                // Writing the first and last bytes touches both ends of the 6,291,456-byte frame;
                // volatile keeps the writes and the array from being optimised away.
                big[0] = 1;
                big[sizeof(big) - 1] = 2;
                probe = sizeof(big);
              }).ok());
  EXPECT_EQ(probe, 6u << 20);
}

}  // namespace
}  // namespace tarn
