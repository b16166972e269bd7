/*
 * Checks theoretical_peak_gbs, which gives a peak bandwidth in GB/s from a PlotterMap of text
 * facts by trying rules in a fixed order. The table shows which fact wins when several are
 * present. It also shows that some facts, once present but unusable, give 0 instead of passing to
 * a later rule, as an NVLINK_BW_GB_S that is not a number does. A second test checks
 * parse_channel_layout, which reads a channel count with an optional bit width.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "metrics/theoretical_peak.h"

namespace tarn {
namespace {

struct PeakCase {
  const char* name;
  PlotterMap facts;
  double peak;
};

TEST(TheoreticalPeak, RulesApplyInOrder) {
  // Values are trimmed, and the flag and binding compare without case. A PCM flag of "y" wins over
  // memory facts that alone would give 76.8. "remote-node" and "local" fall through to the memory
  // rule. The layout width wins over BUS_WIDTH: 4800 × 2 × 32 / 8 / 1000 = 38.4. In "DDR5 4800
  // MT/s" the first number read is 5, so the result is 5 × 2 × 8 / 1000 = 0.08. The UPI case
  // expects 64.
  const PeakCase cases[] = {
      {"empty", {}, 0},
      {"pcm flag", {{"IS_INTEL_PCM", " Yes "}}, 72},
      {"pcm flag y", {{"IS_INTEL_PCM", "y"}, {"MEM_FREQ", "4800"}, {"N_CHANNELS", "2 x 64"}}, 72},
      {"pcm flag no, measurer pcm", {{"IS_INTEL_PCM", "no"}, {"MEASURER", "intel-pcm"}}, 72},
      {"pcm flag no, memory rule",
       {{"IS_INTEL_PCM", "no"}, {"MEM_FREQ", "4800"}, {"N_CHANNELS", "2 x 64"}},
       76.8},
      {"pcm event before nvlink", {{"BW_EVENT", "PCM_MEMORY"}, {"NVLINK_BW_GB_S", "900"}}, 72},
      {"nvlink", {{"NVLINK_BW_GB_S", " 900 "}}, 900},
      {"nvlink not a number",
       {{"NVLINK_BW_GB_S", "abc"}, {"MEM_FREQ", "4800"}, {"N_CHANNELS", "2 x 64"}},
       0},
      {"nvlink negative", {{"NVLINK_BW_GB_S", "-5"}}, 0},
      {"remote defaults", {{"MEMORY_BINDING", " Remote "}}, 256},
      {"remote-node is not remote", {{"MEMORY_BINDING", "remote-node"}, {"MEM_FREQ", "4800"}, {"N_CHANNELS", "2x64"}},
       76.8},
      {"local falls through", {{"MEMORY_BINDING", "local"}, {"MEM_FREQ", "4800"}, {"N_CHANNELS", "2x64"}}, 76.8},
      {"flit bits zero", {{"MEMORY_BINDING", "remote"}, {"FLIT_BIT", "0"}}, 0},
      {"upi facts",
       {{"MEMORY_BINDING", "REMOTE"}, {"UPI_FREQ", "8"}, {"N_UPI_CHANNELS", "2"}, {"DATA_FLIT_BIT", "x"}},
       64.0 * (16 * 20) / 80 * 2 * 0.125},
      {"upi infinite", {{"MEMORY_BINDING", "remote"}, {"UPI_FREQ", "1e308"}}, 0},
      {"upi negative", {{"MEMORY_BINDING", "remote"}, {"N_UPI_CHANNELS", "-1"}}, 0},
      {"memory with bus width", {{"MEM_FREQ", "5600"}, {"N_CHANNELS", "8"}, {"BUS_WIDTH", "64"}}, 358.4},
      {"memory without width", {{"MEM_FREQ", "4800"}, {"N_CHANNELS", "2"}}, 0},
      {"could not detect",
       {{"MEM_FREQ", "Could not detect 4800"}, {"N_CHANNELS", "2 x 64"}, {"BUS_WIDTH", "64"}},
       0},
      {"no channels", {{"MEM_FREQ", "4800"}, {"N_CHANNELS", "0 x 64"}}, 0},
      {"layout width overrides bus width",
       {{"MEM_FREQ", "4800"}, {"N_CHANNELS", "2 x 32"}, {"BUS_WIDTH", "64"}},
       38.4},
      {"ddr text takes the digit in DDR5", {{"MEM_FREQ", "DDR5 4800 MT/s"}, {"N_CHANNELS", "2 x 64"}}, 5.0 * 2 * 8 / 1000},
      {"empty mem freq", {{"MEM_FREQ", ""}, {"N_CHANNELS", "2 x 64"}}, 0},
  };
  // EXPECT_DOUBLE_EQ allows a few units of rounding, so the products above need not match to the
  // last bit.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(theoretical_peak_gbs(c.facts), c.peak) << c.name;
  // A zero from the link formula carries no minus sign (it would show as -0).
  for (const char* lanes : {"-0", "0"}) {
    const double peak = theoretical_peak_gbs({{"MEMORY_BINDING", "remote"}, {"UPI_FREQ", "-8"}, {"N_DATA_LANES", lanes}});
    EXPECT_EQ(peak, 0) << lanes;
    // -0 == 0 holds, so EXPECT_EQ alone cannot catch a negative zero; std::signbit does.
    EXPECT_FALSE(std::signbit(peak)) << lanes;
  }
  // Here the memory rule is compared exactly, not within rounding.
  EXPECT_EQ(theoretical_peak_gbs({{"MEM_FREQ", "4800"}, {"N_CHANNELS", "2 x 64"}}), 76.8);
}

// Channel layouts read a count and, after an x or X (or the escaped separator in one case), a
// width. "4" and "2 x words" have no width, "0 x 64" is refused, and in "x2 x 32" the leading x is
// skipped before the count.
TEST(ChannelLayout, CountWithOptionalWidth) {
  struct Case {
    const char* text;
    bool found;
    double channels = 0;
    double width = 0;  // 0: no width
  };
  const Case cases[] = {
      {"2 x 64-bit", true, 2, 64}, {"2x64", true, 2, 64},     {"2 X 64", true, 2, 64},
      {"2 \xC3\x97 64", true, 2, 64}, {"4", true, 4, 0},      {"no digits", false},
      {"2 x words", true, 2, 0},   {"0 x 64", false},         {"2 x 0", true, 2, 0},
      {"x2 x 32", true, 2, 32},
  };
  for (const auto& c : cases) {
    auto layout = parse_channel_layout(c.text);
    ASSERT_EQ(layout.has_value(), c.found) << c.text;
    if (!c.found) continue;
    EXPECT_EQ(layout->channels, c.channels) << c.text;
    // value_or(0) makes "2 x 0" and a layout with no width look the same here.
    EXPECT_EQ(layout->width_bits.value_or(0), c.width) << c.text;
  }
}

}  // namespace
}  // namespace tarn
