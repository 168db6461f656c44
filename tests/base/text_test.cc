#include "base/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

TEST(TextTest, PaddingCountsCodePointsNotBytes) {
  EXPECT_EQ(padRight("✅", 3), "✅  ");
  EXPECT_EQ(padLeft("ab", 4), "  ab");
  EXPECT_EQ(padRight("toolong", 3), "toolong");
  EXPECT_EQ(codePointCount("📊 a"), 3u);
  EXPECT_EQ(codePointCount("\xff\xfe"), 2u);  // invalid bytes count one each
}

TEST(TextTest, CutBytesNeverSplitsACharacter) {
  EXPECT_EQ(cutBytes("abcdef", 3), "abc");
  EXPECT_EQ(cutBytes("ab✅", 4), "ab");  // ✅ is 3 bytes: the cut steps back
  EXPECT_EQ(cutBytes("ab", 10), "ab");
}

TEST(TextTest, NonEmptyLinesKeepsInnerCarriageReturns) {
  EXPECT_EQ(nonEmptyLines("a\r\n\nb\r\n"), (std::vector<std::string>{"a\r", "b"}));
  EXPECT_TRUE(nonEmptyLines("  \n \n").empty());
  EXPECT_EQ(nonEmptyLines("x\n\ny"), (std::vector<std::string>{"x", "y"}));
}

TEST(TextTest, ParsersFallBackToZero) {
  EXPECT_EQ(parseIntOrZero("42"), 42);
  EXPECT_EQ(parseIntOrZero("4x"), 0);
  EXPECT_EQ(parseIntOrZero(""), 0);
  EXPECT_DOUBLE_EQ(parseFloatOrZero("90061.7"), 90061.7);
  EXPECT_DOUBLE_EQ(parseFloatOrZero("n/a"), 0);
}

TEST(TextTest, QuoteTextEscapesLikeGo) {
  EXPECT_EQ(quoteText("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
}

TEST(TextTest, FloatsAreFiniteAndCastsSaturate) {
  EXPECT_EQ(parseFloatOrZero("2.5"), 2.5);
  for (const char* bad : {"inf", "-inf", "nan", "1e400", "infinity"}) {
    EXPECT_EQ(parseFloatOrZero(bad), 0) << bad;
  }
  EXPECT_EQ(parseFloatOrZero("1e300"), 1e300);
  EXPECT_EQ(clampToInt64(1e300), INT64_MAX);
  EXPECT_EQ(clampToInt64(-1e300), INT64_MIN);
  EXPECT_EQ(clampToInt64(9223372036854775808.0), INT64_MAX);
  EXPECT_EQ(clampToInt64(std::nan("")), 0);
  EXPECT_EQ(clampToInt64(-2.9), -2);
}
