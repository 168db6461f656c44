#include "central/history/fleet_figures.h"

#include <gtest/gtest.h>

// The server page's transaction rate grows only with databases present in
// both payloads, so databases coming and going on the cluster never hide it.
TEST(FleetFiguresTest, TransactionRateCountsDatabasesInBothSamples) {
  using Counts = std::map<std::string, double>;
  struct Case {
    const char* name;
    Counts before, after;
    double seconds;
    std::optional<double> rate;
  };
  const Case cases[] = {
      {"steady growth", {{"app", 100}, {"postgres", 10}}, {{"app", 160}, {"postgres", 30}}, 10, 8.0},
      {"a database dropped", {{"app", 100}, {"gone", 5000}}, {{"app", 130}}, 10, 3.0},
      {"a database created", {{"app", 100}}, {{"app", 130}, {"new", 9000}}, 10, 3.0},
      {"counters reset", {{"app", 100}, {"reset", 500}}, {{"app", 120}, {"reset", 3}}, 10, 2.0},
      {"nothing in common", {{"a", 1}}, {{"b", 2}}, 10, std::nullopt},
      {"no time between", {{"app", 1}}, {{"app", 2}}, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transactionRate(c.before, c.after, c.seconds), c.rate) << c.name;
  }
}

TEST(FleetFiguresTest, TransactionsAreReadPerDatabase) {
  auto parsed = parsePayload(
      "#AALL141226101010313249abcdefabcdefSN\n"
      "CONNECTION_POOL_STATS|app|3|120|4|1|2|3|4\n"
      "CONNECTION_POOL_STATS|postgres|1|10|0|1|2|3|4\n"
      "0.010\n"
      "#F01M141226101010313249abcdefabcdefSN|001|001|000|0.0100|001|0.010|0.000|0%\n");
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(keyFigures(*parsed).transactions,
            (std::map<std::string, double>{{"app", 124}, {"postgres", 10}}));
}
