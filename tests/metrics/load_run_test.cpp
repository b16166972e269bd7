// Loading a run folder and the RunMetrics answer.
#include <gtest/gtest.h>

#include <limits>

#include "metrics/load_run.h"
#include "metrics/run_fixture.h"
#include "metrics/score.h"
#include "support/temp_folder.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using testing::write_file;
using testing::write_measurement;

constexpr const char* kPeakFacts = "MEM_FREQ=4800\nN_CHANNELS=2 x 64\n";  // 76.8 GB/s

// Each test gets a fresh temporary folder as the workspace root, with the run folder directly
// inside it, so a loaded run's directory comes back relative to that root.
class LoadRun : public ::testing::Test {
 protected:
  testing::TempFolder dir{"tarn-load-run"};
  fs::path root = dir.path();
  fs::path run = root / "measuring_gui_full_2025-03-07T09-05-00";
  // Failure is reported through EXPECT_TRUE rather than aborting, and a default LoadedRun is
  // returned so the test's later expectations fail instead of dereferencing an empty result.
  LoadedRun load() {
    auto loaded = load_run(run, root);
    EXPECT_TRUE(loaded) << loaded.message();
    return loaded ? *loaded : LoadedRun{};
  }
};

// With both "multisequential" and "random" present, the run is loaded from "multisequential";
// ratio_peaks is listed from the highest ratio down.
TEST_F(LoadRun, FullRunFigures) {
  // Ratio 100 peaks at 40 (its second point); ratio 50 has two points of 30,
  // the later one (latency 140) wins; ratio 0 peaks at 20 at full load.
  write_measurement(run / "multisequential",
                    {Curve{0, {{10, 95}, {20, 120}}}, Curve{50, {{30, 130}, {30, 140}, {25, 150}}},
                     Curve{100, {{20, 100}, {40, 150}, {35, 200}}}},
                    kPeakFacts + std::string("CPU=test\n"));
  write_measurement(run / "random", {Curve{50, {{99, 1}, {100, 1}}}});
  LoadedRun r = load();
  EXPECT_EQ(r.kernel, "multisequential");
  EXPECT_EQ(r.directory, "measuring_gui_full_2025-03-07T09-05-00/multisequential");
  // Each entry holds the ratio, its peak bandwidth, the latency at that peak, and the bandwidth of
  // the curve's last point (35, 25 and 20 here).
  EXPECT_EQ(r.ratio_peaks, (std::vector<RatioPeak>{{100, 40, 150, 35}, {50, 30, 140, 25}, {0, 20, 120, 20}}));
  EXPECT_EQ(r.ratio_count, 3u);
  EXPECT_EQ(r.peak_bandwidth_gbs, 40);
  EXPECT_EQ(r.peak_bandwidth_ratio, 100);
  EXPECT_EQ(r.peak_sustained_gbs, 30);
  EXPECT_EQ(r.unloaded_latency_ns, 95);  // no "idle": the smallest latency of the curves
  // Derived from kPeakFacts: 4800 × 2 × 64 bits / 8 = 76 800 MB/s, that is 76.8 GB/s.
  EXPECT_EQ(r.theoretical_gbs, 76.8);
  EXPECT_FALSE(r.tarn_score);
  EXPECT_EQ(r.score_unavailable_reason, kNoScoreSentence);
  EXPECT_EQ(r.curves.size(), 3u);
  EXPECT_EQ(r.system.at("CPU"), "test");
}

// Both curves peak at 30 GB/s, so the tie is settled toward ratio 20 rather than 80.
TEST_F(LoadRun, EqualPeaksTakeTheLowerRatio) {
  write_measurement(run / "m", {Curve{20, {{10, 90}, {30, 100}}}, Curve{80, {{30, 110}, {5, 120}}}});
  LoadedRun r = load();
  EXPECT_EQ(r.peak_bandwidth_ratio, 20);
  EXPECT_EQ(r.peak_bandwidth_gbs, 30);
}

// A quick run keeps its loaded measurement under "load" and a separate idle measurement under
// "idle"; the loader reads the curves from the first and the unloaded latency from the second,
// taking the smallest idle latency (92.5 rather than 95).
TEST_F(LoadRun, QuickRunUsesLoadAndIdle) {
  write_measurement(run / "load" / "multisequential", {Curve{100, {{10, 50}, {20, 80}}}}, kPeakFacts);
  write_measurement(run / "idle" / "multisequential", {Curve{100, {{1, 95.0}, {1.5, 92.5}}}});
  write_measurement(run / "multisequential", {Curve{0, {{99, 1}, {100, 2}}}});  // not below "load": ignored
  LoadedRun r = load();
  EXPECT_EQ(r.directory, "measuring_gui_full_2025-03-07T09-05-00/load/multisequential");
  EXPECT_EQ(r.peak_bandwidth_gbs, 20);
  EXPECT_EQ(r.unloaded_latency_ns, 92.5);  // the idle folder's, although the loaded curve has 50
}

// A plain file named "load" does not make the run a quick run, so the loader falls back to the
// kernel folders directly under the run.
TEST_F(LoadRun, LoadThatIsAFileIsIgnored) {
  write_file(run / "load", "not a folder");
  write_measurement(run / "random", {Curve{100, {{10, 50}, {20, 80}}}});
  EXPECT_EQ(load().kernel, "random");
}

// A kernel folder that yields no curves is passed over while another one reads, and only when none
// read is the call a failure.
TEST_F(LoadRun, FailingFoldersAreSkippedOrJoined) {
  write_file(run / "multisequential" / "plotter.txt", "");  // no raw files, no curves file
  write_measurement(run / "random", {Curve{100, {{10, 50}, {20, 80}}}});
  EXPECT_EQ(load().kernel, "random");

  // A curves file with only a header and no bandwidth_mean column makes "random" fail too, so both
  // folders' messages come back joined by "; " in folder order.
  write_file(run / "random" / "processed" / "memory_curves.csv", "rd_percentage,latency_mean\n");
  auto failed = load_run(run, root);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.message(), "No measurements could be read from " + (run / "multisequential").string() +
                                  ": the raw counter files hold no complete bandwidth/latency pair, and there is no "
                                  "processed memory_curves.csv either.; memory_curves.csv has no bandwidth_mean column");

  // An empty "load" folder fails with a message that names that folder, not the run.
  const fs::path empty = root / "measuring_gui_quick_x";
  fs::create_directories(empty / "load");
  auto none = load_run(empty, root);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.message(), "No Tarn measurement data found under " + (empty / "load").string());
}

// The score is read from kScoreFile in the kernel's processed folder; a negative value and a value
// given as a string are both rejected with kNoScoreSentence.
TEST_F(LoadRun, ScoreAndReasons) {
  write_measurement(run / "m", {Curve{100, {{10, 50}, {20, 80}}}}, kPeakFacts);
  write_file(run / "m" / "processed" / kScoreFile, "{\"overall_score\": 47.0588}");
  LoadedRun scored = load();
  EXPECT_EQ(scored.tarn_score, 47.0588);
  EXPECT_FALSE(scored.score_unavailable_reason);

  for (const char* text : {"{\"overall_score\": -1}", "{\"overall_score\": \"47\"}"}) {
    write_file(run / "m" / "processed" / kScoreFile, text);
    LoadedRun r = load();
    EXPECT_FALSE(r.tarn_score) << text;
    EXPECT_EQ(r.score_unavailable_reason, kNoScoreSentence) << text;
  }

  // 0.09 GB/s truncates to 0.0: the peak counts as unknown.
  write_file(run / "m" / "plotter.txt", "NVLINK_BW_GB_S=0.09\n");
  LoadedRun tiny = load();
  EXPECT_EQ(tiny.theoretical_gbs, 0);
  EXPECT_EQ(tiny.score_unavailable_reason, kUnknownPeakSentence);

  // The theoretical peak is cut to one decimal rather than rounded, just as 0.09 above becomes 0.
  write_file(run / "m" / "plotter.txt", "MEM_FREQ=4803.7\nN_CHANNELS=2 x 64\n");  // 76.8592
  EXPECT_EQ(load().theoretical_gbs, 76.8);
}

// When the run is not under the given root, directory holds the full path of the kernel folder
// instead of a relative one.
TEST_F(LoadRun, DirectoryOutsideTheRoot) {
  write_measurement(run / "m", {Curve{100, {{10, 50}, {20, 80}}}});
  auto r = load_run(run, root / "elsewhere");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->directory, (run / "m").string());
}

// The JSON keys appear in a fixed order, and NaN, infinity and an absent score are all written as
// null.
TEST(RunMetricsJson, KeysInOrderAndNonFiniteAsNull) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  LoadedRun r;
  r.directory = "measuring_gui_quick_x/load/multisequential";
  r.kernel = "multisequential";
  r.unloaded_latency_ns = std::numeric_limits<double>::infinity();
  r.peak_bandwidth_gbs = 40;
  r.peak_bandwidth_ratio = -1;
  r.peak_sustained_gbs = 30.5;
  r.ratio_peaks = {{100, 40, nan, 35}};
  r.ratio_count = 1;
  r.theoretical_gbs = 76.8;
  r.score_unavailable_reason = kNoScoreSentence;
  r.curves = {Curve{100, {{12.5, nan}, {40, 150}}}};
  EXPECT_EQ(json_text(run_metrics_json(r)),
            "{\"directory\":\"measuring_gui_quick_x/load/multisequential\",\"kernel\":\"multisequential\","
            "\"unloadedLatencyNs\":null,\"peakBandwidthGbs\":40,\"peakBandwidthRatio\":-1,\"peakSustainedGbs\":30.5,"
            "\"ratioPeaks\":[{\"ratio\":100,\"bandwidthGbs\":40,\"latencyNs\":null,\"fullLoadBandwidthGbs\":35}],"
            "\"ratioCount\":1,\"theoreticalGbs\":76.8,\"tarnScore\":null,\"scoreUnavailableReason\":\"This saved "
            "run has no Tarn Score. Its measurements remain available.\",\"curves\":[{\"ratio\":100,\"points\":"
            "[[12.5,null],[40,150]]}],\"system\":{}}");

  r.tarn_score = 47.0588;
  r.score_unavailable_reason.reset();
  // The system facts come out sorted by key (A before Z) with the embedded quote escaped, and an
  // empty map is written as {}.
  r.system = {{"Z", "1"}, {"A", "x\"y"}};
  const Json j = run_metrics_json(r);
  EXPECT_EQ(j["tarnScore"], 47.0588);
  EXPECT_TRUE(j["scoreUnavailableReason"].is_null());
  EXPECT_EQ(json_text(j["system"]), "{\"A\":\"x\\\"y\",\"Z\":\"1\"}");
}

}  // namespace
}  // namespace tarn
