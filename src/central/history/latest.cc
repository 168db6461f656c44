/*
 * Carries a payload's values into the form the store merges, and reads the merged form back.
 * latestUpdateOf assigns each block to a metric with metricOfBlock and writes two JSON objects,
 * one of values and one of failures, whose keys start with "!". parseLatest turns the stored JSON
 * into a LatestView, joining a metric's values and failure again. Both sides share one entry
 * layout, time, frequency, seconds and then the lines, so a change to it must be made in both.
 * backfillLatest sends payloads already stored through the same conversion.
 */
#include "central/history/latest.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "central/history/fleet_figures.h"

namespace {

// Appends `s` as a JSON string that PostgreSQL's jsonb accepts: quotes,
// backslashes and control characters escaped, a NUL (which jsonb refuses)
// and invalid UTF-8 replaced with U+FFFD.
void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == 0) {
        out += "\\ufffd";
      } else if (c < 0x20) {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // Well-formed UTF-8 only (no overlong forms, surrogates or code points
    // past U+10FFFF), as the database checks it.
    size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    bool valid = len > 0 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) {
      unsigned char n = static_cast<unsigned char>(s[i + k]);
      unsigned char lo = 0x80, hi = 0xBF;
      // Only the second byte has narrower bounds: after E0 and F0 a lower one would be an overlong
      // form, after ED a higher one a surrogate, and after F4 a higher one lies past U+10FFFF.
      if (k == 1 && c == 0xE0) lo = 0xA0;
      if (k == 1 && c == 0xED) hi = 0x9F;
      if (k == 1 && c == 0xF0) lo = 0x90;
      if (k == 1 && c == 0xF4) hi = 0x8F;
      valid = n >= lo && n <= hi;
    }
    if (valid) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\\ufffd";
      // Only one byte is skipped, so the next is judged afresh and no valid character is
      // swallowed: E2 82 41 gives two U+FFFD and then "A".
      ++i;
    }
  }
  out += '"';
}

// Whether a pattern says more than "any text here": a number or a fixed text.
bool specific(const MetricDef& d) {
  for (const FieldDef& f : fieldsOf(d)) {
    if (f.kind == FieldKind::kGauge || f.kind == FieldKind::kCounter || f.kind == FieldKind::kLiteral) return true;
  }
  return false;
}

}  // namespace

const MetricDef* metricOfBlock(const ValueBlock& b, const std::set<std::string_view>& used) {
  const std::vector<const MetricDef*>& all = metricsOfBlock(b.name);
  // Most blocks belong to one metric: nothing to choose.
  if (all.size() == 1) return used.contains(all.front()->name) ? nullptr : all.front();
  std::vector<const MetricDef*> candidates;
  for (const MetricDef* d : all) {
    if (!used.contains(d->name)) candidates.push_back(d);
  }
  if (candidates.empty()) return nullptr;
  // With no line to test, catalogue order decides.
  if (b.error || b.values.empty()) return candidates.front();
  // Two passes, because a pattern of plain text fields could accept a line of numbers and take the
  // block from the metric whose numbers it holds.
  for (bool want_specific : {true, false}) {
    for (const MetricDef* d : candidates) {
      if ((!want_specific || specific(*d)) && decodeLine(fieldsOf(*d), b.values.front())) return d;
    }
  }
  return candidates.front();
}

namespace {

// Checks nothing: the caller must have made sure that both characters exist and are digits.
int twoDigits(std::string_view s, size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

}  // namespace

// "290224134501" becomes "2024-02-29 13:45:01"; the same day in year 23 gives "", as 2023 is no
// leap year.
std::string stampAsTimestamp(std::string_view stamp) {
  if (stamp.size() != 12 || stamp.find_first_not_of("0123456789") != std::string_view::npos) return "";
  int day = twoDigits(stamp, 0), month = twoDigits(stamp, 2), year = 2000 + twoDigits(stamp, 4);
  int hour = twoDigits(stamp, 6), minute = twoDigits(stamp, 8), second = twoDigits(stamp, 10);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return "";
  bool leap = year % 4 == 0;  // years 2000 to 2099
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return "";
  if (hour > 23 || minute > 59 || second > 59) return "";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", year, month, day, hour, minute, second);
}

LatestUpdate latestUpdateOf(const ParsedPayload& p) {
  LatestUpdate u;
  u.collected_local = stampAsTimestamp(p.date_stamp);
  std::string freq = toLower(p.footer.freq);
  // NaN and infinity have no JSON form and would spoil the array written below.
  double seconds = std::isfinite(p.footer.collection_seconds) ? p.footer.collection_seconds : 0;
  // parseLatest reads these four as items 2 to 5 of a run, behind its two times.
  u.run = fmt::format("[{},{},{},{}]", p.footer.attempted, p.footer.succeeded, p.footer.failed, seconds);
  // The two objects are written here as text, each line escaped once, so
  // that the database parses each object once.
  std::string& good = u.metrics_json;
  std::string& bad = u.failures_json;
  good = "{";
  bad = "{";
  std::set<std::string_view> used;
  std::set<std::string> unknown_used;
  size_t lines_left = kMaxLinesPerServer;
  for (const ValueBlock& b : p.blocks) {
    if (b.name.empty()) continue;
    const MetricDef* def = metricOfBlock(b, used);
    std::string key;
    if (def) {
      // A failed block uses up its metric too, so a repeated block goes on to the next candidate.
      used.insert(def->name);
      key = std::string(def->name);
    } else {
      // A block the catalogue does not know (a newer agent): kept under its
      // own name, once.
      key = toLower(b.name);
      // The second test drops a block the catalogue does know but whose metrics are all taken; it
      // must not pass for an unknown one.
      if (!unknown_used.insert(key).second || !metricsOfBlock(b.name).empty()) continue;
    }
    std::string& out = b.error ? bad : good;
    if (out.size() > 1) out += ',';
    appendJsonString(out, b.error ? "!" + key : key);
    // The byte \x01 holds the place where parseLatest expects the run's time. It cannot occur
    // inside the strings, since appendJsonString escapes control characters, but the text is not
    // valid JSON until it is replaced.
    out += ":[\x01,";
    appendJsonString(out, freq);
    out += ',';
    appendJsonString(out, b.seconds);
    if (b.error) {
      out += ']';
      ++u.failure_count;
      u.failed.push_back(key);
      continue;
    }
    // A block of 100 lines keeps 64 and counts 36 as dropped. Once the server's allowance is used
    // up, later blocks are still written, with no lines.
    size_t n = std::min({b.values.size(), kMaxLinesPerMetric, lines_left});
    lines_left -= n;
    u.dropped_lines += b.values.size() - n;
    for (size_t i = 0; i < n; ++i) {
      out += ',';
      appendJsonString(out, b.values[i]);
    }
    out += ']';
    // The key under which an earlier failure of this metric would have been written.
    u.cleared.push_back("!" + key);
  }
  good += '}';
  bad += '}';
  KeyFigures k = keyFigures(p);
  u.cpu_pct = k.cpu_pct;
  u.memory_pct = k.memory_pct;
  u.connections = k.connections;
  u.max_connections = k.max_connections;
  u.lag_s = k.replication_lag_s;
  u.disk_pct = k.disk_pct;
  u.disk_mount = k.disk_mount;
  // The mount point is handed over outside the JSON, where no escaping reaches it, and PostgreSQL
  // text cannot hold a NUL. The search resumes at the same place because the rest has moved up.
  for (size_t at = u.disk_mount.find('\0'); at != std::string::npos; at = u.disk_mount.find('\0', at)) {
    u.disk_mount.erase(at, 1);
  }
  if (!u.disk_pct) u.disk_mount.clear();
  return u;
}

LatestView parseLatest(const std::string& runs_json, const std::string& metrics_json) {
  LatestView v;
  // With exceptions turned off, bad JSON gives a discarded value, which is no object, so the runs
  // stay empty and the metrics are still read.
  auto runs = nlohmann::json::parse(runs_json, nullptr, false);
  if (runs.is_object()) {
    for (const auto& [freq, r] : runs.items()) {
      if (!r.is_array() || r.size() < 6) continue;
      LatestRun run;
      run.frequency = freq;
      auto num = [&](size_t i) { return r[i].is_number() ? r[i].get<double>() : 0.0; };
      run.collected_unix = num(0);
      run.received_unix = num(1);
      run.attempted = static_cast<int>(num(2));
      run.succeeded = static_cast<int>(num(3));
      run.failed = static_cast<int>(num(4));
      run.collection_seconds = num(5);
      v.runs.push_back(std::move(run));
    }
  }
  std::sort(v.runs.begin(), v.runs.end(), [](const LatestRun& a, const LatestRun& b) {
    int ma = frequencyMinutes(a.frequency), mb = frequencyMinutes(b.frequency);
    // Equal lengths such as "60m" and "01h" are ordered by their text. A frequency that cannot be
    // read counts as 0 and comes first.
    return ma != mb ? ma < mb : a.frequency < b.frequency;
  });
  // One object, or an array of objects (the failures, then each
  // frequency's lines): a metric in several takes its newest entry.
  auto metrics = nlohmann::json::parse(metrics_json, nullptr, false);
  if (metrics.is_object()) metrics = nlohmann::json::array({std::move(metrics)});
  if (!metrics.is_array()) return v;
  std::map<std::string, LatestMetric> byKey;
  for (const auto& object : metrics) {
    if (!object.is_object()) continue;
    for (const auto& [key, e] : object.items()) {
      if (!e.is_array() || e.size() < 3 || !e[0].is_number() || !e[1].is_string() || !e[2].is_string()) continue;
      bool failure = key.starts_with("!");
      std::string name = failure ? key.substr(1) : key;
      // The name without "!" joins a metric's values and its failure in one entry, whichever comes
      // first. Their times are not compared, so a metric can carry lines and a failure together.
      LatestMetric& m = byKey[name];
      m.key = name;
      double at = e[0].get<double>();
      if (failure) {
        if (m.failed_unix && *m.failed_unix > at) continue;
        m.failed_unix = at;
        m.failed_frequency = e[1].get<std::string>();
        continue;
      }
      // An older entry never replaces a newer one; at equal times the later in the array wins.
      // has_value is tested first because collected_unix is 0 until a value is read.
      if (m.has_value && m.collected_unix > at) continue;
      m.has_value = true;
      m.collected_unix = at;
      m.frequency = e[1].get<std::string>();
      m.seconds = e[2].get<std::string>();
      m.lines.clear();
      for (size_t i = 3; i < e.size(); ++i) {
        if (e[i].is_string()) m.lines.push_back(e[i].get<std::string>());
      }
    }
  }
  for (const MetricDef& d : metricCatalogue()) {
    auto it = byKey.find(std::string(d.name));
    if (it == byKey.end()) continue;
    it->second.def = &d;
    v.metrics.push_back(std::move(it->second));
    // What the catalogue knows is taken out, so the loop below finds only unknown metrics, in name
    // order and with no def.
    byKey.erase(it);
  }
  for (auto& [name, m] : byKey) v.metrics.push_back(std::move(m));
  return v;
}

Result<int> backfillLatest(Db& db) {
  auto runs = runsToBackfill(db);
  if (!runs) return std::unexpected(runs.error());
  int merged = 0;
  for (const StoredRun& run : *runs) {
    auto parsed = parsePayload(run.text);
    if (!parsed) continue;  // stored before the ingest checked framing: nothing to read
    // A failed merge ends the whole run with its error, while a payload that does not parse is
    // only skipped and not counted.
    if (auto s = mergeLatest(db, run, latestUpdateOf(*parsed)); !s) return std::unexpected(s.error());
    ++merged;
  }
  return merged;
}
