/*
 * Checks how measurement curves are assembled from a folder. read_curves builds curves from raw
 * bandwidth/latency counter files and falls back to the processed memory_curves.csv only when no
 * complete raw pair exists. parse_processed_curves is driven directly with CSV text to pin down
 * column choice, row filtering and point order. Expected results are whole vectors of Curve, each
 * a ratio with its bandwidth-latency points, so both the curve order (ascending ratio) and the
 * point order are part of every check. Failures are checked by their exact message text.
 */
#include <gtest/gtest.h>

#include "measurements/measurement_fixture.h"
#include "measurements/curves.h"

namespace tarn {
namespace {
namespace fs = std::filesystem;
using testing::fixture_path;
using testing::TempFolder;
using testing::write_file;

// Converts a braced list into the point vector a Curve holds, so expected curves can be written
// inline.
std::vector<CurvePoint> pts(std::initializer_list<CurvePoint> p) { return p; }

TEST(ReadCurves, RawFilesWinOverTheProcessedFile) {
  // The fixture folder holds raw files and a processed file. The expected curves carry the raw
  // values, so the processed file is ignored whenever a raw pair exists.
  auto curves = read_curves(fixture_path("measurement"));
  ASSERT_TRUE(curves) << curves.message();
  EXPECT_EQ(*curves, (std::vector<Curve>{{0, pts({{30, 120}})}, {100, pts({{10, 70}, {40, 90}})}}));
}

TEST(ReadCurves, FallsBackToTheProcessedFile) {
  TempFolder tmp;
  write_file(tmp.path() / "plotter.txt", "A=1\n");
  write_file(tmp.path() / "lat" / "lat_100_0.txt", "mean_ns: 90\n");  // no bandwidth partner
  // The expected curves show the rules for rows. Ratios are rounded to the nearest integer: 99.6,
  // 100.4 and 100.49 become 100, 50.5 becomes 51, 1e1 becomes 10 and -0.4 becomes 0. Rows whose
  // ratio rounds outside 0..100 (-1, -0.5, 100.5) are dropped, as are zero bandwidth, infinite
  // latency and a short row. Points are ordered by pause from highest to lowest, with unreadable
  // pauses (nan, -nan, empty, " 1") ahead of all numbers.
  write_file(tmp.path() / "processed" / "memory_curves.csv",
             "rd_percentage,pause,bandwidth_mean,latency_mean\r\n"
             "50,0,30,90\r\n50,10,10,70\r\n50,5,20,80\r\n"
             "100.0,0,40,100\r\n99.6,20,10,60\r\n100.4,nan,1,1\r\n"
             "-1,0,1,1\r\n100.5,0,1,1\r\n0,0,0,100\r\n0,0,5,inf\r\n0, 1,5,50\r\n0,1,5\r\n"
             "50.5,,7,7\r\n1e1,-nan,3,3\r\n-0.4,3,9,9\r\n-0.5,0,2,2\r\n100.49,1,2,2\r\n");
  auto curves = read_curves(tmp.path());
  ASSERT_TRUE(curves) << curves.message();
  EXPECT_EQ(*curves, (std::vector<Curve>{
                         {0, pts({{5, 50}, {9, 9}})},
                         {10, pts({{3, 3}})},
                         {50, pts({{10, 70}, {20, 80}, {30, 90}})},
                         {51, pts({{7, 7}})},
                         {100, pts({{1, 1}, {10, 60}, {2, 2}, {40, 100}})},
                     }));
}

// One parse_processed_curves input with either the curves it must give or the exact failure
// message.
struct CsvCase {
  const char* name;
  const char* text;
  std::vector<Curve> curves;
  const char* error;  // nullptr: success
};

TEST(ParseProcessedCurves, ColumnsRowsAndPauseOrder) {
  const fs::path file = "/runs/x/processed/memory_curves.csv";
  // The cases show that the first header naming a ratio column is used. Header names must match
  // exactly, including case and leading blanks. Pauses that don't parse sort before inf and all
  // numbers, and equal pauses keep file order (0 before -0, the two "x" rows in turn). Only the
  // no-points message carries the full path.
  const CsvCase cases[] = {
      {"first ratio column preferred",
       "read_pct_rounded,rd_percentage,bandwidth_mean,latency_mean\n70,20,5,50\n",
       {{70, pts({{5, 50}})}},
       nullptr},
      {"blank before pause: no pause column, file order kept",
       "rd_percentage, pause,bandwidth_mean,latency_mean\n50,0,1,10\n50,10,2,20\n50,5,3,30\n",
       {{50, pts({{1, 10}, {2, 20}, {3, 30}})}},
       nullptr},
      {"pause order with NaN first, duplicates kept",
       "pause,rd_percentage,latency_mean,bandwidth_mean\n0,50,10,1\nx,50,20,2\n10,50,30,3\n5,50,40,4\ninf,50,50,5\n"
       "x,50,60,6\n10,50,70,7\n-0,50,80,8\n",
       {{50, pts({{2, 20}, {6, 60}, {5, 50}, {3, 30}, {7, 70}, {4, 40}, {1, 10}, {8, 80}})}},
       nullptr},
      {"row too short for the pause column", "rd_percentage,bandwidth_mean,latency_mean,pause\n50,1,10\n", {},
       "No usable bandwidth-latency points in /runs/x/processed/memory_curves.csv"},
      {"header only", "rd_percentage,pause,bandwidth_mean,latency_mean\n", {},
       "No usable bandwidth-latency points in /runs/x/processed/memory_curves.csv"},
      {"empty file", "", {}, "memory_curves.csv has no read-ratio column"},
      {"case matters", "RD_PERCENTAGE,bandwidth_mean,latency_mean\n", {}, "memory_curves.csv has no read-ratio column"},
      {"no bandwidth", "rd_percentage,latency_mean\n", {}, "memory_curves.csv has no bandwidth_mean column"},
      {"no latency", "rd_percentage,bandwidth_mean\n", {}, "memory_curves.csv has no latency_mean column"},
      {"blanks around numbers do not read", "rd_percentage,bandwidth_mean,latency_mean\n50, 1,10\n50,1 ,10\n", {},
       "No usable bandwidth-latency points in /runs/x/processed/memory_curves.csv"},
  };
  for (const auto& c : cases) {
    auto result = parse_processed_curves(c.text, file);
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.message();
      EXPECT_EQ(*result, c.curves) << c.name;
    }
  }
}

// An empty folder gives a message naming the folder and both sources that were tried.
TEST(ReadCurves, NothingToReadNamesTheFolder) {
  TempFolder tmp;
  auto result = read_curves(tmp.path());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.message(), "No measurements could be read from " + tmp.path().string() +
                                  ": the raw counter files hold no complete bandwidth/latency pair, and there is no "
                                  "processed memory_curves.csv either.");
  // A processed file whose bytes aren't valid UTF-8 is treated like a missing one: the message is
  // the same, not a CSV error.
  write_file(tmp.path() / "processed" / "memory_curves.csv", "rd_percentage,bandwidth_mean,latency_mean\n\xFF\n");
  EXPECT_FALSE(read_curves(tmp.path()));
  EXPECT_EQ(read_curves(tmp.path()).message(), result.message());
}

}  // namespace
}  // namespace tarn
