#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "core/number_text.h"
#include "core/text.h"

namespace tarn {
namespace {

TEST(UnicodeWhiteSpace, SplitsAndTrimsOnEveryWhiteSpaceCharacter) {
  // NO-BREAK SPACE, EN QUAD, IDEOGRAPHIC SPACE, NEXT LINE, tab and CR.
  const std::string text = " a\xC2\xA0" "b\xE2\x80\x80" "c\xE3\x80\x80\xC2\x85" "d\t\re ";
  auto tokens = white_space_tokens(text);
  ASSERT_EQ(tokens.size(), 5u);
  EXPECT_EQ(tokens[0], "a");
  EXPECT_EQ(tokens[3], "d");
  EXPECT_EQ(tokens[4], "e");
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 KEY=V \xC2\xA0\r"), "KEY=V");
  // ZERO WIDTH SPACE is not White_Space; a stray continuation byte is kept.
  EXPECT_EQ(white_space_tokens("a\xE2\x80\x8B" "b").size(), 1u);
  EXPECT_EQ(trim_white_space(" \x80 "), "\x80");
  EXPECT_TRUE(white_space_tokens(" \t ").empty());
}

TEST(Lines, SplitAtLineFeedDroppingOneCarriageReturn) {
  auto lines = split_lines("a\r\nb\r\r\nc");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "a");
  EXPECT_EQ(lines[1], "b\r");
  EXPECT_EQ(lines[2], "c");
  EXPECT_EQ(ascii_lower("CAS_Count_\xC3\x84"), "cas_count_\xC3\x84");
}

// Fixed decimals write what printf's "%.*f" writes in the C locale (this
// program never leaves it), rounding exact ties to even.
TEST(FixedDecimals, WritesWhatPrintfWritesInTheCLocale) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    int decimals;
    const char* text;
  } cases[] = {
      {12.345, 2, "12.35"},  // 12.3450000000000006394884621840901672840118408203125
      {2.675, 2, "2.67"},    // 2.67499999999999982236431605997495353221893310546875
      {0.125, 2, "0.12"},    // an exact tie
      {0.375, 2, "0.38"},
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {-0.0, 2, "-0.00"},
      {-0.004, 2, "-0.00"},
      {1234567.891, 1, "1234567.9"},
      {1e21, 2, "1000000000000000000000.00"},
      {76.8, 1, "76.8"},
      {5.0, 3, "5.000"},
      {inf, 2, "inf"},
      {-inf, 2, "-inf"},
      {std::nan(""), 2, "nan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fixed_decimals(c.value, c.decimals), c.text);
    char printed[64];
    std::snprintf(printed, sizeof printed, "%.*f", c.decimals, c.value);
    EXPECT_EQ(fixed_decimals(c.value, c.decimals), printed);
  }
  // The largest double, all 309 digits.
  char printed[400];
  std::snprintf(printed, sizeof printed, "%.2f", std::numeric_limits<double>::max());
  EXPECT_EQ(fixed_decimals(std::numeric_limits<double>::max(), 2), printed);
}

}  // namespace
}  // namespace tarn
