#pragma once
// A server's newest value of every metric, whatever run carried it: what an
// accepted payload adds (decoded once, at ingest) and how the readers see
// the merged row.

#include <optional>
#include <set>
#include <string_view>
#include <string>
#include <vector>

#include "base/error.h"
#include "central/store/db.h"
#include "central/store/store.h"
#include "protocol/metric_catalogue.h"
#include "protocol/payload_format.h"

// Value lines kept per metric and per server: a host that writes more has
// the excess dropped (and counted), so one host cannot make every reader of
// the fleet slow.
inline constexpr size_t kMaxLinesPerMetric = 64;
inline constexpr size_t kMaxLinesPerServer = 5000;

// The catalogue entry a block's lines belong to, among the block's metrics
// not in `used`: one whose numbers or fixed texts its first line fits, else
// one whose pattern it fits, else the first; nullptr when none is left.
const MetricDef* metricOfBlock(const ValueBlock& b, const std::set<std::string_view>& used);

// What the payload adds to its server's newest values. Each block is keyed
// by the catalogue's metric name (a block two metrics write goes to the one
// whose line shape it has, and a repeated block to the next such metric).
LatestUpdate latestUpdateOf(const ParsedPayload& p);

// The header's date stamp (ddmmyyHHMMSS) as "YYYY-MM-DD HH:MM:SS", or "" when
// it is not a real date and time.
std::string stampAsTimestamp(std::string_view stamp);

// One metric as the merged row holds it.
struct LatestMetric {
  std::string key;                  // metric name (or lower-case block name when unknown)
  const MetricDef* def = nullptr;   // nullptr when the catalogue does not know it
  double collected_unix = 0;        // the run that gave `lines`
  std::string frequency, seconds;
  std::vector<std::string> lines;
  bool has_value = false;           // false: it failed every time so far
  std::optional<double> failed_unix;  // its latest run failed, at this time
  std::string failed_frequency;
};

// One frequency's latest run.
struct LatestRun {
  std::string frequency;
  double collected_unix = 0, received_unix = 0;
  int attempted = 0, succeeded = 0, failed = 0;
  double collection_seconds = 0;
};

struct LatestView {
  std::vector<LatestRun> runs;        // shortest frequency first
  std::vector<LatestMetric> metrics;  // in catalogue order, unknown ones last
};

// Reads a server's newest values as the store gives them (LatestValues):
// its runs, and one object or an array of objects of metrics and failures,
// each metric's newest entry taken; what does not parse is left out.
LatestView parseLatest(const std::string& runs_json, const std::string& metrics_json);

// Fills the newest values of servers whose payloads were stored before the
// service kept them; returns how many payloads it merged.
[[nodiscard]] Result<int> backfillLatest(Db& db);
