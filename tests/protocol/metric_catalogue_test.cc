// The metric catalogue: every pattern is well formed, value lines decode
// field by field into labels, numbers in base units and texts, a line of
// another shape decodes to nothing, and docs/metrics.md is the catalogue.
#include "protocol/metric_catalogue.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "central/central_service.h"
#include "test_support.h"

TEST(MetricCatalogueTest, EveryPatternIsWellFormedAndEveryFieldNamed) {
  for (const MetricDef& d : metricCatalogue()) {
    auto fields = patternFields(d.pattern);
    ASSERT_TRUE(fields.has_value()) << d.name << ": " << fields.error().message;
    EXPECT_FALSE(d.help.empty()) << d.name;
    EXPECT_FALSE(d.help.ends_with(".")) << d.name;
    EXPECT_FALSE(d.family.empty()) << d.name;
    EXPECT_TRUE(d.frequency.empty() || d.frequency == "03m" || d.frequency == "15m" || d.frequency == "30m" ||
                d.frequency == "60m")
        << d.name;
    for (const FieldDef& f : *fields) {
      EXPECT_NE(f.prefix, "-") << d.name << ": an unnamed field";
    }
  }
  // Each family's entries stand together.
  std::vector<std::string_view> runs;
  for (const MetricDef& d : metricCatalogue()) {
    if (runs.empty() || runs.back() != d.family) runs.push_back(d.family);
  }
  EXPECT_EQ(std::set<std::string_view>(runs.begin(), runs.end()).size(), runs.size()) << "a family is split";
  EXPECT_EQ(metricCatalogue().size(), 156u);
  EXPECT_EQ(findMetric("PG_CONNECTIONS"), findMetric("pg_connections"));
  EXPECT_EQ(findMetric("no_such_metric"), nullptr);
}

TEST(MetricCatalogueTest, PatternsThatAreMalformedAreRefused) {
  for (const char* bad : {"{a}{b}", "{A}", "<>", "[x:odd]", "*|{a}", "{a}|{a}", "{a*0}", "{a*x}", "{a}5"}) {
    EXPECT_FALSE(patternFields(bad).has_value()) << bad;
  }
}

TEST(MetricCatalogueTest, LinesDecodeFieldByField) {
  struct Case {
    const char* pattern;
    const char* line;
    bool fits;
    std::vector<std::pair<std::string, std::string>> labels;
    std::vector<std::pair<std::string, double>> numbers;
    std::vector<std::pair<std::string, std::string>> texts;
  };
  const Case cases[] = {
      // A scalar.
      {"{}", "8", true, {}, {{"", 8}}, {}},
      // A row of fields with literal text around numbers, scaled into base units.
      {"freq={hertz*1000000}MHz|<governor>", "freq=2400.5MHz|powersave", true, {{"governor", "powersave"}},
       {{"hertz", 2400.5e6}}, {}},
      // A labelled line with a counter, a ratio written as a percentage and a text.
      {"<database>|{blks_read_total}|{ratio*0.01}%|[size:size]", "app|12|99.5%|12 MB", true, {{"database", "app"}},
       {{"blks_read_total", 12}, {"ratio", 0.995}}, {{"size", "12 MB"}}},
      // A fixed word, and the rest of the line ignored.
      {"last_24h_vacuums|{tables}|*", "last_24h_vacuums|3|x|y", true, {}, {{"tables", 3}}, {}},
      // Another shape: too few or too many fields, a word for a number, a wrong literal.
      {"{a}|{b}", "1", false, {}, {}, {}},
      {"{a}|{b}", "1|2|3", false, {}, {}, {}},
      {"{a}", "N/D", false, {}, {}, {}},
      {"{a}", "nan", false, {}, {}, {}},
      {"{a}%", "5", false, {}, {}, {}},
      {"last_24h_vacuums|{a}", "other|1", false, {}, {}, {}},
  };
  for (const Case& c : cases) {
    auto fields = patternFields(c.pattern);
    ASSERT_TRUE(fields) << c.pattern;
    auto d = decodeLine(*fields, c.line);
    ASSERT_EQ(d.has_value(), c.fits) << c.pattern << " / " << c.line;
    if (!d) continue;
    EXPECT_EQ(d->labels, c.labels) << c.line;
    ASSERT_EQ(d->numbers.size(), c.numbers.size()) << c.line;
    for (size_t i = 0; i < c.numbers.size(); ++i) {
      EXPECT_EQ(d->numbers[i].first, c.numbers[i].first);
      EXPECT_DOUBLE_EQ(d->numbers[i].second, c.numbers[i].second) << c.line;
    }
    EXPECT_EQ(d->texts, c.texts) << c.line;
  }
}

// iostat's columns are numbers as the agent prints them (sysstat under the
// C locale): each is a gauge in base units, no text fact.
TEST(MetricCatalogueTest, IostatLinesAreGauges) {
  const MetricDef* m = findMetric("iostat");
  ASSERT_NE(m, nullptr);
  auto d = decodeLine(fieldsOf(*m), "sda|12.50|400.00|1.00|7.41|120.00|55.04|0.00");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->labels, (std::vector<std::pair<std::string, std::string>>{{"device", "sda"}}));
  EXPECT_TRUE(d->texts.empty());
  const std::vector<std::pair<std::string, double>> want = {
      {"reads_per_second", 12.5},       {"read_bytes_per_second", 409600}, {"read_merges_per_second", 1},
      {"read_merged_ratio", 0.0741},    {"write_bytes_per_second", 122880}, {"write_merged_ratio", 0.5504},
      {"discards_per_second", 0}};
  ASSERT_EQ(d->numbers.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(d->numbers[i].first, want[i].first);
    EXPECT_DOUBLE_EQ(d->numbers[i].second, want[i].second) << want[i].first;
  }
  // What the agent prints when iostat gives no device line is no series.
  EXPECT_FALSE(decodeLine(fieldsOf(*m), "Device|r/s|rkB/s|rrqm/s|iostat not available"));
}

TEST(MetricCatalogueTest, FieldsCarryKindAndUnitFromTheirNames) {
  auto fields = patternFields("{write_seconds_total*0.001}|{used_ratio}|{size_bytes}|{sessions}|[version]");
  ASSERT_TRUE(fields);
  EXPECT_EQ((*fields)[0].kind, FieldKind::kCounter);
  EXPECT_EQ((*fields)[0].unit, "seconds");
  EXPECT_EQ((*fields)[1].unit, "ratio");
  EXPECT_EQ((*fields)[2].unit, "bytes");
  EXPECT_EQ((*fields)[3].kind, FieldKind::kGauge);
  EXPECT_EQ((*fields)[3].unit, "count");
  EXPECT_EQ((*fields)[4].kind, FieldKind::kText);
}

// The documented catalogue is the one in code, and the service prints it.
TEST(MetricCatalogueTest, DocumentationIsTheCatalogue) {
  std::string doc = readTestFile(builtSourceDir() + "/docs/metrics.md");
  EXPECT_TRUE(doc == catalogueMarkdown()) << "regenerate with: pg_vardell_central metrics > docs/metrics.md";
  auto printed = runProgram({centralBinaryPath(), "metrics"});
  ASSERT_TRUE(printed.has_value()) << printed.error().message;
  EXPECT_TRUE(*printed == doc);
}
