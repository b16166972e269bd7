#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "live/live_curves.h"
#include "measurements/measurement_fixture.h"
#include "support/fake_shell.h"
#include "support/thread_state.h"

namespace tarn {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempFolder;
using testing::write_file;
using testing::write_point;

Curve curve(std::int64_t ratio, std::vector<CurvePoint> points) { return Curve{ratio, std::move(points)}; }

// Every case runs with a plain cache (each pass examines every file) and with
// the curve watcher's cache (change notification skips quiet passes).
class ReadLiveCurves : public ::testing::TestWithParam<bool> {
 protected:
  LiveCurveCache new_cache() {
    LiveCurveCache cache;
    cache.notify_changes = GetParam();
    return cache;
  }
};

TEST_P(ReadLiveCurves, FirstPassReadsEveryPointAndOrdersPausesDescending) {
  TempFolder tmp;
  const fs::path folder = tmp.path();
  write_file(folder / "plotter.txt", "CPU_FREQ=3\n");
  write_point(folder, 100, 0, 50, 95);
  write_point(folder, 100, 5, 30, 80);
  write_point(folder, 100, 20, 10, 70);
  write_point(folder, 0, 7, 20, 120);
  write_point(folder, -5, 1, 1, 1);

  LiveCurveCache cache = new_cache();
  auto curves = read_live_curves(cache, folder);
  ASSERT_TRUE(curves);
  EXPECT_EQ(*curves, (std::vector<Curve>{curve(-5, {{1, 1}}), curve(0, {{20, 120}}),
                                         curve(100, {{10, 70}, {30, 80}, {50, 95}})}));
  EXPECT_EQ(cache.points.size(), 5u);
  EXPECT_EQ(cache.stamps.size(), 5u);
  EXPECT_EQ(live_curves_payload(*curves),
            Json::parse(R"({"curves":[{"ratio":-5,"points":[[1,1]]},{"ratio":0,"points":[[20,120]]},)"
                        R"({"ratio":100,"points":[[10,70],[30,80],[50,95]]}]})"));
  // Non-finite values are written as null.
  EXPECT_EQ(live_curves_payload({curve(7, {{12.5, std::nan("")}})}),
            Json::parse(R"({"curves":[{"ratio":7,"points":[[12.5,null]]}]})"));

  // Nothing changed: nothing is given; with notification the pass is a
  // quiet one that examines no file.
  EXPECT_FALSE(read_live_curves(cache, folder));
  EXPECT_EQ(cache.last_pass_complete, GetParam());
  EXPECT_EQ(cache.changes.active(), GetParam());
}

TEST_P(ReadLiveCurves, RewrittenLatencyFileSendsAllCurvesAgain) {
  TempFolder tmp;
  const fs::path folder = tmp.path();
  write_point(folder, 50, 10, 12, 90);
  write_point(folder, 100, 0, 40, 100);
  LiveCurveCache cache = new_cache();
  ASSERT_TRUE(read_live_curves(cache, folder));

  write_file(folder / "lat" / "lat_50_10.txt", testing::latency_text(91));
  auto curves = read_live_curves(cache, folder);
  ASSERT_TRUE(curves);
  EXPECT_EQ(*curves, (std::vector<Curve>{curve(50, {{12, 91}}), curve(100, {{40, 100}})}));

  // The same values from a rewritten file change nothing.
  write_file(folder / "lat" / "lat_50_10.txt", "mean_ns: 91.0\n");
  EXPECT_FALSE(read_live_curves(cache, folder));
  write_file(folder / "bw" / "bw_100_0.txt", testing::bandwidth_text(40));
  EXPECT_FALSE(read_live_curves(cache, folder));
}

TEST_P(ReadLiveCurves, LatencyFileWithoutItsPartnerWaitsForIt) {
  TempFolder tmp;
  const fs::path folder = tmp.path();
  write_point(folder, 100, 0, 40, 100);
  write_file(folder / "lat" / "lat_+050_03.txt", testing::latency_text(80));
  write_file(folder / "bw" / "bw_50_3.txt", testing::bandwidth_text(1));  // not its partner
  LiveCurveCache cache = new_cache();
  auto first = read_live_curves(cache, folder);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 1u);
  EXPECT_FALSE(read_live_curves(cache, folder));

  write_file(folder / "bw" / "bw_+050_03.txt", testing::bandwidth_text(25));
  auto second = read_live_curves(cache, folder);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (std::vector<Curve>{curve(50, {{25, 80}}), curve(100, {{40, 100}})}));
}

TEST_P(ReadLiveCurves, IncompleteAndVanishedFilesKeepTheLastValues) {
  TempFolder tmp;
  const fs::path folder = tmp.path();
  write_point(folder, 100, 0, 40, 100);
  LiveCurveCache cache = new_cache();
  ASSERT_TRUE(read_live_curves(cache, folder));

  // Caught half-written: no complete block; the point stays and is read
  // again once complete.
  write_file(folder / "bw" / "bw_100_0.txt", "4e10 dram_byte_rd\n");
  EXPECT_FALSE(read_live_curves(cache, folder));
  EXPECT_EQ(cache.points.at({100, 0}).bandwidth_gbs, 40);
  write_file(folder / "bw" / "bw_100_0.txt", testing::bandwidth_text(41));
  auto curves = read_live_curves(cache, folder);
  ASSERT_TRUE(curves);
  EXPECT_EQ((*curves)[0].points[0].bandwidth_gbs, 41);

  fs::remove(folder / "bw" / "bw_100_0.txt");
  EXPECT_FALSE(read_live_curves(cache, folder));
  EXPECT_EQ(cache.points.count({100, 0}), 1u);

  // Without a "lat" folder nothing is given.
  fs::remove_all(folder / "lat");
  EXPECT_FALSE(read_live_curves(cache, folder));
}

TEST_P(ReadLiveCurves, PlotterChangeAppliesOnlyToPointsReadAfterwards) {
  TempFolder tmp;
  const fs::path folder = tmp.path();
  // Latency from counters: 1e6 accesses, 1e7 ns, one TLB event per 1e3
  // accesses ("r1" is the second raw counter).
  const std::string latency = "3e7 cycles\n1e6 accesses\n0.01 seconds thread cpu time\n0 r0\n1000 r1\n";
  write_file(folder / "plotter.txt", "TLB_NS=10\n");
  write_file(folder / "bw" / "bw_100_0.txt", testing::bandwidth_text(40));
  write_file(folder / "lat" / "lat_100_0.txt", latency);
  LiveCurveCache cache = new_cache();
  auto first = read_live_curves(cache, folder);
  ASSERT_TRUE(first);
  EXPECT_DOUBLE_EQ((*first)[0].points[0].latency_ns, (1e7 - 1000 * 10) / 1e6);

  write_file(folder / "plotter.txt", "TLB_NS=1000\n");
  EXPECT_FALSE(read_live_curves(cache, folder));

  write_file(folder / "lat" / "lat_100_0.txt", latency);
  auto second = read_live_curves(cache, folder);
  ASSERT_TRUE(second);
  EXPECT_DOUBLE_EQ((*second)[0].points[0].latency_ns, (1e7 - 1000 * 1000) / 1e6);
}

TEST_P(ReadLiveCurves, AnotherFolderStartsOver) {
  TempFolder tmp;
  write_point(tmp.path() / "a", 100, 0, 40, 100);
  write_point(tmp.path() / "b", 0, 0, 10, 150);
  LiveCurveCache cache = new_cache();
  ASSERT_TRUE(read_live_curves(cache, tmp.path() / "a"));
  auto other = read_live_curves(cache, tmp.path() / "b");
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, (std::vector<Curve>{curve(0, {{10, 150}})}));
  EXPECT_EQ(cache.points.size(), 1u);
  // The same folder spelled with a trailing separator is the same folder.
  EXPECT_FALSE(read_live_curves(cache, tmp.path() / "b" / ""));
}

TEST_P(ReadLiveCurves, ManyPointsGiveTheSameResultAsFew) {
  // Large folders are examined in parallel; the outcome must not depend on it.
  TempFolder tmp;
  const fs::path folder = tmp.path();
  for (int ratio = 0; ratio <= 100; ratio += 10)
    for (int pause = 0; pause < 60; ++pause) write_point(folder, ratio, pause, 1 + ratio + pause, 100 + pause);
  LiveCurveCache cache = new_cache();
  auto curves = read_live_curves(cache, folder);
  ASSERT_TRUE(curves);
  ASSERT_EQ(curves->size(), 11u);
  for (const Curve& c : *curves) {
    ASSERT_EQ(c.points.size(), 60u);
    EXPECT_EQ(c.points.front(), (CurvePoint{1.0 + c.ratio + 59, 159}));
    EXPECT_EQ(c.points.back(), (CurvePoint{1.0 + c.ratio, 100}));
  }
  EXPECT_FALSE(read_live_curves(cache, folder));
  write_file(folder / "lat" / "lat_70_30.txt", testing::latency_text(1));
  auto again = read_live_curves(cache, folder);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[7].points[29].latency_ns, 1);
}

TEST_P(ReadLiveCurves, ReplacedFilesAndFoldersAreNoticed) {
  TempFolder tmp;
  const fs::path folder = tmp.path() / "m";
  write_point(folder, 100, 0, 40, 100);
  LiveCurveCache cache = new_cache();
  ASSERT_TRUE(read_live_curves(cache, folder));
  EXPECT_FALSE(read_live_curves(cache, folder));

  // Written under another name and renamed into place, as the benchmark does.
  write_file(folder / "lat" / "tmp.txt", testing::latency_text(101));
  fs::rename(folder / "lat" / "tmp.txt", folder / "lat" / "lat_100_0.txt");
  auto renamed = read_live_curves(cache, folder);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed, (std::vector<Curve>{curve(100, {{40, 101}})}));
  EXPECT_FALSE(read_live_curves(cache, folder));

  // The whole "lat" folder swapped for another one.
  write_file(tmp.path() / "other-lat" / "lat_100_0.txt", testing::latency_text(102));
  fs::rename(folder / "lat", tmp.path() / "old-lat");
  fs::rename(tmp.path() / "other-lat", folder / "lat");
  auto swapped = read_live_curves(cache, folder);
  ASSERT_TRUE(swapped);
  EXPECT_EQ(*swapped, (std::vector<Curve>{curve(100, {{40, 102}})}));

  // A new point whose "bw" folder appears only now.
  fs::remove_all(folder / "bw");
  EXPECT_FALSE(read_live_curves(cache, folder));
  write_point(folder, 0, 0, 5, 200);
  auto added = read_live_curves(cache, folder);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->size(), 2u);
}

TEST_P(ReadLiveCurves, FilesReachedThroughLinksAreExaminedEveryPass) {
  TempFolder tmp;
  const fs::path folder = tmp.path() / "m";
  write_point(folder, 100, 0, 40, 100);
  write_file(tmp.path() / "elsewhere" / "lat.txt", testing::latency_text(80));
  fs::remove(folder / "lat" / "lat_100_0.txt");
  fs::create_symlink(tmp.path() / "elsewhere" / "lat.txt", folder / "lat" / "lat_100_0.txt");
  LiveCurveCache cache = new_cache();
  ASSERT_TRUE(read_live_curves(cache, folder));
  EXPECT_FALSE(read_live_curves(cache, folder));
  // A change to the link's target, outside the measurement folder.
  write_file(tmp.path() / "elsewhere" / "lat.txt", testing::latency_text(81));
  auto curves = read_live_curves(cache, folder);
  ASSERT_TRUE(curves);
  EXPECT_EQ(*curves, (std::vector<Curve>{curve(100, {{40, 81}})}));
}

TEST_P(ReadLiveCurves, TwoNamesOfOnePointAreReadInListingOrderOnEveryPass) {
  // lat_5_3.txt and lat_05_3.txt both name ratio 5 at pause 3. Each entry is
  // compared with the stamp stored before it, so the later name replaces the
  // earlier one's values within every pass and the curves are sent again.
  TempFolder tmp;
  const fs::path folder = tmp.path();
  write_file(folder / "bw" / "bw_5_3.txt", testing::bandwidth_text(10));
  write_file(folder / "lat" / "lat_5_3.txt", testing::latency_text(100));
  write_file(folder / "bw" / "bw_05_3.txt", testing::bandwidth_text(20));
  write_file(folder / "lat" / "lat_05_3.txt", testing::latency_text(200));
  std::string last_listed;
  for (const auto& entry : fs::directory_iterator(folder / "lat")) last_listed = entry.path().filename().string();
  const Curve expected = last_listed == "lat_5_3.txt" ? curve(5, {{10, 100}}) : curve(5, {{20, 200}});

  LiveCurveCache cache = new_cache();
  for (int pass = 0; pass < 3; ++pass) {
    auto curves = read_live_curves(cache, folder);
    ASSERT_TRUE(curves) << "pass " << pass;
    EXPECT_EQ(*curves, std::vector<Curve>{expected}) << "pass " << pass;
  }
}

INSTANTIATE_TEST_SUITE_P(ChangeNotification, ReadLiveCurves, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Notified") : std::string("Examined");
                         });

// ---- the watcher ----

constexpr auto kPeriod = 20ms;
constexpr auto kEventLimit = 20s;

// Counts the watcher's passes over the run folder (its on_pass hook), so that
// a test can wait for whole passes rather than sleep through some periods.
class PassCounter {
 public:
  std::function<void()> hook() {
    return [this] {
      {
        std::lock_guard lock(mutex_);
        ++passes_;
      }
      passed_.notify_all();
    };
  }
  int passes() {
    std::lock_guard lock(mutex_);
    return passes_;
  }
  // Waits until `more` passes have ended after the ones counted so far.
  bool wait_for_more(int more) {
    std::unique_lock lock(mutex_);
    const int wanted = passes_ + more;
    return passed_.wait_for(lock, kEventLimit, [&] { return passes_ >= wanted; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable passed_;
  int passes_ = 0;
};

TEST(CurveWatcher, SendsCurvesOfTheFirstFolderAndNothingWhenUnchanged) {
  TempFolder tmp;
  const fs::path run = tmp.path();
  write_file(run / "random" / "plotter.txt", "A=1\n");
  write_point(run / "random", 100, 0, 40, 100);
  write_file(run / "other" / "plotter.txt", "A=1\n");
  write_point(run / "other", 0, 0, 5, 500);

  auto shell = std::make_shared<tarn::testing::FakeShell>();
  CurveWatcher watcher;
  PassCounter counter;
  ASSERT_TRUE(watcher.start(shell, run, kPeriod, counter.hook()));
  EXPECT_FALSE(watcher.start(shell, run, kPeriod));
  auto event = shell->wait_for({"run:curves"}, kEventLimit);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->target, "");
  EXPECT_EQ(event->payload, Json::parse(R"({"curves":[{"ratio":100,"points":[[40,100]]}]})"));

  // Three more whole passes without a change send nothing more.
  ASSERT_TRUE(counter.wait_for_more(3));
  EXPECT_EQ(shell->events_named("run:curves").size(), 1u);

  // A folder that sorts first takes over, and only its points are sent.
  write_point(run / "multisequential", 50, 0, 7, 70);
  write_file(run / "multisequential" / "plotter.txt", "A=1\n");
  const auto until = std::chrono::steady_clock::now() + kEventLimit;
  while (shell->events_named("run:curves").size() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  auto events = shell->events_named("run:curves");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].payload, Json::parse(R"({"curves":[{"ratio":50,"points":[[7,70]]}]})"));

  watcher.stop_and_join();
  EXPECT_FALSE(watcher.running());
  watcher.stop_and_join();  // harmless when already stopped
}

TEST(CurveWatcher, RunFolderWithoutMeasurementFoldersSendsNothing) {
  TempFolder tmp;
  write_point(tmp.path() / "random", 100, 0, 40, 100);  // raw files, but no plotter.txt
  auto shell = std::make_shared<tarn::testing::FakeShell>();
  CurveWatcher watcher;
  // Three whole passes over the folder, then no event may have come.
  PassCounter counter;
  ASSERT_TRUE(watcher.start(shell, tmp.path(), kPeriod, counter.hook()));
  ASSERT_TRUE(counter.wait_for_more(3));
  watcher.stop_and_join();
  EXPECT_TRUE(shell->events().empty());
}

TEST(CurveWatcher, StopsPromptlyInTheMiddleOfALongPeriod) {
  TempFolder tmp;
  auto shell = std::make_shared<tarn::testing::FakeShell>();
  CurveWatcher watcher;
  PassCounter counter;
  // A period longer than the test may run: only the stop can end the wait.
  const std::set<pid_t> before = tarn::testing::thread_ids();
  ASSERT_TRUE(watcher.start(shell, tmp.path(), std::chrono::hours(1), counter.hook()));
  // Stopped once the watcher is blocked in its wait, so that the stop has to
  // wake it.
  const auto watcher_asleep = [&] {
    for (pid_t id : tarn::testing::thread_ids())
      if (!before.count(id) && tarn::testing::thread_asleep(id)) return true;
    return false;
  };
  const auto until = std::chrono::steady_clock::now() + kEventLimit;
  while (!watcher_asleep() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(watcher_asleep());
  watcher.stop_and_join();
  EXPECT_EQ(counter.passes(), 0);
  EXPECT_TRUE(shell->events().empty());

  EXPECT_EQ(live_curve_period(RunMode::Full), 15s);
  EXPECT_EQ(live_curve_period(RunMode::Quick), 250ms);
}

TEST(WatchLiveCurves, FirstPassComesOnePeriodAfterTheStart) {
  TempFolder tmp;
  write_file(tmp.path() / "m" / "plotter.txt", "A=1\n");
  write_point(tmp.path() / "m", 100, 0, 40, 100);
  auto shell = std::make_shared<tarn::testing::FakeShell>();
  std::stop_source stop;
  const auto start = std::chrono::steady_clock::now();
  std::thread body([&] { watch_live_curves(shell, stop.get_token(), tmp.path(), 300ms); });
  auto event = shell->wait_for({"run:curves"}, kEventLimit);
  EXPECT_TRUE(event);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  stop.request_stop();
  body.join();
}

}  // namespace
}  // namespace tarn
