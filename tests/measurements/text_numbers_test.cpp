/*
 * Checks parse_number against a table of accepted and refused texts. A number has an optional
 * sign, digits with an optional fraction and exponent, or an infinity spelling in any case;
 * surrounding spaces, separators, hex, trailing text and word prefixes are refused. Overflow reads
 * as infinity and underflow as 0. NaN is checked apart from the table.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "measurements/text_numbers.h"

namespace tarn {
namespace {

struct NumberCase {
  const char* text;
  bool ok;
  // Refused cases leave value at 0, and it is never compared for them.
  double value = 0;
};

TEST(NumberSyntax, AcceptsDecimalLiteralsOnly) {
  const double inf = std::numeric_limits<double>::infinity();
  const NumberCase cases[] = {
      {"5", true, 5},          {"-0.25", true, -0.25},   {"1e9", true, 1e9},        {".5", true, 0.5},
      {"5.", true, 5},         {"+7", true, 7},          {"2.5E-3", true, 0.0025},  {"1e+2", true, 100},
      {"007", true, 7},        {"inf", true, inf},       {"-Infinity", true, -inf}, {"INF", true, inf},
      {"1e400", true, inf},    {"-1e400", true, -inf},   {"1e-400", true, 0},       {"0.000e999", true, 0},
      {"", false, 0},          {"-", false, 0},          {".", false, 0},           {"e5", false, 0},
      {"1e", false, 0},        {"1e+", false, 0},        {" 5", false, 0},          {"5 ", false, 0},
      {"1,000", false, 0},     {"0x10", false, 0},       {"5x", false, 0},          {"--5", false, 0},
      {"+-5", false, 0},       {"1.2.3", false, 0},      {"infinit", false, 0},     {"nan(1)", false, 0},
      {"\xC2\xA0" "5", false, 0},
  };
  for (const auto& c : cases) {
    auto v = parse_number(c.text);
    // ASSERT stops at the first case whose acceptance differs, so the later cases are not
    // reported.
    ASSERT_EQ(v.has_value(), c.ok) << "'" << c.text << "'";
    if (c.ok) {
      EXPECT_EQ(*v, c.value) << "'" << c.text << "'";
    }
  }
  // NaN never compares equal to itself, so the EXPECT_EQ table cannot hold it; std::isnan checks
  // it here instead.
  auto nan = parse_number("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
  EXPECT_TRUE(parse_number("-nan"));
}

}  // namespace
}  // namespace tarn
