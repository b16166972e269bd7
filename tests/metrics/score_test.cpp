/*
 * Checks the score code from several sides: compute_score turns each curve's points and a peak
 * into a per-ratio efficiency, excess area and score, then combines the ratios into one overall
 * score. write_score_json puts that result into a fixed JSON text, and Python's reader parses it
 * back. read_score takes the overall score back out of a run's processed folder. All expected
 * numbers are rounded to four decimals, so each EXPECT_EQ compares exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "metrics/score.h"
#include "support/temp_folder.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;
// These feed points that compute_score must drop as unusable.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// An empty `expected` means compute_score must return no result for these points.
struct ScoreCase {
  const char* name;
  std::vector<CurvePoint> points;
  double peak;
  std::optional<RatioScore> expected;  // worked out by hand
};

// Each expected score fits 100 x efficiency / (1 + area_excess); for example, 50 / 1.0625 =
// 47.0588 and 100 / 1.0666667 = 93.75.
TEST(Score, PerRatioTable) {
  const ScoreCase cases[] = {
      // efficiency 20/40; excess 0 and 0.5; area 0.5 x 0.5 x 10 / 40.
      {"two points", {{10, 100}, {20, 150}}, 40, RatioScore{0.5, 0.0625, 47.0588}},
      // latency never rises: no area, score = efficiency x 100.
      {"flat latency", {{5, 80}, {10, 80}, {30, 80}}, 60, RatioScore{0.5, 0, 50}},
      // Sorted to (10,100) (20,110) (30,120); unusable points are dropped,
      // also for the unloaded latency (the 50 ns and 10 ns ones would lower
      // it). area = 0.5 x 0.1 x 10/30 + 0.5 x 0.3 x 10/30 = 0.0666667.
      {"unordered, unusable points ignored",
       {{30, 120}, {10, 100}, {-1, 50}, {kNaN, 10}, {kInf, 10}, {20, 0}, {25, kNaN}, {20, 110}},
       30,
       RatioScore{1, 0.066667, 93.75}},
      // Equal bandwidths keep their measured order: (10,100) (10,200) (20,100)
      // gives area 0.5 x 1 x 10/20 = 0.25 ...
      {"stable sort, low latency first", {{10, 100}, {10, 200}, {20, 100}}, 20, RatioScore{1, 0.25, 80}},
      // ... and (10,200) (10,100) (20,100) gives no area at all.
      {"stable sort, high latency first", {{10, 200}, {10, 100}, {20, 100}}, 20, RatioScore{1, 0, 100}},
      {"single usable point", {{10, 100}, {20, 0}}, 40, std::nullopt},
      {"only zero bandwidth", {{0, 100}, {0, 120}, {5, 0}}, 40, std::nullopt},
      {"latency zero everywhere", {{10, 0}, {20, 0}}, 40, std::nullopt},
  };
  // Each case is a single curve at ratio 50, so the overall score is the mean of one value and
  // equals that ratio's score.
  for (const auto& c : cases) {
    auto score = compute_score({Curve{50, c.points}}, c.peak);
    if (!c.expected) {
      EXPECT_FALSE(score) << c.name;
      continue;
    }
    ASSERT_TRUE(score) << c.name;
    ASSERT_EQ(score->per_ratio.size(), 1u) << c.name;
    EXPECT_EQ(score->per_ratio.at(50), *c.expected) << c.name;
    EXPECT_EQ(score->overall_score, c.expected->score) << c.name;
    // The peak passed in comes back unchanged as the theoretical bandwidth.
    EXPECT_EQ(score->bw_theoretical_gbs, c.peak) << c.name;
  }
}

// Ratio 100 reuses the unordered points at peak 60 instead of 30, so its efficiency and area are
// half of the earlier case: 0.5 and 0.033333, and 50 / 1.033333 = 48.3871.
TEST(Score, GeometricMeanOverRatios) {
  // The unscored ratio 30 does not enter the mean.
  auto score = compute_score({Curve{0, {{5, 80}, {10, 80}, {30, 80}}},
                              Curve{30, {{10, 100}}},
                              Curve{100, {{30, 120}, {10, 100}, {20, 110}}}},
                             60);
  ASSERT_TRUE(score);
  // Ratio 30 has a single point and gets no entry, as in the single-usable-point case.
  EXPECT_EQ(score->per_ratio.size(), 2u);
  EXPECT_EQ(score->per_ratio.at(0).score, 50);  // 30/60 on a flat curve
  EXPECT_EQ(score->per_ratio.at(100), (RatioScore{0.5, 0.033333, 48.3871}));
  // 50 x 48.3871 = 2419.355, sqrt = 49.18694
  EXPECT_EQ(score->overall_score, 49.1869);
  EXPECT_EQ(score->bw_theoretical_gbs, 60);
}

TEST(Score, ScoreRoundingToZeroPullsTheMeanToZero) {
  // The second ratio scores 0.00004, which rounds to 0; the floor 1e-12
  // enters the mean: sqrt(47.0588e-12) = 6.9e-6, which rounds to 0.
  auto score = compute_score({Curve{0, {{0, 100}, {0.000016, 100}}}, Curve{100, {{10, 100}, {20, 150}}}}, 40);
  ASSERT_TRUE(score);
  // 0.000016 / 40 = 4e-7 efficiency; x 100 gives 0.00004, which is 0 at four decimals.
  EXPECT_EQ(score->per_ratio.at(0).score, 0);
  EXPECT_EQ(score->per_ratio.at(100).score, 47.0588);
  EXPECT_EQ(score->overall_score, 0);
}

TEST(Score, PeakIsRoundedToFourDecimals) {
  auto score = compute_score({Curve{50, {{10, 100}, {20, 100}}}}, 76.812345);
  ASSERT_TRUE(score);
  EXPECT_EQ(score->bw_theoretical_gbs, 76.8123);
  // 0.125 and 0.375 are exact binary values, so they are true ties: 2 and 8 are the even
  // neighbours.
  EXPECT_EQ(round_to_decimals(0.125, 2), 0.12);  // exact halves: ties to even
  EXPECT_EQ(round_to_decimals(0.375, 2), 0.38);
  EXPECT_EQ(round_to_decimals(2.5, 0), 2);             // ties to even
  EXPECT_EQ(round_to_decimals(3.5, 0), 4);
}

// Worked: ratio -5 is flat at 10/40, giving 25; ratio 100 is flat at 20/40, giving 50; the overall
// score is the cube root of 25 x 47.0588 x 50 = 58823.5, which is 38.8911.
TEST(Score, FileText) {
  auto score = compute_score({Curve{-5, {{5, 80}, {10, 80}}}, Curve{50, {{10, 100}, {20, 150}}},
                              Curve{100, {{10, 100}, {20, 100}}}},
                             40);
  ASSERT_TRUE(score);
  auto text = write_score_json(*score);
  ASSERT_TRUE(text);
  // Ratios appear in numeric order (-5, 50, 100) rather than text order, and the text ends without
  // a newline.
  EXPECT_EQ(*text,
            "{\n"
            "  \"per_ratio\": {\n"
            "    \"-5\": {\n"
            "      \"efficiency\": 0.25,\n"
            "      \"area_excess\": 0,\n"
            "      \"score\": 25\n"
            "    },\n"
            "    \"50\": {\n"
            "      \"efficiency\": 0.5,\n"
            "      \"area_excess\": 0.0625,\n"
            "      \"score\": 47.0588\n"
            "    },\n"
            "    \"100\": {\n"
            "      \"efficiency\": 0.5,\n"
            "      \"area_excess\": 0,\n"
            "      \"score\": 50\n"
            "    }\n"
            "  },\n"
            "  \"overall_score\": 38.8911,\n"
            "  \"bw_theoretical_gbs\": 40\n"
            "}");
  EXPECT_STREQ(kScoreMethod, "bandwidth-sorted trapezoidal excess area; equal-weight geometric mean");
}

// Creates the parent folders first, so files can go under "processed" inside a fresh temp folder.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Python's own JSON reader sees the numbers and the key order of the file.
TEST(Score, FileReadByPython) {
  // Two ratios, 25 and 47.0588: sqrt(1176.47) = 34.2997 is the overall score the script expects.
  auto score = compute_score({Curve{-5, {{5, 80}, {10, 80}}}, Curve{50, {{10, 100}, {20, 150}}}}, 40);
  testing::TempFolder folder("tarn-score-python");
  const fs::path file = folder / kScoreFile;
  write_file(file, *write_score_json(*score));
  const std::string script =
      "import json,sys\n"
      "d=json.load(open(sys.argv[1],encoding='utf-8'))\n"
      "assert list(d)==['per_ratio','overall_score','bw_theoretical_gbs'],list(d)\n"
      "assert list(d['per_ratio'])==['-5','50']\n"
      "assert list(d['per_ratio']['50'])==['efficiency','area_excess','score']\n"
      "assert d['per_ratio']['50']=={'efficiency':0.5,'area_excess':0.0625,'score':47.0588}\n"
      "assert d['overall_score']==34.2997 and d['bw_theoretical_gbs']==40\n"
      "assert not open(sys.argv[1],'rb').read().endswith(b'\\n')\n";
  write_file(folder / "check.py", script);
  const std::string command = "/usr/bin/python3 " + (folder / "check.py").string() + " " + file.string();
  // The exit status is 0 only when python3 at that path runs and every assert passes.
  EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST(Score, ReadBack) {
  testing::TempFolder folder("tarn-score");
  // read_score is given the run folder and looks in its "processed" subfolder.
  const fs::path file = folder / "processed" / kScoreFile;
  EXPECT_FALSE(read_score(folder.path()));  // no file

  // An accepted score is a finite, non-negative number under "overall_score" in a JSON object.
  // Surrounding whitespace is allowed. Strings, null, an out-of-range 1e400, other keys, arrays,
  // truncated text and empty text all give no score.
  struct ReadCase {
    const char* text;
    std::optional<double> score;
  } cases[] = {
      {"{\"overall_score\": 47.0588}", 47.0588},
      {"{\"per_ratio\": {}, \"overall_score\": 12}", 12},
      {"  {\"overall_score\": -0.0}\n", 0},
      {"{\"overall_score\": -1}", std::nullopt},
      {"{\"overall_score\": \"47\"}", std::nullopt},
      {"{\"overall_score\": null}", std::nullopt},
      {"{\"overall_score\": 1e400}", std::nullopt},
      {"{\"score\": 47}", std::nullopt},
      {"[47]", std::nullopt},
      {"{\"overall_score\": 47", std::nullopt},
      {"", std::nullopt},
  };
  // One file is overwritten for each case, so no earlier text remains.
  for (const auto& c : cases) {
    write_file(file, c.text);
    auto score = read_score(folder.path());
    EXPECT_EQ(score, c.score) << c.text;
    if (score) {
      // -0.0 must come back as plain 0, without its sign bit.
      EXPECT_FALSE(std::signbit(*score)) << c.text;
    }
  }

  // What write_score_json writes reads back.
  auto score = compute_score({Curve{50, {{10, 100}, {20, 150}}}}, 40);
  write_file(file, *write_score_json(*score));
  // A round trip of the "two points" case gives back its score.
  EXPECT_EQ(read_score(folder.path()), 47.0588);

  // A folder under the file's name is no score.
  fs::remove(file);
  // A directory at the file's path must read as no score rather than as an error.
  fs::create_directories(file);
  EXPECT_FALSE(read_score(folder.path()));
}

}  // namespace
}  // namespace tarn
