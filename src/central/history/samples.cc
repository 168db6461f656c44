/*
 * Turns stored payloads into rows of numbers and changed text facts, and reads them back as series
 * in buckets. On the write side decodeSamples walks the hours under a lock, decodes each server's
 * payloads and moves the done mark only once the whole hour is stored. On the read side
 * querySeries joins the stored samples with payloads received from that mark on, decoded on the
 * fly by the same decodeHourOf, then filters by label and hands the points to bucketSeries. Both
 * sides meet in the series key, which seriesKey builds and splitSeriesKey takes apart.
 */
#include "central/history/samples.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "central/history/latest.h"
#include "protocol/payload_format.h"

namespace {

// JSON escapes control characters inside strings, so this raw byte can't occur in the label part;
// the first one in a key ends the field.
constexpr char kUnitSeparator = '\x1f';
constexpr size_t kMaxBuckets = 1000;
// A text fact longer than this (a query's text) is kept cut.
constexpr size_t kMaxFactBytes = 1024;

double nan() { return std::numeric_limits<double>::quiet_NaN(); }

// The points of each series key as (time, value). The store gives a key's
// points in runs, so the last key's list is kept at hand.
KeyPoints pointsByKey(const std::vector<SamplePoint>& points) {
  KeyPoints by_key;
  // Both pointers aim into map nodes, which std::map doesn't move on insertion. A key that comes
  // back after another finds its old list through try_emplace, so a broken run costs a lookup, not
  // points.
  std::vector<std::pair<double, double>>* last = nullptr;
  const std::string* last_key = nullptr;
  for (const SamplePoint& p : points) {
    if (!last_key || *last_key != p.key) {
      auto it = by_key.try_emplace(p.key).first;
      last = &it->second;
      last_key = &it->first;
    }
    last->emplace_back(p.ts, p.value);
  }
  return by_key;
}

// Oldest first, those of one time in the order read. They come hour by
// hour, each in order: mostly in order already, which a check sees for
// less than a sort.
void sortByTime(std::vector<std::pair<double, double>>& pts) {
  auto earlier = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(pts.begin(), pts.end(), earlier)) std::stable_sort(pts.begin(), pts.end(), earlier);
}

}  // namespace

// The JSON object sorts its names, so the order of the labels doesn't matter: b=2, a=1 and a=1,
// b=2 both end in {"a":"1","b":"2"}. A name given twice keeps its last value.
std::string seriesKey(std::string_view field, const std::vector<std::pair<std::string, std::string>>& labels) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [name, value] : labels) j[name] = value;
  std::string out(field);
  out += kUnitSeparator;
  // Without the replace handler, dump throws on a label that isn't valid UTF-8; with it the bad
  // bytes become U+FFFD.
  out += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return out;
}

SeriesKeyParts splitSeriesKey(const std::string& key) {
  SeriesKeyParts p;
  size_t sep = key.find(kUnitSeparator);
  p.field = key.substr(0, sep);
  if (sep == std::string::npos) return p;
  // The false turns exceptions off: broken JSON gives a discarded value, which is no object, so
  // the caller gets the field with no labels.
  auto j = nlohmann::json::parse(key.substr(sep + 1), nullptr, false);
  if (!j.is_object()) return p;
  for (const auto& [name, value] : j.items()) {
    if (value.is_string()) p.labels[name] = value.get<std::string>();
  }
  return p;
}

namespace {

// `only`: decodes that metric alone (its rows and text facts), as a series
// query needs of the arrivals not decoded yet; empty: every metric, and the
// agent's version.
DecodedHour decodeHourOf(const std::vector<CollectedPayload>& payloads, std::map<std::string, std::string> known,
                         std::string_view only) {
  struct Building {
    std::vector<double> times;
    std::map<std::string, size_t> columns;
    std::vector<std::map<size_t, double>> rows;
  };
  std::map<std::string, Building> by_metric;
  // Updated as the loop goes, so each text is compared with the one just before it: A, A, B, A
  // give the facts A, B, A when nothing was known. This needs the payloads in order of time.
  std::map<std::string, std::string>& last_fact = known;  // metric + key -> value
  DecodedHour out;
  for (const CollectedPayload& p : payloads) {
    auto parsed = parsePayload(p.text);
    if (!parsed) continue;
    // The agent's version, from the header: a change is an agent update.
    if (only.empty() && !parsed->version_digits.empty()) {
      std::string key = seriesKey("version", {});
      auto [it, fresh] = last_fact.try_emplace(std::string(kAgentFactMetric) + '\n' + key, parsed->version_digits);
      if (fresh || it->second != parsed->version_digits) {
        it->second = parsed->version_digits;
        out.facts.push_back({std::string(kAgentFactMetric), key, parsed->version_digits, p.collected_unix});
      }
    }
    std::set<std::string_view> used;
    size_t lines_left = kMaxLinesPerServer;
    for (const ValueBlock& b : parsed->blocks) {
      if (b.name.empty() || b.error) continue;
      const MetricDef* def = metricOfBlock(b, used);
      if (!def) continue;
      used.insert(def->name);
      const std::vector<FieldDef>& fields = fieldsOf(*def);
      // The per-metric limit cuts one block, lines_left the payload as a whole: once it reaches 0,
      // later blocks get n = 0 and add nothing.
      size_t n = std::min({b.values.size(), kMaxLinesPerMetric, lines_left});
      lines_left -= n;
      // Skipped only after the metric is marked used and its lines are counted, so a query for one
      // metric takes the same lines the full decode would.
      if (!only.empty() && def->name != only) continue;
      Building& m = by_metric[std::string(def->name)];
      std::map<size_t, double> row;
      for (size_t i = 0; i < n; ++i) {
        auto d = decodeLine(fields, b.values[i]);
        if (!d) continue;
        for (const auto& [field, value] : d->numbers) {
          auto [it, fresh] = m.columns.try_emplace(seriesKey(field, d->labels), m.columns.size());
          // emplace leaves an existing entry alone: if two lines of a block yield the same series,
          // the first counts.
          row.emplace(it->second, value);
        }
        for (const auto& [field, text] : d->texts) {
          std::string key = seriesKey(field, d->labels);
          std::string value = text.substr(0, kMaxFactBytes);
          auto [it, fresh] = last_fact.try_emplace(std::string(def->name) + '\n' + key, value);
          if (!fresh && it->second == value) continue;
          it->second = value;
          out.facts.push_back({std::string(def->name), key, value, p.collected_unix});
        }
      }
      // A time is stored only together with a row, which keeps times and rows the same length and
      // the index t valid for both.
      if (row.empty()) continue;
      m.times.push_back(p.collected_unix);
      m.rows.push_back(std::move(row));
    }
  }
  for (auto& [metric, m] : by_metric) {
    SamplesRow r;
    r.metric = metric;
    r.times = m.times;
    r.keys.resize(m.columns.size());
    for (const auto& [key, column] : m.columns) r.keys[column] = key;
    // One run of times per series: with 3 times, column 1 at t = 2 sits at 1 * 3 + 2 = 5.
    // seriesPointsOf and pointsOf read with the same formula.
    r.vals.assign(m.times.size() * m.columns.size(), nan());
    for (size_t t = 0; t < m.rows.size(); ++t) {
      for (const auto& [column, value] : m.rows[t]) r.vals[column * m.times.size() + t] = value;
    }
    out.rows.push_back(std::move(r));
  }
  return out;
}

}  // namespace

DecodedHour decodeHour(const std::vector<CollectedPayload>& payloads, std::map<std::string, std::string> known) {
  return decodeHourOf(payloads, std::move(known), {});
}

Result<int> decodeSamples(Db& db, int max_hours) {
  int hours = 0;
  auto ran = withSamplesLock(db, [&]() -> Status {
    while (max_hours == 0 || hours < max_hours) {
      auto next = nextSamplesHour(db);
      if (!next) return std::unexpected(next.error());
      if (!*next) break;
      double hour = **next;
      auto servers = serversReceivedIn(db, hour);
      if (!servers) return std::unexpected(servers.error());
      for (const std::string& sid : *servers) {
        auto payloads = payloadsReceivedIn(db, sid, hour, hour + 3600);
        if (!payloads) return std::unexpected(payloads.error());
        auto known = lastFactsBefore(db, sid, hour);
        if (!known) return std::unexpected(known.error());
        DecodedHour decoded = decodeHour(*payloads, std::move(*known));
        if (auto s = insertSamples(db, sid, hour, decoded.rows, decoded.facts); !s) return s;
      }
      // Marked only after the last server's insert: an error above returns first and leaves the
      // hour unmarked. Readers take payloads from this mark on, so moving it early would hide
      // arrivals not yet stored.
      if (auto s = markSamplesDone(db, hour + 3600); !s) return s;
      ++hours;
    }
    return {};
  });
  if (!ran) return std::unexpected(ran.error());
  return hours;
}

std::vector<SeriesAnswer> bucketPoints(const std::vector<SamplePoint>& points, bool rate, double from, double to,
                                       double step) {
  return bucketSeries(pointsByKey(points), rate, from, to, step);
}

// Takes the map by value so it can sort and move the lists. step must be above 0, since it divides
// below. A series with no point in the range is still returned, with no buckets.
std::vector<SeriesAnswer> bucketSeries(KeyPoints by_key, bool rate, double from, double to, double step) {
  std::vector<SeriesAnswer> out;
  for (auto& [key, pts] : by_key) {
    sortByTime(pts);
    std::vector<std::pair<double, double>> values;
    if (rate) {
      for (size_t i = 1; i < pts.size(); ++i) {
        double dt = pts[i].first - pts[i - 1].first, dv = pts[i].second - pts[i - 1].second;
        if (dt <= 0 || dv < 0) continue;  // the same run twice, or a reset
        // The rate bears the later sample's time: 50 at 100 s and 170 at 160 s give 120 / 60 = 2
        // per second at 160 s. A single sample gives none.
        values.emplace_back(pts[i].first, dv / dt);
      }
    } else {
      values = std::move(pts);
    }
    SeriesAnswer a;
    a.key = key;
    for (const auto& [t, v] : values) {
      if (t < from || t > to) continue;
      // With from 1000 and step 60, a point at 1130 is floor(130 / 60) = 2 steps in, so its bucket
      // starts at 1120.
      double start = from + std::floor((t - from) / step) * step;
      if (a.buckets.empty() || a.buckets.back().t != start) {
        a.buckets.push_back({start, v, v, 0, 0});
      }
      Bucket& b = a.buckets.back();
      b.min = std::min(b.min, v);
      b.max = std::max(b.max, v);
      // Running mean, no sum kept: 4 then 10 gives 0 + 4 / 1 = 4, then 4 + 6 / 2 = 7.
      b.mean += (v - b.mean) / ++b.count;
    }
    out.push_back(std::move(a));
  }
  return out;
}

// Reads from the done mark with no end to the time of receipt. Nothing is passed as known, so the
// first text of each key comes out as a fact even if the stored one is the same.
Result<DecodedHour> undecodedSince(Db& db, const std::string& server_id, double from, std::string_view metric) {
  auto done = samplesDoneUntil(db);
  if (!done) return std::unexpected(done.error());
  auto payloads = payloadsReceivedIn(db, server_id, *done, std::nullopt, from);
  if (!payloads) return std::unexpected(payloads.error());
  return decodeHourOf(*payloads, {}, metric);
}

Result<KeyPoints> seriesPointsOf(Db& db, const std::string& server_id, const std::string& metric,
                                 const std::vector<std::string>& fields, double from, double to,
                                 const DecodedHour& recent) {
  auto decoded = keySamplesOf(db, server_id, metric, fields, from, to);
  if (!decoded) return std::unexpected(decoded.error());
  KeyPoints by_key;
  for (KeySamples& k : *decoded) {
    if (k.points.empty()) continue;  // a key of the rows without a sample in the range
    auto& points = by_key[std::move(k.key)];
    if (points.empty()) {
      points = std::move(k.points);
    } else {
      points.insert(points.end(), k.points.begin(), k.points.end());
    }
  }
  for (const SamplesRow& row : recent.rows) {
    if (row.metric != metric) continue;
    for (size_t c = 0; c < row.keys.size(); ++c) {
      std::string_view field = std::string_view(row.keys[c]).substr(0, row.keys[c].find(kUnitSeparator));
      if (!fields.empty() && std::find(fields.begin(), fields.end(), field) == fields.end()) continue;
      std::vector<std::pair<double, double>>* points = nullptr;
      for (size_t t = 0; t < row.times.size(); ++t) {
        double v = row.vals[c * row.times.size() + t];
        if (std::isnan(v) || row.times[t] < from || row.times[t] > to) continue;
        if (!points) points = &by_key[row.keys[c]];
        points->emplace_back(row.times[t], v);
      }
    }
  }
  return by_key;
}

Result<std::vector<SamplePoint>> pointsOf(Db& db, const std::string& server_id, const std::string& metric,
                                          const std::string& field, double from, double to,
                                          const DecodedHour& recent) {
  auto decoded = samplesOf(db, server_id, metric, field, from, to);
  if (!decoded) return std::unexpected(decoded.error());
  std::vector<SamplePoint> points = std::move(*decoded);
  for (const SamplesRow& row : recent.rows) {
    if (row.metric != metric) continue;
    for (size_t c = 0; c < row.keys.size(); ++c) {
      // The separator in the prefix keeps a field calls from also matching calls_total.
      if (!field.empty() && !row.keys[c].starts_with(field + kUnitSeparator)) continue;
      for (size_t t = 0; t < row.times.size(); ++t) {
        double v = row.vals[c * row.times.size() + t];
        if (!std::isnan(v) && row.times[t] >= from && row.times[t] <= to) points.push_back({row.times[t], row.keys[c], v});
      }
    }
  }
  return points;
}

std::map<std::map<std::string, std::string>, double> counterIncreases(const std::vector<SamplePoint>& points) {
  return counterIncreases(pointsByKey(points));
}

// Points 10, 15, 3, 8 at rising times go up by 5 and 5, so their sum is 10.
std::map<std::map<std::string, std::string>, double> counterIncreases(KeyPoints by_key) {
  std::map<std::map<std::string, std::string>, double> out;
  for (auto& [key, pts] : by_key) {
    sortByTime(pts);
    double sum = 0;
    for (size_t i = 1; i < pts.size(); ++i) {
      double dv = pts[i].second - pts[i - 1].second;
      if (dv > 0 && pts[i].first > pts[i - 1].first) sum += dv;
    }
    // Added, not assigned: the field is dropped here, so series of several fields with the same
    // labels share one sum.
    out[splitSeriesKey(key).labels] += sum;
  }
  return out;
}

Result<SeriesResult> querySeries(Db& db, const SeriesQuery& q, const DecodedHour* recent) {
  const MetricDef* def = findMetric(q.metric);
  if (!def) return fail("no metric " + q.metric);
  const FieldDef* field = nullptr;
  for (const FieldDef& f : fieldsOf(*def)) {
    if ((f.kind == FieldKind::kGauge || f.kind == FieldKind::kCounter) && f.name == q.field) field = &f;
  }
  if (!field) return fail("metric " + q.metric + " has no number field " + q.field);
  SeriesResult r;
  r.rate = field->kind == FieldKind::kCounter;
  r.unit = r.rate ? field->unit + " per second" : field->unit;
  r.step = q.step > 0 ? q.step : std::max(1.0, std::ceil((q.to - q.from) / kMaxBuckets));
  // An asked step that is too fine is widened: 10 s over 86400 s would be 8640 steps, so it
  // becomes ceil(86.4) = 87 s.
  if ((q.to - q.from) / r.step > kMaxBuckets) r.step = std::ceil((q.to - q.from) / kMaxBuckets);

  // A rate needs the sample before the range.
  double lead = r.rate ? 3600 : 0;
  // Arrivals not decoded yet are read from their payloads (only the
  // metric's lines, when read here for this query alone).
  Result<DecodedHour> read;
  if (!recent) {
    read = undecodedSince(db, q.server_id, q.from - lead, def->name);
    if (!read) return std::unexpected(read.error());
    recent = &*read;
  }
  // (an unnamed field, as ever, reads the metric's every series)
  std::vector<std::string> fields;
  if (!q.field.empty()) fields.push_back(q.field);
  auto got = seriesPointsOf(db, q.server_id, std::string(def->name), fields, q.from - lead, q.to, *recent);
  if (!got) return std::unexpected(got.error());
  KeyPoints by_key = std::move(*got);
  // Only the series whose labels match every asked one.
  if (!q.labels.empty()) {
    std::erase_if(by_key, [&](const auto& entry) {
      SeriesKeyParts parts = splitSeriesKey(entry.first);
      for (const auto& [name, value] : q.labels) {
        auto it = parts.labels.find(name);
        if (it == parts.labels.end() || it->second != value) return true;
      }
      return false;
    });
  }
  // The range starts at q.from, without the lead: earlier samples serve only to form the first
  // rate.
  r.series = bucketSeries(std::move(by_key), r.rate, q.from, q.to, r.step);
  return r;
}
