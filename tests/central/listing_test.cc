// Text of the operator's listings as the terminal gets it, for the bytes a
// registration's JSON cannot carry (the service's database holds whatever
// an older build or an operator's own statement put there).
#include <gtest/gtest.h>

#include <string>

#include "central/admin/listing.h"

namespace {

TEST(CentralListingTest, TerminalTextEscapesEverythingButPrintableUtf8) {
  struct Case {
    std::string in, shown;
  } cases[] = {
      {"db1.example", "db1.example"},
      {"é ✓ 😀", "é ✓ 😀"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"tab\there\r\n", "tab\\x09here\\x0d\\x0a"},
      {"\x7f", "\\x7f"},
      {"\xc2\x85\xc2\x9f\xc2\xa0", "\\x85\\x9f\xc2\xa0"},   // C1 controls; U+00A0 is no control
      {"\xff\xfe", "\\xff\\xfe"},                           // bytes UTF-8 never uses
      {"\xc0\xaf", "\\xc0\\xaf"},                           // an overlong '/'
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                  // a surrogate
      {"\xe2\x9c", "\\xe2\\x9c"},                           // a cut character
      {"back\\slash", "back\\\\slash"},
  };
  for (const Case& c : cases) EXPECT_EQ(terminalText(c.in), c.shown) << c.shown;
}

TEST(CentralListingTest, ColumnsArePaddedAndAbsentValuesShownAsADash) {
  Listing l{{{"NAME", "name", 6}, {"N", "n", 3}, {"LAST", "last", 0}},
            {{"a\tb", 12, nullptr}, {"long-name", true, "x"}}};
  EXPECT_EQ(listingText(l), "NAME   N   LAST\na\\x09b 12  -\nlong-name yes x\n");
  EXPECT_EQ(listingJson(l), R"([{"last":null,"n":12,"name":"a\tb"},{"last":"x","n":true,"name":"long-name"}])" "\n");
}

}  // namespace
