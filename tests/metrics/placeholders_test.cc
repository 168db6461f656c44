/*
 * Checks metrics that answer with a fixed line instead of measuring something. Collectors are
 * looked up by name in the dispatch table and run on a default state, so the lines cannot depend
 * on settings or a database. One test goes on to the payload writer, to show how such a line is
 * written out.
 */
#include "metrics/placeholders.h"

#include <gtest/gtest.h>

#include "collect/engine.h"
#include "metrics/dispatch.h"

namespace {

TEST(PlaceholdersTest, FixedLinesThroughTheDispatchTable) {
  struct Case {
    const char* metric;
    const char* line;
  };
  const Case cases[] = {
      {"top_queries_time", "pg_stat_statements_required"},
      {"plan_cache_efficiency", "pg_stat_statements_not_enabled"},
      {"index_bloat_details", "pgstattuple_not_installed"},
      {"invalid_login_attempts", "0_failed_attempts"},
      {"failed_logins", "0"},
      {"complete_schema_snapshot", "ERROR"},
      {"active_session_history", "ERROR"},
      {"network_latency", "ERROR"},
      {"network_quality", "ERROR"},
  };
  for (const Case& c : cases) {
    Collector collect = findCollector(c.metric);
    // A null collector must stop the test here, since the next step calls it.
    ASSERT_NE(collect, nullptr) << c.metric;
    AgentState st;
    auto lines = collect(st);
    ASSERT_TRUE(lines.has_value()) << c.metric;
    EXPECT_EQ(*lines, Lines({c.line})) << c.metric;
  }
}

TEST(PlaceholdersTest, EveryNameOfTheFamilyIsRegistered) {
  for (const char* name :
       {"patroni_status", "ha_patroni_api_cluster", "ha_patroni_api_patroni", "pgbouncer_stats",
        "corvail_backup", "collector_telemetry"}) {
    EXPECT_NE(findCollector(name), nullptr) << name;
  }
}

// A fixed "ERROR" line counts as collected and is written as a value.
TEST(PlaceholdersTest, ErrorTextIsAValueNotAFailure) {
  AgentState st;
  std::string payload;
  // The last argument comes out with three decimals, so 0.0004 is written as 0.000.
  writeValueBlock(payload, payloadName("network_quality"), collectNetworkQuality(st), 0.0004);
  EXPECT_EQ(payload, "NETWORK_QUALITY|ERROR|0.000\n");
}

}  // namespace
