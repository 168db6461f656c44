// Every name of every built-in list has a collector in the dispatch table.
#include "collect/metric_lists.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/text.h"
#include "metrics/dispatch.h"

namespace {

void expectAllResolve(const std::string& list, std::span<const char* const> names) {
  // An empty list would pass the loop below without checking anything.
  EXPECT_FALSE(names.empty()) << list;
  // Listed names may be in mixed case, while the table's names are lower case, so each is lowered
  // before the lookup.
  for (const char* name : names) {
    EXPECT_NE(findCollector(toLower(name)), nullptr) << list << ": " << name;
  }
}

}  // namespace

TEST(MetricListsTest, EveryListedNameHasACollector) {
  for (const DefaultSection& section : defaultSections()) {
    if (std::string(section.header) == "[05m]") continue;  // written empty
    expectAllResolve(section.header, section.names);
  }
  expectAllResolve("operating-system names", operatingSystemMetrics());
  expectAllResolve("all with PostgreSQL", allMetricsWithPostgres());
  expectAllResolve("all without PostgreSQL", allMetricsWithoutPostgres());
  // Hint names are looked up as they stand, so they have to be written in lower case already.
  for (const FailureHint& h : failureHints()) {
    EXPECT_NE(findCollector(h.metric), nullptr) << "hint for " << h.metric;
  }
}

TEST(MetricListsTest, DispatchTableNamesAreUniqueAndLowerCase) {
  std::set<std::string_view> seen;
  for (const MetricEntry& e : dispatchTable()) {
    // insert reports false in second when the name was already there.
    EXPECT_TRUE(seen.insert(e.name).second) << "twice: " << e.name;
    EXPECT_EQ(toLower(e.name), e.name);
    EXPECT_NE(e.collect, nullptr) << e.name;
  }
  // Adding or removing a collector means changing this count too.
  EXPECT_EQ(dispatchTable().size(), 156u);
}
