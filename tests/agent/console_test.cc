/*
 * Pins the console text character by character: padding, cut-off labels, emoji, units and colour
 * codes. The formatters turn plain values into a string, so their tests compare return values.
 * logInfo and logWarn print instead, taking their colours from the AgentState they are given, so
 * the last test captures stdout.
 */
#include "agent/console.h"

#include <gtest/gtest.h>

#include "base/text.h"

TEST(ConsoleTest, ProgressTextOf50BytesIsWholeAnd51IsCut) {
  std::string fifty(50, 'a');
  EXPECT_EQ(formatPrereqLine(fifty, true, 0.5), "[INFO] " + fifty + " ✅ OK  (0.500s)");
  std::string fiftyone(51, 'b');
  // The cut keeps 47 characters and adds three dots, which is 50 again, so the status stays in its
  // column.
  EXPECT_EQ(formatPrereqLine(fiftyone, false, 12.3456),
            "[INFO] " + std::string(47, 'b') + "... ❌ ERRO (12.346s)");
  EXPECT_EQ(formatPrereqLine("Host: db01", true, 0),
            "[INFO] Host: db01" + std::string(40, ' ') + " ✅ OK  (0.000s)");
}

TEST(ConsoleTest, CollectionLineShapes) {
  EXPECT_EQ(formatCollectionLine(1, 142, "active_queries", true, 0.0123),
            "[INFO] [001/142] active_queries..." + std::string(23, ' ') + " ✅ OK    (0.012s)");
  // The name and its dots share 40 columns: 14 + 3 + 23 spaces above, 37 + 3 here. A 38th
  // character no longer fits and is dropped.
  std::string name37(37, 'n');
  EXPECT_EQ(formatCollectionLine(2, 3, name37, false, 1),
            "[INFO] [002/003] " + name37 + "... ❌ ERRO  (1.000s)");
  std::string name38(38, 'm');
  EXPECT_EQ(formatCollectionLineND(3, 3, name38, 0),
            "[INFO] [003/003] " + std::string(37, 'm') + "... ⚫ N/D   (0.000s)");
  // Counters wider than their field push the line two characters wider.
  std::string wide = formatCollectionLine(1000, 1200, "x", true, 0);
  EXPECT_EQ(codePointCount(wide), codePointCount(formatCollectionLine(1, 1, "x", true, 0)) + 2);
  EXPECT_TRUE(wide.starts_with("[INFO] [1000/1200] x..."));
}

TEST(ConsoleTest, CompactInfoLabels) {
  // 18-byte label: cut to 12 bytes plus "...", padded to 15 + 2 for the emoji.
  EXPECT_EQ(formatInfoLine("📊 Total metrics", "131"), "[INFO] 📊 Total m...      131");
  // The padding depends on the emoji: this label fills 17 code points (5 + 12), the check mark
  // below only 16 (9 + 7).
  EXPECT_EQ(formatInfoLine("🌐 API", "x"), "[INFO] 🌐 API" + std::string(12, ' ') + " x");
  EXPECT_EQ(formatInfoLine("✅ Success", "1"), "[INFO] ✅ Success" + std::string(7, ' ') + " 1");
}

TEST(ConsoleTest, Separators) {
  EXPECT_EQ(formatSeparator("API Check:"), "[INFO] API Check: " + std::string(82, '='));
  EXPECT_EQ(formatSeparator("API Check:").size(), 100u);
  EXPECT_EQ(formatSeparator(""), "[INFO] " + std::string(93, '='));
}

TEST(ConsoleTest, FormatBytesBoundaries) {
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {{512, "512 B"},         {1023, "1023 B"},        {1024, "1.00 KB"},
               {1536, "1.50 KB"},      {1048575, "1024.00 KB"}, {1048576, "1.00 MB"},
               {3000000, "2.86 MB"},   {1ull << 40, "1.00 TB"}};
  // The unit is chosen before rounding, so 1048575 stays in KB and shows as 1024.00.
  for (const Case& c : cases) EXPECT_EQ(formatBytes(c.bytes), c.text) << c.bytes;
}

TEST(ConsoleTest, TaggedLinesUseColoursOnlyWhenSet) {
  AgentState st;  // colours as on a terminal
  testing::internal::CaptureStdout();
  logInfo(st, "Mode", "Collecting OS metrics only");
  // A compact emoji label is printed without colour codes even while colours are set.
  logInfo(st, "📊 Payload size", "1.00 KB");
  logWarn(st, "W", "");
  st.color_green = st.color_reset = st.color_yellow = "";
  logInfo(st, "Mode", "Collecting OS metrics only");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "\x1b[0;32m[INFO]\x1b[0m Mode: Collecting OS metrics only\n"
            "[INFO] 📊 Payload...      1.00 KB\n"
            "\x1b[1;33m[WARN]\x1b[0m W: \n"
            "[INFO] Mode: Collecting OS metrics only\n");
}
