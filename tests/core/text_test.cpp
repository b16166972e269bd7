#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace tarn
