#pragma once
// A server's newest values as people read them: a table per metric with a
// column per catalogue field (named, with its unit), the metric's age and
// its failure with the hint, grouped under the catalogue's families.

#include <string>
#include <utility>
#include <vector>

#include "central/history/latest.h"
#include "central/http/html.h"
#include "protocol/metric_catalogue.h"

// "45 s", "12 min", "5 h", "3 d".
std::string durationText(double seconds);

// A number in its catalogue unit, for people: sizes in binary multiples,
// ratios as percentages, durations in seconds.
std::string valueText(double v, const std::string& unit);

// The unit a column heading names ("" for counts and bytes, whose cells say it).
std::string unitHeading(const FieldDef& f);

// Rows of a two-column table of facts.
Html factRows(const std::vector<std::pair<std::string, std::string>>& facts);

// Lines past this many are folded away under a summary that counts them.
inline constexpr size_t kUnfoldedLines = 8;

// One metric's section: heading, help, age, failure and its lines.
Html metricTable(const LatestMetric& m, double now);

// Every metric of the view with a value or a failure, family by family.
Html metricTables(const LatestView& v, double now);

// The metrics whose latest run failed, with the hint for each.
Html failedTable(const LatestView& v, double now);
