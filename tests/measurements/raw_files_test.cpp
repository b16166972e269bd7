/*
 * Tests the parsers that turn raw benchmark output into numbers. parse_counter_value picks the
 * count from one line. parse_counter_file and parse_counter_text turn counter blocks into
 * bandwidth samples in GB/s, and parse_latency_file turns summary or counter blocks into latency
 * samples in ns. parse_point_name and bandwidth_file_name map file names to a ratio and a pause.
 * Plotter facts (a PlotterMap) feed line size, scaling factor, clock and TLB costs into the
 * formulas. The case tables share expect_samples.
 */
#include <gtest/gtest.h>

#include <string>

#include "measurements/raw_files.h"
#include "measurements/measurement_fixture.h"
#include "measurements/text_numbers.h"
#include "platform/files.h"

namespace tarn {
namespace {
using testing::fixture_path;
using testing::TempFolder;
using testing::write_file;

// Commas are removed inside a number, so "1,234,567" gives 1234567. Leading words are skipped, and
// the first numeric token wins over later ones.
TEST(ParseCounterValue, FirstTokenThatIsANumberWithoutCommas) {
  EXPECT_EQ(parse_counter_value("1,234,567 cas_count_read"), 1234567.0);
  EXPECT_EQ(parse_counter_value("  words then 2.5e3 and 7"), 2500.0);
  EXPECT_EQ(parse_counter_value("iqr_mean_ns:\xC2\xA0" "85.2"), 85.2);
  EXPECT_FALSE(parse_counter_value("only words here"));
  EXPECT_FALSE(parse_counter_value(""));
  EXPECT_FALSE(parse_counter_value("<not counted> cas_count_read"));
}

TEST(ParseCounterFile, TwoCompleteBlocksGiveTwoSamplesAndAnOpenBlockNone) {
  // A non-numeric CACHE_LINE_SIZE falls back to 64 bytes per count. A sample is count × line size
  // / elapsed seconds / 1e9, so 1.5e9 × 64 / 2 / 1e9 = 48 GB/s.
  const PlotterMap plotter{{"CACHE_LINE_SIZE", "abc"}};  // not a number: 64 bytes
  auto samples = parse_counter_file(fixture_path("bw_two_blocks.txt"), plotter);
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_DOUBLE_EQ(samples[0], 1.5e9 * 64 / 2 / 1e9);
  EXPECT_DOUBLE_EQ(samples[1], 1e9 * 64 / 1 / 1e9);

  // Blanks around the value don't stop it reading: 1e9 × 128 / 1 / 1e9 = 128.
  auto wide = parse_counter_file(fixture_path("bw_two_blocks.txt"), {{"CACHE_LINE_SIZE", " 128 "}});
  ASSERT_EQ(wide.size(), 2u);
  EXPECT_DOUBLE_EQ(wide[1], 128.0);
}

TEST(ParseCounterFile, PerSocketListingTakesTheThirdTokenAndIgnoresSocketOne) {
  auto samples = parse_counter_file(fixture_path("bw_per_socket.txt"), {});
  ASSERT_EQ(samples.size(), 1u);
  // The kept counts are summed: (1e6 + 5e5) × 64 bytes over 1 s is 0.096 GB/s.
  EXPECT_DOUBLE_EQ(samples[0], (1000000.0 + 500000.0) * 64 / 1 / 1e9);
}

TEST(ParseCounterFile, UnreadableOrNonUtf8FilesGiveNothing) {
  TempFolder tmp;
  EXPECT_TRUE(parse_counter_file(tmp.path() / "missing.txt", {}).empty());
  // A folder path reads as nothing, like a missing file.
  EXPECT_TRUE(parse_counter_file(tmp.path(), {}).empty());
  write_file(tmp.path() / "bad.txt", "100 cas_count_read\n100 cas_count_write\n1 seconds time elapsed\xFF\n");
  // One byte that isn't valid UTF-8 discards the whole file, even though its block is complete.
  EXPECT_TRUE(parse_counter_file(tmp.path() / "bad.txt", {}).empty());
}

// One file's text, the plotter facts and the samples it must give.
struct SampleCase {
  const char* name;
  std::string text;
  PlotterMap plotter;
  // Expected samples in order; an empty vector means the text must give none.
  std::vector<double> samples;
};

template <class Parse>
void expect_samples(const SampleCase& c, Parse parse) {
  // Works with any parser taking (text, plotter). Sizes are asserted first, so the loop never
  // indexes past either vector.
  auto samples = parse(c.text, c.plotter);
  ASSERT_EQ(samples.size(), c.samples.size()) << c.name;
  for (size_t i = 0; i < samples.size(); ++i) EXPECT_DOUBLE_EQ(samples[i], c.samples[i]) << c.name;
}

TEST(ParseCounterText, FamiliesSlotsAndFormulas) {
  // Nonzero elapsed lines end a block; the two-second form halves the sample.
  const std::string elapsed1 = "1.0 seconds time elapsed\n";
  const std::string elapsed2 = "2 seconds time elapsed\n";
  // Each block gives one sample from the family it names. A later line replaces an earlier one:
  // reads 300 + writes 100 = 400 × 64 / 1 s / 1e9. Read and write must both be present. CXL mbps
  // values are divided by 1000 without the time, and a total beats read + write. UPI flits divide
  // by UPI_SCALING_FACTOR, which is 9 when absent: 20 / 9 × 64. Byte counters are used as bytes. A
  // block using another family after the first gives none. An "S1" line or a zero or infinite
  // result never yields a sample.
  const SampleCase cases[] = {
      {"later read replaces earlier", "100 cas_count_read\n300 cas_count_read\n100 cas_count_write\n" + elapsed1, {},
       {400 * 64 / 1e9}},
      {"read without write", "100 cas_count_read\n" + elapsed1, {}, {}},
      {"channel family", "1,000,000 unc_m_dram_channel_data_controller\n" + elapsed2, {}, {1e6 * 64 / 2 / 1e9}},
      {"cxl total wins", "3000 pcm_cxl_read_mbps\n1000 pcm_cxl_write_mbps\n5000 pcm_cxl_total_mbps\n" + elapsed1, {},
       {5.0}},
      {"cxl read and write", "3000 pcm_cxl_read_mbps\n1000 pcm_cxl_write_mbps\n" + elapsed2, {}, {4.0}},
      {"cxl line naming total goes to total", "7000 pcm_cxl_read_mbps total\n" + elapsed1, {}, {7.0}},
      {"cxl read only", "3000 pcm_cxl_read_mbps\n" + elapsed1, {}, {}},
      {"upi flits", "90 unc_upi_rxl_flits.all_data\n90 unc_upi_txl_flits.all_data\n" + elapsed1,
       {{"UPI_SCALING_FACTOR", "9"}}, {180.0 / 9 * 64 / 1e9}},
      {"upi scaling from facts", "60 unc_upi_rxl_flits.all_data\n60 unc_upi_txl_flits.all_data\n" + elapsed1,
       {{"UPI_SCALING_FACTOR", "3"}}, {120.0 / 3 * 64 / 1e9}},
      {"amd remote", "10 amd_df_remote_reads\n10 UNC_UPI_TxL_FLITS.ALL_DATA\n" + elapsed1, {}, {20.0 / 9 * 64 / 1e9}},
      {"cxl memory", "10 unc_cha_cmem_rd\n20 unc_cha_cmem_wr\n" + elapsed2, {}, {(20 + 10 * 32) / 2 / 1e9}},
      {"dram bytes", "4e9 dram_byte_rd\n2e9 dram_byte_wr\n" + elapsed2, {}, {3.0}},
      {"bus access words", "10 bus_access_rd\n30 bus_access_wr\n" + elapsed1, {}, {40 * 64 / 1e9}},
      {"imc data", "10 imc/data_reads/\n30 imc/data_writes/\n" + elapsed1, {}, {40 * 64 / 1e9}},
      {"upper case events", "10 UNCORE_IMC/CAS_COUNT_READ/\n30 UNCORE_IMC/CAS_COUNT_WRITE/\n" + elapsed1, {},
       {40 * 64 / 1e9}},
      {"a64fx and amc", "5 a64fx_read_effective\n5 amc.dcs_wr\n" + elapsed1, {}, {10 * 64 / 1e9}},
      {"local dram and umc", "5 data_from_local_dram\n5 amd_umc_write\n" + elapsed1, {}, {10 * 64 / 1e9}},
      {"family carries over blocks",
       "1e9 unc_m_dram_channel_data_controller\n" + elapsed1 + "5 cas_count_read\n" + elapsed1, {}, {64.0}},
      {"marks cleared between blocks", "10 cas_count_read\n10 cas_count_write\n" + elapsed1 + "10 cas_count_read\n" +
       elapsed1, {}, {20 * 64 / 1e9}},
      {"value not a number leaves slot", "10 cas_count_read\nn/a cas_count_read\n10 cas_count_write\n" + elapsed1, {},
       {20 * 64 / 1e9}},
      {"elapsed zero does not end block", "10 cas_count_read\n10 cas_count_write\n0 seconds time elapsed\n" + elapsed1,
       {}, {20 * 64 / 1e9}},
      {"S1 anywhere ignored", "10 cas_count_read\n10 cas_count_write\n1 seconds time elapsed S1\n", {}, {}},
      {"tab separated", "10\tcas_count_read\n10\tcas_count_write\n1\tseconds time elapsed", {}, {20 * 64 / 1e9}},
      {"zero bandwidth dropped", "0 cas_count_read\n0 cas_count_write\n" + elapsed1, {}, {}},
      {"infinite dropped", "inf cas_count_read\n0 cas_count_write\n" + elapsed1, {}, {}},
      {"no text", "", {}, {}},
  };
  // Every case goes through parse_counter_text with its own plotter facts.
  for (const auto& c : cases) expect_samples(c, parse_counter_text);
}

TEST(ParseLatencyFile, SummaryAndCounterBlocks) {
  const std::string header = " Performance counter stats for './ptr_chase':\n";
  // 1e6 accesses over 0.01 s of thread time at 3 GHz: 1e7 ns in total.
  const std::string thread_block =
      header + "30,000,000 cycles:u\n1,000,000 accesses\n0.01 seconds thread cpu time\n";
  // In these cases a TLB event costs TLB_NS = 10 ns and a page walk costs PAGE_WALK_LAT_NS = 50
  // ns. Both costs are subtracted from the block's total ns before dividing by accesses: rf045
  // 1000 walks and r1008 2000 events give (1e7 − 20000 − 50000) / 1e6. With r34/r35, the TLB count
  // is r35 − r34 = 2000 and the walk count is r34 = 1000. A negative walk cost is treated as zero,
  // while a negative TLB cost adds time.
  const PlotterMap walks{{"TLB_NS", "10"}, {"PAGE_WALK_LAT_NS", "50"}};
  // A summary block gives iqr_mean_ns if it has a number, else mean_ns; a later non-numeric iqr
  // line clears the earlier one. A counter block gives time × 1e9 / accesses, e.g. 2 s / 1e9
  // accesses = 2 ns. Thread CPU time beats elapsed time even when it is zero, and zero then gives
  // no sample. Each header starts a new block, so two blocks give two samples.
  const SampleCase cases[] = {
      {"iqr mean preferred", "iqr_mean_ns: 85.2\nmean_ns: 90.1\n", {}, {85.2}},
      {"mean when no iqr", "mean_ns: 90.1\ncycles mean_ns 12\n", {}, {90.1}},
      {"later iqr without number clears it", "iqr_mean_ns: 85.2\nmean_ns: 90.1\niqr_mean_ns: n/a\n", {}, {90.1}},
      {"summary without numbers", "mean_ns: none\n", {}, {}},
      {"thread time without cycles", header + "1e9 accesses\n2.0 seconds thread cpu time\n", {}, {2.0}},
      {"elapsed time without cycles", header + "1e9 accesses\n3.0 seconds time elapsed\n", {}, {3.0}},
      {"thread time zero wins over elapsed", header + "1e9 accesses\n0 seconds thread cpu time\n3 seconds time elapsed\n",
       {}, {}},
      {"no accesses", header + "1e9 cycles\n1 seconds thread cpu time\n", {}, {}},
      {"no time", header + "1e9 accesses\n", {}, {}},
      {"instructions line is not cycles",
       header + "5e9 instructions 2 cycles per\n1e9 accesses\n2 seconds thread cpu time\n", {}, {2.0}},
      {"no raw counters", thread_block, {}, {10.0}},
      {"rf045 correction", thread_block + "1,000 rf045:u\n2,000 r1008:u\n", walks, {(1e7 - 20000 - 50000) / 1e6}},
      {"r2d correction clamps", thread_block + "3000 r2d:u\n2000 r1008:u\n", walks, {(1e7 - 3000 * 50) / 1e6}},
      {"r34 correction", thread_block + "1000 r34\n3000 r35\n", walks, {(1e7 - 2000 * 10 - 1000 * 50) / 1e6}},
      {"other raw counter", thread_block + "3000 r1234:u:u\n2000 rBEEF:u\n", walks, {(1e7 - 20000 - 1000) / 1e6}},
      {"negative page walk counts as zero", thread_block + "1000 rf045\n2000 r1\n",
       {{"TLB_NS", "-1"}, {"PAGE_WALK_LAT_NS", "-50"}}, {(1e7 + 2000) / 1e6}},
      {"raw counter without number", thread_block + "n/a rf045\n2000 r1\n", walks, {(1e7 - 2000.0 / 3) / 1e6}},
      {"token r alone is no counter", thread_block + "5 r\n7 rx1\n", walks, {10.0}},
      {"not-a-number raw counter drops the sample", thread_block + "3000 r2d\nnan r1008\n", walks, {}},
      {"correction larger than total", thread_block + "1000 rf045\n2,000,000 r1\n", walks, {}},
      {"two blocks", header + "1e9 accesses\n2 seconds thread cpu time\n" + header + "mean_ns: 7\n", {}, {2.0, 7.0}},
  };
  for (const auto& c : cases) expect_samples(c, parse_latency_file);
}

TEST(ParseLatencyFile, ClockRuleWhenOnlyElapsedTimeIsKnown) {
  // 3e9 cycles over 2 s of elapsed time: a measured clock of 1.5 GHz.
  const std::string block = "3e9 cycles\n1e7 accesses\n2.0 seconds time elapsed\n";
  struct Case {
    const char* name;
    PlotterMap plotter;
    double ghz;
  };
  const Case cases[] = {
      {"below 0.7 x base: nominal clock", {{"CPU_BASE_FREQ", "3.0"}, {"CPU_FREQ", "2.5"}}, 2.5},
      {"below 0.7 x base without nominal: base", {{"CPU_BASE_FREQ", "3.0"}}, 3.0},
      {"plausible measured clock", {{"CPU_BASE_FREQ", "2.0"}, {"CPU_MAX_FREQ", "2.0"}}, 1.5},
      {"above 1.1 x max", {{"CPU_BASE_FREQ", "1.0"}, {"CPU_MAX_FREQ", "1.2"}}, 1.0},
      {"no facts: measured", {}, 1.5},
      {"base defaults to nominal", {{"CPU_FREQ", "2.5"}}, 2.5},
      {"first positive fact after a negative nominal", {{"CPU_FREQ", "-1"}, {"CPU_BASE_FREQ", "4"}}, 4.0},
      {"no positive fact", {{"CPU_FREQ", "-1"}, {"CPU_BASE_FREQ", "-4"}, {"CPU_MAX_FREQ", "0"}}, 1.5},
  };
  for (const auto& c : cases) {
    auto samples = parse_latency_file(block, c.plotter);
    ASSERT_EQ(samples.size(), 1u) << c.name;
    EXPECT_DOUBLE_EQ(samples[0], 3e9 / c.ghz / 1e7) << c.name;
  }

  // A fixture from a real-looking run: CRLF lines, rf045 first.
  std::string text;
  ASSERT_EQ(read_regular_file(fixture_path("lat_counter_block.txt"), text), FileRead::Ok);
  auto samples = parse_latency_file(text, {{"CPU_BASE_FREQ", "2.5"}, {"CPU_MAX_FREQ", "3.5"}});
  ASSERT_EQ(samples.size(), 1u);
  // With no TLB_NS in the facts the fixture's TLB events are still charged 10 ns each, alongside
  // 3e10 cycles at 3.0 GHz over 1e9 accesses.
  EXPECT_DOUBLE_EQ(samples[0], (3e10 / 3.0 - 67890 * 10.0) / 1e9);
}

TEST(ParsePointName, NamesThatAreAndAreNotPoints) {
  struct Case {
    const char* name;
    bool point;
    std::int64_t ratio = 0, pause = 0;
    const char* middle = "";
  };
  // A point name is lat_<ratio>_<pause>.txt with two signed 64-bit integers. One leading sign and
  // leading zeros are accepted and kept verbatim in middle. Rejected are empty parts, a bare or
  // doubled sign, trailing letters, a third part, blanks, values beyond int64, an uppercase
  // extension and bytes that aren't valid UTF-8.
  const Case cases[] = {
      {"lat_100_0.txt", true, 100, 0, "100_0"},
      {"lat_-5_3.txt", true, -5, 3, "-5_3"},
      {"lat_+050_03.txt", true, 50, 3, "+050_03"},
      {"lat_9223372036854775807_-9223372036854775808.txt", true, INT64_MAX, INT64_MIN,
       "9223372036854775807_-9223372036854775808"},
      {"lat_100.txt", false},
      {"lat_a_0.txt", false},
      {"latency_100_0.txt", false},
      {"lat__0.txt", false},
      {"lat_1_.txt", false},
      {"lat_+_1.txt", false},
      {"lat_+-1_1.txt", false},
      {"lat_5x_1.txt", false},
      {"lat_1_2_3.txt", false},
      {"lat_9223372036854775808_0.txt", false},
      {"lat_1_2.TXT", false},
      {"lat_.txt", false},
      {"lat_1 _2.txt", false},
      {"lat_1_2.txt\xFF", false},
      {"lat_1\xFF_2.txt", false},
  };
  for (const auto& c : cases) {
    auto p = parse_point_name(c.name);
    ASSERT_EQ(p.has_value(), c.point) << c.name;
    if (!c.point) continue;
    EXPECT_EQ(p->ratio, c.ratio) << c.name;
    EXPECT_EQ(p->pause, c.pause) << c.name;
    EXPECT_EQ(p->middle, c.middle) << c.name;
  }
  // The bandwidth name is built from the plain decimal numbers, not from a kept middle.
  EXPECT_EQ(bandwidth_file_name(100, 0), "bw_100_0.txt");
  EXPECT_EQ(bandwidth_file_name(-5, 1200), "bw_-5_1200.txt");
}

TEST(MeanOf, SumInOrderOverCount) {
  // An empty list gives no value instead of dividing by zero; (1 + 2 + 6) / 3 = 3.
  EXPECT_FALSE(mean_of({}));
  EXPECT_EQ(mean_of({1, 2, 6}), 3.0);
}

}  // namespace
}  // namespace tarn
