#pragma once
// The catalogue of every metric the agent can collect: what its value lines
// mean, field by field. The agent's dispatch table and default frequency
// lists are held to it by tests; the central service decodes payloads with
// it, names its series, units and help texts from it, and lays its pages
// out by its families. docs/metrics.md is generated from it.
//
// A metric's pattern mirrors one value line, one "|"-separated field pattern
// per field of the line:
//   "<name>"        text that tells the lines of one block apart (a database,
//                   a device, a state): the label `name` of every sample of
//                   the line;
//   "[name]"        a text fact kept as text (a version, a setting, a state);
//   "[name:size]"   a size written for people ("12 MB"), kept as text;
//   "[name:free]"   free text (a query, a command line), kept as text;
//   "{name}"        a number. Literal text may stand around it in the same
//                   field ("freq={hertz*1000000}MHz"), which must match
//                   exactly; one field may hold several numbers between
//                   literal texts ("{sessions}/{max_connections}"). "{name*k}" multiplies it by k into base units.
//                   A name ending in "_total" is a counter (a rate is read
//                   from it), any other a gauge. The unit comes from the
//                   name's ending (before "_total"): "_bytes", "_seconds",
//                   "_ratio", "_celsius", "_hertz", "_bits_per_second",
//                   "_per_second"; otherwise a count. "{}" is the metric's
//                   one value, with no field name of its own;
//   "*"             (last only) the rest of the line, ignored;
//   anything else   literal text the field must equal.
// A line that does not fit its pattern yields nothing. An empty pattern
// marks a metric whose lines carry nothing to decode (a fixed text).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

enum class MetricSource { kPostgres, kSystem, kHighAvailability, kAgent };

struct MetricDef {
  std::string_view name;       // lower case, as the configuration file lists it
  std::string_view block;      // the block name it writes into the payload
  std::string_view family;     // the section it belongs to, e.g. "Locks and waits"
  std::string_view frequency;  // its default section ("03m", "15m", "30m", "60m"), "" when none
  MetricSource source;
  std::string_view pattern;
  std::string_view help;       // one line, no final full stop
};

// Every metric, grouped by family in the order the families are shown.
std::span<const MetricDef> metricCatalogue();

// The entry of a metric name (lower or upper case); nullptr when unknown.
const MetricDef* findMetric(std::string_view name);

// The entries that write a block name, in catalogue order.
const std::vector<const MetricDef*>& metricsOfBlock(std::string_view block);

// The families in display order.
std::vector<std::string_view> catalogueFamilies();

std::string_view sourceName(MetricSource s);

enum class FieldKind { kLabel, kGauge, kCounter, kText, kLiteral, kRest };

struct FieldDef {
  FieldKind kind;
  std::string name;    // "" for a literal, the rest, or a "{}" value
  std::string unit;    // "bytes", "seconds", "ratio", "count", ... (numbers only)
  std::string note;    // "size" or "free" for such texts
  double scale = 1;
  std::string prefix, suffix;  // literal text around a number; the literal itself
  size_t part = 0;             // which "|"-separated field of the line it is in
};

// The fields of a pattern, in line order. Fails on a malformed pattern.
[[nodiscard]] Result<std::vector<FieldDef>> patternFields(std::string_view pattern);

// The fields of a catalogue entry (its pattern is checked by the tests).
const std::vector<FieldDef>& fieldsOf(const MetricDef& m);

// One value line decoded.
struct DecodedLine {
  std::vector<std::pair<std::string, std::string>> labels;  // in field order
  std::vector<std::pair<std::string, double>> numbers;      // field name, value in base units
  std::vector<std::pair<std::string, std::string>> texts;   // field name, text
};

// Decodes a line against a metric's fields; nullopt when it does not fit.
std::optional<DecodedLine> decodeLine(std::span<const FieldDef> fields, std::string_view line);

// The catalogue as Markdown (docs/metrics.md).
std::string catalogueMarkdown();
