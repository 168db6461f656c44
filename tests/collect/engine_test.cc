/*
 * Runs collectors made for the test through the collection engine and checks what reaches the
 * payload, the counters and the console. A collector returns lines or an error; the engine times
 * it, turns the outcome into a block under the payload name, and records it in the agent state.
 * The whole-list run looks each name up in a table, which the test supplies so that no real
 * collector is needed.
 */
#include "collect/engine.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

Result<Lines> oneValue(const CollectContext&) { return Lines{"42"}; }
// Three bars are the point at which the time no longer fits on the value's line and gets its own.
Result<Lines> fourBars(const CollectContext&) { return Lines{"a|b|c|d"}; }
Result<Lines> failsWithLines(const CollectContext&) { return fail("boom"); }

}  // namespace

TEST(EngineTest, PayloadNames) {
  EXPECT_EQ(payloadName("pg_uptime"), "UPTIME");
  EXPECT_EQ(payloadName("repl_slots"), "REPL_SLOTS");
  EXPECT_EQ(payloadName("pg_repl_slots"), "REPL_SLOTS");
  // Only the first "pg_" is removed, wherever it stands, so top_pg_pg_x keeps one. Names differing
  // only by that part, like repl_slots and pg_repl_slots, share a payload name.
  EXPECT_EQ(payloadName("top_pg_pg_x"), "TOP_PG_X");
}

TEST(EngineTest, ValueBlockForms) {
  // The time joins the value only when there is a single line with fewer than three bars. Several
  // lines, or none, put it on a line of its own. Each CR or LF inside a value becomes one space,
  // so "a\r\nb" gets two.
  struct Case {
    Result<Lines> outcome;
    const char* block;
  } cases[] = {
      {Lines{"42"}, "CPU_USAGE|42|0.012\n"},
      {Lines{"a|b|c"}, "CPU_USAGE|a|b|c|0.012\n"},
      {Lines{"a|b|c|d"}, "CPU_USAGE|a|b|c|d\n0.012\n"},
      {Lines{}, "0.012\n"},
      {Lines{"x", "y|z"}, "CPU_USAGE|x\nCPU_USAGE|y|z\n0.012\n"},
      {fail("boom"), "CPU_USAGE|ERROR|0.012\n"},
      // A line break inside a value never starts a payload line of its own.
      {Lines{"2\nCPU_USAGE|99"}, "CPU_USAGE|2 CPU_USAGE|99|0.012\n"},
      {Lines{"a\r\nb", "c|d|e|f\n"}, "CPU_USAGE|a  b\nCPU_USAGE|c|d|e|f \n0.012\n"},
  };
  for (const Case& c : cases) {
    std::string payload;
    writeValueBlock(payload, "CPU_USAGE", c.outcome, 0.0123);
    EXPECT_EQ(payload, c.block);
  }
}

TEST(EngineTest, RecordsOutcomesAndPrintsNumberedLines) {
  AgentState st;
  st.pg_available = false;
  std::string payload;
  testing::internal::CaptureStdout();
  // The position and total are only printed; the counters follow the calls, so numbering 1, 3, 3
  // still gives three attempts.
  collectMetricWithIndex(st, payload, "cpu_usage", oneValue, 1, 3);
  collectMetricWithIndex(st, payload, "pg_locks", failsWithLines, 3, 3);
  collectMetricWithIndex(st, payload, "pg_locks", fourBars, 3, 3);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(st.metrics_attempted, 3);
  EXPECT_EQ(st.metrics_success, 2);
  EXPECT_EQ(st.metrics_failed, 1);
  EXPECT_EQ(st.failed_metrics, (std::vector<std::string>{"pg_locks"}));
  ASSERT_EQ(st.metric_times.size(), 3u);
  // Times are kept in call order, so index 1 is the failing call.
  EXPECT_FALSE(st.metric_times[1].success);
  // In the line checked next, the 11 characters of "pg_locks..." and 29 spaces make up 40 columns.
  EXPECT_TRUE(out.starts_with("[INFO] [001/003] cpu_usage..."));
  // A PostgreSQL metric run without PostgreSQL carries the N/D mark.
  EXPECT_NE(out.find("[INFO] [003/003] pg_locks..." + std::string(29, ' ') + " ⚫ N/D "),
            std::string::npos);
  EXPECT_TRUE(payload.starts_with("CPU_USAGE|42|"));
  EXPECT_NE(payload.find("\nLOCKS|ERROR|"), std::string::npos);
  EXPECT_NE(payload.find("\nLOCKS|a|b|c|d\n"), std::string::npos);
}

Result<Lines> collectFixedLine(const CollectContext&) { return Lines{"fixed"}; }

TEST(EngineTest, UnknownNamesLeaveAGapInTheNumbering) {
  TempDir dir;
  AgentState st;
  st.color_green = st.color_reset = "";
  st.config_file = dir.file("cfg");
  st.pg_available = true;
  writeTestFile(st.config_file,
                "[INI-AREA-DE-EXECUCAO]\n[t]\nfixed_metric\nno_such_metric\nfixed_metric\n"
                "[FIM-AREA-DE-EXECUCAO]\n");
  std::string payload;
  testing::internal::CaptureStdout();
  const MetricEntry table[] = {{"fixed_metric", collectFixedLine}};
  collectAllMetrics(st, payload, {"fixed_metric", "no_such_metric", "fixed_metric"}, table);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[001/003] fixed_metric"), std::string::npos) << out;
  EXPECT_NE(out.find("[INFO] Warning: Unknown metric: no_such_metric\n"), std::string::npos);
  EXPECT_NE(out.find("[003/003] fixed_metric"), std::string::npos);
  // The unknown name used up number 2 but is not an attempt.
  EXPECT_EQ(st.metrics_attempted, 2);
  EXPECT_EQ(payload.find("FIXED_METRIC|fixed|"), 0u) << payload;
}
