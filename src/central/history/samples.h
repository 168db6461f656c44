#pragma once
// A metric's history: stored payloads decoded once, by the upkeep, into
// typed samples an hour of arrivals at a time; and read back as one series
// over a time range, downsampled, counters as rates.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "central/store/db.h"
#include "central/store/store.h"
#include "protocol/metric_catalogue.h"

// The key of one series within a metric: the field, a unit separator, and
// the line's labels as a JSON object ("{}" when it has none).
std::string seriesKey(std::string_view field, const std::vector<std::pair<std::string, std::string>>& labels);
struct SeriesKeyParts {
  std::string field;
  std::map<std::string, std::string> labels;
};
SeriesKeyParts splitSeriesKey(const std::string& key);

// The text facts of the agent's own version (from each payload's header)
// are filed under this metric name.
inline constexpr std::string_view kAgentFactMetric = "agent";

// Decodes one server's payloads of an hour into a row per metric and the
// text facts where they change from `known` ("metric\nkey" -> the value
// before the hour).
struct DecodedHour {
  std::vector<SamplesRow> rows;
  std::vector<TextFactRow> facts;
};
DecodedHour decodeHour(const std::vector<CollectedPayload>& payloads,
                       std::map<std::string, std::string> known = {});

// Decodes every ended hour of arrivals not decoded yet, at most `max_hours`
// of them (0: all); returns how many it did. Another instance doing it
// already: 0.
[[nodiscard]] Result<int> decodeSamples(Db& db, int max_hours);

// One series over [from, to], downsampled to buckets of `step` seconds:
// each bucket's minimum, maximum and mean. A counter is read as its rate
// per second between consecutive samples of one label set; a fall (a
// restart or reset) gives no rate.
struct SeriesQuery {
  std::string server_id, metric, field;
  std::map<std::string, std::string> labels;  // every one must match
  double from = 0, to = 0, step = 0;          // step 0: chosen for at most 1000 buckets
};
struct Bucket {
  double t = 0;  // its start
  double min = 0, max = 0, mean = 0;
  int count = 0;
};
struct SeriesAnswer {
  std::string key;  // field and labels of the series
  std::vector<Bucket> buckets;
};
struct SeriesResult {
  double step = 0;
  bool rate = false;
  std::string unit;
  std::vector<SeriesAnswer> series;
};
// The server's arrivals not decoded yet, collected from `from` on, decoded:
// what a series query reads besides the samples. Read once, it serves every
// query of one page.
// With `metric`, only that metric's lines are decoded (no other rows, no
// agent version).
[[nodiscard]] Result<DecodedHour> undecodedSince(Db& db, const std::string& server_id, double from,
                                                 std::string_view metric = {});

// `recent`: that server's undecoded arrivals when the caller has read them
// already (nullptr: read here).
[[nodiscard]] Result<SeriesResult> querySeries(Db& db, const SeriesQuery& q, const DecodedHour* recent = nullptr);

// The points of one series key list, made into rates where `rate`, then
// bucketed; pure, for the tests.
std::vector<SeriesAnswer> bucketPoints(const std::vector<SamplePoint>& points, bool rate, double from, double to,
                                       double step);
// Each series key's points as (time, value), in the order read.
using KeyPoints = std::map<std::string, std::vector<std::pair<double, double>>>;
// The same as bucketPoints, of points already gathered by key.
std::vector<SeriesAnswer> bucketSeries(KeyPoints by_key, bool rate, double from, double to, double step);

// The samples of one metric field in [from, to] (every field when `field`
// is empty): the decoded ones and those of `recent` (the arrivals not
// decoded yet).
[[nodiscard]] Result<std::vector<SamplePoint>> pointsOf(Db& db, const std::string& server_id,
                                                        const std::string& metric, const std::string& field,
                                                        double from, double to, const DecodedHour& recent);

// The same samples as pointsOf, of some fields (none: every field),
// gathered by series key: each key's points in the order pointsOf gives
// them, without a copy of the key per point.
[[nodiscard]] Result<KeyPoints> seriesPointsOf(Db& db, const std::string& server_id, const std::string& metric,
                                               const std::vector<std::string>& fields, double from, double to,
                                               const DecodedHour& recent);

// How much a counter rose over its points, per label set: the sum of the
// rises between consecutive samples (a fall, a restart or a reset, adds
// nothing); pure, for the tests.
std::map<std::map<std::string, std::string>, double> counterIncreases(const std::vector<SamplePoint>& points);
std::map<std::map<std::string, std::string>, double> counterIncreases(KeyPoints by_key);
