// The payload's framing lines as written and read back, and the value blocks
// of every shape the engine writes.
#include "protocol/payload_format.h"

#include <gtest/gtest.h>

namespace {

// The line is 38 characters: "#A", the frequency "ALL", twelve digits of time, six more digits,
// the twelve-character host hash, "SN" and the line break.
const std::string kHeader = "#AALL060526140327313249abcdef012345SN\n";
// Counters are padded to three digits (2 becomes 002), the collection time has four decimals and
// the slowest query three. The test sets no field for the closing 0.000 and 0%.
const std::string kFooter = "#F03M060526140339313249abcdef012345SN|142|140|002|12.3456|089|1.234|0.000|0%\n";

}  // namespace

TEST(PayloadFormatTest, WritesTheFramingLines) {
  EXPECT_EQ(formatHeaderLine("060526140327", "313249", "abcdef012345"), kHeader);
  FooterFields f{"03M", "060526140339", "313249", "abcdef012345", 142, 140, 2, 12.3456, 89, 1.234};
  EXPECT_EQ(formatFooterLine(f), kFooter);
  // Three digits is a minimum width, not a limit: 1000 is written whole, and a reader must not
  // assume fixed columns after the first bar.
  f.attempted = 1000;
  f.freq = "ALL";
  EXPECT_TRUE(formatFooterLine(f).starts_with("#FALL060526140339313249abcdef012345SN|1000|140|"));
}

TEST(PayloadFormatTest, ReadsEveryBlockShape) {
  // A block's duration either ends its only value line or stands on a line of its own. The two
  // LOCKS blocks mark the border: a|b|c still shares its line with 0.101, while a|b|c|d has 0.100
  // below it.
  std::string text = kHeader +
                     "CPU_USAGE|42|0.012\n"         // one short value
                     "LOCKS|a|b|c|d\n0.100\n"       // one value with three bars
                     "LOCKS|a|b|c|0.101\n"          // one value with two bars
                     "DISK_SPACE|/|10\nDISK_SPACE|/boot|1\n0.200\n"  // several lines
                     "0.003\n"                      // no lines
                     "TEMP_FILES|ERROR|0.004\n" +
                     kFooter;
  auto p = parsePayload(text);
  ASSERT_TRUE(p) << p.error().message;
  // The identifier is the header without its leading "#" and line break: 38 - 2 = 36 characters.
  EXPECT_EQ(p->collector_id, kHeader.substr(1, 36));
  EXPECT_EQ(p->host_hash, "abcdef012345");
  EXPECT_EQ(p->footer.freq, "03M");
  EXPECT_EQ(p->footer.attempted, 142);
  EXPECT_EQ(p->footer.failed, 2);
  EXPECT_DOUBLE_EQ(p->footer.collection_seconds, 12.3456);
  // Must stop the test on a mismatch, because the loop below indexes six blocks.
  ASSERT_EQ(p->blocks.size(), 6u);
  struct Want {
    std::string name;
    std::vector<std::string> values;
    std::string seconds;
    bool error;
  };
  // A bare duration yields a block with no name and no values. ERROR stays in the values as well
  // as setting the flag.
  const Want want[] = {
      {"CPU_USAGE", {"42"}, "0.012", false},
      {"LOCKS", {"a|b|c|d"}, "0.100", false},
      {"LOCKS", {"a|b|c"}, "0.101", false},
      {"DISK_SPACE", {"/|10", "/boot|1"}, "0.200", false},
      {"", {}, "0.003", false},
      {"TEMP_FILES", {"ERROR"}, "0.004", true},
  };
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(p->blocks[i].name, want[i].name) << i;
    EXPECT_EQ(p->blocks[i].values, want[i].values) << i;
    // Durations are compared as text, so 0.100 must keep its trailing zeros.
    EXPECT_EQ(p->blocks[i].seconds, want[i].seconds) << i;
    EXPECT_EQ(p->blocks[i].error, want[i].error) << i;
  }
}

TEST(PayloadFormatTest, RefusesBrokenFraming) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "payload is empty"},
      {kHeader + kFooter.substr(0, kFooter.size() - 1), "payload does not end with a line break"},
      {kHeader, "payload has no footer line"},
      {"#AALL06052614032731324?abcdef012345SN\n" + kFooter, "line 1: not a header line"},
      {kHeader + "#F03M060526140339313249abcdef012345SN|142|140\n",
       "line 2: footer line: does not have nine \"|\"-separated fields"},
      {kHeader + "#F060526140339313249abcdef012345SN|142|140|002|12.3456|089|1.234|0.000|0%\n",
       "line 2: footer line: frequency missing"},
      {kHeader + "#F03M060526140339313249abcdef012345SN|14|140|002|12.3456|089|1.234|0.000|0%\n",
       "line 2: footer line: a counter is not a number of at least three digits"},
      {kHeader + "#F03M060526140339313249abcdef012345SN|142|140|002|12.34|089|1.234|0.000|0%\n",
       "line 2: footer line: a duration is malformed"},
      {kHeader + "lower|1|0.001\n" + kFooter, "line 2: neither \"NAME|value\" nor a duration"},
      {kHeader + "\n" + kFooter, "line 2: neither \"NAME|value\" nor a duration"},
      {kHeader + "A|x|y|z|w\n" + kFooter, "line 2: value block without its duration line"},
      {kHeader + "A|x\nB|y\n0.001\n" + kFooter, "line 3: value line of another metric inside a block"},
  };
  for (const Case& c : cases) {
    auto p = parsePayload(c.text);
    ASSERT_FALSE(p) << c.error;
    EXPECT_EQ(p.error().message, c.error);
  }
}
