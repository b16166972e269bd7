/*
 * Runs the program from standin_program() with synthetic output over three ratios and three
 * pauses, then checks that the plain folder readers recover the sweep. The run must yield one
 * measurement folder, a theoretical peak taken from its plotter facts, and three curves whose
 * bandwidths match synthetic_bandwidth within 0.01 GB/s. Two reads of the same folder through one
 * LiveCurveCache then show that the second read reports nothing new.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "live/live_curves.h"
#include "measurements/curves.h"
#include "measurements/measurement_folders.h"
#include "metrics/theoretical_peak.h"
#include "support/standin.h"

namespace tarn {
namespace {
namespace fs = std::filesystem;

// The stand-in's synthetic curves (benchmark/README.md).
double synthetic_bandwidth(double ratio, double pause) {
  // Bandwidth rises with the ratio and falls with the pause. For example, ratio 100 and pause 0
  // give 40 × 1 / 1 = 40, while ratio 0 and pause 50 give 40 × 0.55 / 1.25 = 17.6.
  return 40.0 * (0.55 + 0.45 * ratio / 100) / (1 + pause / 200);
}

TEST(StandinSweep, OnePointPerRatioAndPauseThroughTheReaders) {
  const fs::path run = tarn::testing::make_temp_folder("tarn-standin-curves");
  auto result = tarn::testing::run_program(
      tarn::testing::standin_program(),
      {"--multiseq", "--folder=" + run.string(), "--ratio=100,50,0", "--pause=0,3,50", "--repetitions=2"},
      {{"TARN_STANDIN_SYNTHETIC", "1"},
       {"TARN_STANDIN_POINT_MS", "0"},
       {"TARN_STANDIN_MEM_FREQ", "4800"},
       {"TARN_STANDIN_CHANNELS", "2 x 64"}});
  ASSERT_EQ(result.exit_code, 0) << result.err;

  std::vector<fs::path> folders = find_measurement_folders(run);
  sort_measurement_folders(folders);
  ASSERT_EQ(folders, std::vector<fs::path>{run / "multisequential"});
  // The peak follows the memory rule: 4800 × 2 channels × 64 bits / 8 / 1000 = 76.8 GB/s.
  EXPECT_DOUBLE_EQ(theoretical_peak_gbs(read_plotter_map(folders[0])), 76.8);

  auto curves = read_curves(folders[0]);
  ASSERT_TRUE(curves) << curves.message();
  // There is one curve per ratio, listed from ratio 0 up, although the command line gives the
  // ratios 100, 50, 0.
  ASSERT_EQ(curves->size(), 3u);
  const std::int64_t ratios[] = {0, 50, 100};
  const double pauses[] = {50, 3, 0};  // largest pause first
  for (size_t i = 0; i < 3; ++i) {
    const Curve& c = (*curves)[i];
    EXPECT_EQ(c.ratio, ratios[i]);
    // Two repetitions still yield one point per pause, so each curve holds three points.
    ASSERT_EQ(c.points.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_NEAR(c.points[k].bandwidth_gbs, synthetic_bandwidth(c.ratio, pauses[k]), 0.01)
          << "ratio " << c.ratio << " pause " << pauses[k];
      EXPECT_GT(c.points[k].latency_ns, 0);
    }
    // Lighter load: less bandwidth and no more latency.
    EXPECT_LT(c.points[0].bandwidth_gbs, c.points[2].bandwidth_gbs);
    EXPECT_LE(c.points[0].latency_ns, c.points[2].latency_ns);
  }

  // A second read with a warm cache finds nothing new.
  LiveCurveCache cache;
  ASSERT_TRUE(read_live_curves(cache, folders[0]));
  EXPECT_FALSE(read_live_curves(cache, folders[0]));
  fs::remove_all(run);
}

}  // namespace
}  // namespace tarn
