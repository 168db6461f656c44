/*
 * Pins the exact results of the text helpers in base/text.h by comparing each call with a literal.
 * The cases lean on the borders where bytes and characters differ, where a parse fails or
 * overflows, and where a length limit is just met or passed by one. The helpers for peer text and
 * server values get tables, so a new case is one more row. The tests share no state and can run in
 * any order.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

// The check mark is three bytes but one code point, so padding it to 3 adds two spaces. Counting
// bytes would add none. Text already longer than the width comes back whole.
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

// Only the carriage return at the very end is dropped: "a\r\n\nb\r\n" gives "a\r" and "b". A text
// of nothing but blanks yields no lines at all.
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

// 9223372036854775808.0 is 2^63, one more than INT64_MAX and the first positive double that does
// not fit, so it must saturate. In-range values are truncated toward zero, which turns -2.9 into
// -2.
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

TEST(TextTest, PeerTextEscapesControlsAndCutsAt512Bytes) {
  struct Case {
    std::string in, shown;
  };
  // Text of exactly 512 bytes stays whole; at 513 it becomes 509 bytes plus three dots. An escape
  // counts as its four shown bytes. After 507 letters the three-byte check mark would end at 510,
  // leaving no room for the dots, so it goes entirely.
  const Case cases[] = {
      {"plain text, tabs\tand ✅ stay", "plain text, tabs\tand ✅ stay"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"line\r\nnext\x7f", "line\\x0d\\x0anext\\x7f"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"c1 \xc2\x9b" "31m and \xc2\x85", "c1 \\x9b31m and \\x85"},  // U+009B CSI, U+0085 NEL
      {"\xc2\xa0nbsp stays", "\xc2\xa0nbsp stays"},
      {"raw \x9b and \xff \xc0\x9b", "raw \\x9b and \\xff \\xc0\\x9b"},  // not UTF-8
      {std::string(512, 'a'), std::string(512, 'a')},
      {std::string(513, 'a'), std::string(509, 'a') + "..."},
      {std::string(8 << 20, 'b'), std::string(509, 'b') + "..."},
      // A cut never splits an escape or a character.
      {std::string(508, 'a') + "\x1b" + "tail", std::string(508, 'a') + "..."},
      {std::string(507, 'a') + "✅" + std::string(10, 'z'), std::string(507, 'a') + "..."},
      {std::string(200, '\n'), [] {
         // 127 escapes of four bytes make 508, and the dots bring it to 511. One more escape would
         // fill all 512 and leave no room for the dots.
         std::string s;
         for (int i = 0; i < 127; ++i) s += "\\x0a";
         return s + "...";
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    std::string shown = peerText(c.in);
    EXPECT_EQ(shown, c.shown);
    EXPECT_LE(shown.size(), kPeerTextMaxBytes);
  }
}

TEST(TextTest, ServerValuesArePlainPrintableAscii) {
  for (const std::string& ok : {std::string(""), std::string("srvB-9f_2.x:y/z=+"),
                                std::string(512, 't'), std::string("!#$%&'()*,;<>?@[]^`{|}~")}) {
    EXPECT_TRUE(isServerValue(ok)) << ok;
  }
  // The explicit length 4 keeps the NUL inside the string; built from the bare literal it would
  // end before it and be a valid value.
  for (const std::string& bad :
       {std::string(513, 't'), std::string("tok\"en"), std::string("a\\b"), std::string("a b"),
        std::string("a\tb"), std::string("id\r\nX-Evil: 1"), std::string("caf\xc3\xa9"),
        std::string("del\x7f"), std::string("nul\0", 4)}) {
    EXPECT_FALSE(isServerValue(bad)) << bad;
  }
}
