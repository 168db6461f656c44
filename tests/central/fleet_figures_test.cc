#include "central/history/fleet_figures.h"

#include <gtest/gtest.h>

#include "central/history/samples.h"

// A counter's rate grows only with label sets (databases) present in both
// samples, so databases coming and going on the cluster, or a reset, never
// make a rate of their own; the transaction chart adds the rest up.
TEST(FleetFiguresTest, CounterRatesCountDatabasesInBothSamples) {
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
    std::vector<SamplePoint> points;
    for (const auto& [db, v] : c.before) points.push_back({1000, seriesKey("xact_commit_total", {{"database", db}}), v});
    for (const auto& [db, v] : c.after) {
      points.push_back({1000 + c.seconds, seriesKey("xact_commit_total", {{"database", db}}), v});
    }
    std::optional<double> rate;
    for (const SeriesAnswer& a : bucketPoints(points, true, 0, 2000, 2000)) {
      for (const Bucket& b : a.buckets) rate = rate.value_or(0) + b.mean;
    }
    EXPECT_EQ(rate, c.rate) << c.name;
  }
}
