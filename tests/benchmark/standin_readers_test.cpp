// The stand-in's files read through the program's own readers: raw
// measurement files, plotter facts, measurement folders and curves.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "measurements/raw_files.h"
#include "measurements/curves.h"
#include "measurements/measurement_folders.h"
#include "metrics/theoretical_peak.h"
#include "support/standin.h"

namespace fs = std::filesystem;
using tarn::testing::ProgramResult;
using Env = std::map<std::string, std::string>;

namespace {

const Env kSynthetic = {{"TARN_STANDIN_SYNTHETIC", "1"}, {"TARN_STANDIN_POINT_MS", "0"}};

// The synthetic curves' bandwidth (README of the stand-in).
double synthetic_gbs(double ratio, double pause) { return 40.0 * (0.55 + 0.45 * ratio / 100) / (1 + pause / 200); }

class StandinReaders : public ::testing::Test {
 protected:
  ProgramResult tarn(const std::vector<std::string>& args, const Env& env) {
    return tarn::testing::run_program(tarn::testing::standin_program(), args, env, temp_);
  }
  tarn::testing::TempFolder folder_{"standin-test"};
  // temp_ refers to folder_'s path, so it must be declared after folder_ to be set from an already
  // built folder; each test gets a fresh one.
  const fs::path& temp_ = folder_.path();
};

TEST_F(StandinReaders, LiteSweepGivesOnePointPerRatioAndPause) {
  ASSERT_EQ(tarn({"--multiseq", "--folder=" + (temp_ / "run").string(), "--tier=lite"}, kSynthetic).exit_code, 0);
  auto folders = tarn::find_measurement_folders(temp_ / "run");
  ASSERT_EQ(folders.size(), 1u);
  const fs::path folder = folders[0];
  EXPECT_EQ(tarn::pattern_sort_key(folder).pattern_class, 0);
  const tarn::PlotterMap plotter = tarn::read_plotter_map(folder);
  EXPECT_EQ(plotter.at("CACHE_LINE_SIZE"), "64");

  std::set<std::pair<int64_t, int64_t>> points;
  std::set<int64_t> ratios, pauses;
  for (const auto& entry : fs::directory_iterator(folder / "lat")) {
    auto name = tarn::parse_point_name(entry.path().filename().string());
    ASSERT_TRUE(name.has_value()) << entry.path();
    // The bandwidth file is found through the ratio-pause middle part of the latency file's name,
    // so both readings come from the same point.
    auto bandwidth = tarn::parse_counter_file(folder / "bw" / ("bw_" + name->middle + ".txt"), plotter);
    auto latency = tarn::parse_latency_file(tarn::testing::read_whole_file(entry.path()), plotter);
    ASSERT_EQ(bandwidth.size(), 1u) << name->middle;
    ASSERT_EQ(latency.size(), 1u) << name->middle;
    EXPECT_NEAR(bandwidth[0], synthetic_gbs(name->ratio, name->pause), 1e-6) << name->middle;
    EXPECT_GT(latency[0], 89.0);
    points.insert({name->ratio, name->pause});
    ratios.insert(name->ratio);
    pauses.insert(name->pause);
  }
  // 765 = 51 ratios × 15 pauses, so every pair appears exactly once.
  EXPECT_EQ(points.size(), 765u);
  EXPECT_EQ(ratios.size(), 51u);
  EXPECT_EQ(pauses.size(), 15u);

  auto curves = tarn::read_curves(folder);
  ASSERT_TRUE(curves.ok()) << curves.message();
  // One curve per ratio, ordered from ratio 0 to ratio 100, with one point per pause in each.
  ASSERT_EQ(curves->size(), 51u);
  EXPECT_EQ(curves->front().ratio, 0);
  EXPECT_EQ(curves->back().ratio, 100);
  for (const auto& curve : *curves) EXPECT_EQ(curve.points.size(), 15u);
  // Lightest load first: bandwidth rises along a curve.
  const auto& top = curves->back().points;
  EXPECT_LT(top.front().bandwidth_gbs, top.back().bandwidth_gbs);
}

TEST_F(StandinReaders, EveryRepetitionIsOneBandwidthSample) {
  ASSERT_EQ(tarn({"--multiseq", "--folder=" + (temp_ / "load").string(), "--ratio=60", "--pause=7",
                  "--repetitions=3"},
                 kSynthetic)
                .exit_code,
            0);
  const fs::path folder = temp_ / "load/multisequential";
  auto samples = tarn::parse_counter_file(folder / "bw" / tarn::bandwidth_file_name(60, 7),
                                          tarn::read_plotter_map(folder));
  ASSERT_EQ(samples.size(), 3u);
  for (double s : samples) EXPECT_NEAR(s, synthetic_gbs(60, 7), 1e-6);
  auto latency = tarn::parse_latency_file(tarn::testing::read_whole_file(folder / "lat/lat_60_7.txt"), tarn::read_plotter_map(folder));
  EXPECT_EQ(latency.size(), 1u);
}

TEST_F(StandinReaders, TheoreticalPeakOnlyFromSuppliedMemoryFacts) {
  struct Case {
    Env env;
    double peak;
  };
  // The expected peaks equal transfer rate × channels × 8 bytes of a 64-bit bus: 4800 × 2 × 8 = 76
  // 800 and 5600 × 8 × 8 = 358 400, read as 76.8 and 358.4.
  const std::vector<Case> cases = {
      {{}, 0.0},  // transfer rate and channels are not readable here
      {{{"TARN_STANDIN_MEM_FREQ", "4800"}, {"TARN_STANDIN_CHANNELS", "2 x 64"}}, 76.8},
      {{{"TARN_STANDIN_MEM_FREQ", "5600"}, {"TARN_STANDIN_CHANNELS", "8"}, {"TARN_STANDIN_BUS_WIDTH", "64"}}, 358.4},
  };
  int n = 0;
  for (const auto& c : cases) {
    Env env = kSynthetic;
    env.insert(c.env.begin(), c.env.end());
    // Each case writes its own run folder, so one case's plotter facts cannot leak into the next.
    const fs::path run = temp_ / ("run" + std::to_string(n++));
    ASSERT_EQ(tarn({"--multiseq", "--folder=" + run.string(), "--ratio=100", "--pause=0"}, env).exit_code, 0);
    EXPECT_NEAR(tarn::theoretical_peak_gbs(tarn::read_plotter_map(run / "multisequential")), c.peak, 1e-9);
  }
}

// Real measurement with small buffers: the bandwidth file says what the
// "Max BW Achieved:" line says.
TEST_F(StandinReaders, MeasuredBandwidthFileAgreesWithMaxBandwidthLine) {
  // Two threads, 16 MB buffers and 40 ms per point keep the real measurement small.
  const Env small = {{"TARN_STANDIN_THREADS", "2"}, {"TARN_STANDIN_BUFFER_MB", "16"},
                     {"TARN_STANDIN_POINT_MS", "40"}};
  ProgramResult r =
      tarn({"--multiseq", "--folder=" + (temp_ / "load").string(), "--ratio=100", "--pause=0", "--repetitions=1"},
           small);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const fs::path folder = temp_ / "load/multisequential";
  auto samples =
      tarn::parse_counter_file(folder / "bw" / tarn::bandwidth_file_name(100, 0), tarn::read_plotter_map(folder));
  ASSERT_EQ(samples.size(), 1u);
  auto at = r.out.find("Max BW Achieved:");
  ASSERT_NE(at, std::string::npos);
  // 16 skips the label's characters; stod then skips the spaces and stops at the first character
  // that is not part of the number.
  const double reported = std::stod(r.out.substr(at + 16));
  // Allows 0.006 plus a millionth of the value, so a reported 20 tolerates a difference of
  // 0.00602.
  EXPECT_NEAR(samples[0], reported, 0.006 + reported * 1e-6);
  auto latency = tarn::parse_latency_file(tarn::testing::read_whole_file(folder / "lat/lat_100_0.txt"), tarn::read_plotter_map(folder));
  ASSERT_EQ(latency.size(), 1u);
  EXPECT_GT(latency[0], 0.0);
}

}  // namespace
