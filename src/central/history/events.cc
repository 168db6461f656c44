/*
 * Turns a server's text facts into dated events by comparing each fact with the one before it
 * under the same metric and key. serverEvents fetches the stored facts of the metrics that
 * eventMetrics lists, appends the arrivals not decoded yet and passes the whole to eventsOf. There
 * ruleOf finds the rule for a fact, and the rule says whether its value is compared as text or
 * first turned into a start time by intervalSeconds. Both the query and the reading follow kRules,
 * so a row added there widens both.
 */
#include "central/history/events.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include <fmt/format.h>

namespace {

// A PostgreSQL start time that moves by less than this is the same start
// (uptime is read a moment after the payload's stamp).
constexpr double kStartSlack = 120;

// An uptime differs at every reading, so kStart compares the start time it implies, while kChange
// compares the text itself.
enum class Reading { kChange, kStart };
struct FactRule {
  const char* metric;
  const char* field;  // "" for every text field of the metric
  const char* kind;
  Reading reading = Reading::kChange;
};

// The first matching row wins, so a row for one field of a metric has to stand before a row with
// "" for the same metric.
constexpr FactRule kRules[] = {
    // PostgreSQL restarts: its uptime falling back, or a new start time.
    {"pg_uptime", "uptime", "PostgreSQL restart", Reading::kStart},
    {"ha_patroni_api_patroni", "postmaster_start_time", "PostgreSQL restart"},
    // Versions.
    {"ha_patroni_api_patroni", "server_version", "version change"},
    {"ha_patroni_api_patroni", "patroni_version", "version change"},
    {"extension_versions", "version", "version change"},
    {"kernel_version", "release", "version change"},
    // Settings.
    {"security_audit", "", "setting change"},
    {"memory_detail", "", "setting change"},
    {"config_vs_workload", "", "setting change"},
    {"thp_status", "", "setting change"},
    // The agent's own version, from its payloads' headers.
    {"agent", "version", "agent update"},
    // Roles.
    {"pg_replica", "role", "failover"},
    {"ha_patroni_api_patroni", "role", "failover"},
};

const FactRule* ruleOf(const std::string& metric, const std::string& field) {
  for (const FactRule& r : kRules) {
    if (metric == r.metric && (*r.field == '\0' || field == r.field)) return &r;
  }
  return nullptr;
}

}  // namespace

const std::vector<std::string>& eventMetrics() {
  static const std::vector<std::string> kMetrics = [] {
    std::vector<std::string> out;
    for (const FactRule& r : kRules) {
      // A metric with several rows, such as ha_patroni_api_patroni, is listed once.
      if (std::find(out.begin(), out.end(), r.metric) == out.end()) out.emplace_back(r.metric);
    }
    return out;
  }();
  return kMetrics;
}

// Reads from left to right with one shared position, `at`. "3 days 04:05:06.5" gives 3 * 86400 + 4
// * 3600 + 5 * 60 + 6.5 = 273906.5. A minus sign is not taken as part of a number, so negative
// intervals give nullopt.
std::optional<double> intervalSeconds(std::string_view text) {
  double days = 0;
  size_t at = 0;
  auto number = [&](double& out) {
    size_t start = at;
    while (at < text.size() && (std::isdigit(static_cast<unsigned char>(text[at])) || text[at] == '.')) ++at;
    // The scan accepts several dots, but from_chars must use up all that was scanned, so "1.2.3"
    // is refused.
    auto [end, ec] = std::from_chars(text.data() + start, text.data() + at, out);
    return at > start && ec == std::errc() && end == text.data() + at;
  };
  size_t day = text.find(" day");
  if (day != std::string_view::npos) {
    if (!number(days) || at != day) return std::nullopt;
    // Starting past the blank before "day" finds the one after it, for "day" and "days" alike;
    // with none there is no time part, and "2 days" is 172800.
    at = text.find(' ', day + 1);
    if (at == std::string_view::npos) return days * 86400;
    ++at;
  }
  double h = 0, m = 0, s = 0;
  // The order of these tests matters: each size check guards the character read after it, and each
  // read moves past its colon. The parts have no upper bound, so "00:75:00" is 4500.
  if (!number(h) || at >= text.size() || text[at++] != ':' || !number(m) || at >= text.size() ||
      text[at++] != ':' || !number(s) || at != text.size()) {
    return std::nullopt;
  }
  return days * 86400 + h * 3600 + m * 60 + s;
}

std::vector<ServerEvent> eventsOf(const std::vector<TextFactRow>& facts, double from, double to) {
  std::vector<const TextFactRow*> sorted;
  for (const TextFactRow& f : facts) sorted.push_back(&f);
  // Stable, so facts with the same time keep the order they came in and the last of them becomes
  // the value to compare with.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->ts < b->ts; });
  std::map<std::string, std::string> last;  // metric and key -> value
  std::map<std::string, double> started;    // metric and key -> start time
  std::vector<ServerEvent> out;
  for (const TextFactRow* f : sorted) {
    SeriesKeyParts key = splitSeriesKey(f->key);
    const FactRule* rule = ruleOf(f->metric, key.field);
    if (!rule) continue;
    std::string id = f->metric + '\n' + f->key;
    std::string where = f->metric;
    for (const auto& [name, value] : key.labels) where += " " + value;
    where += " " + key.field;
    if (rule->reading == Reading::kStart) {
      auto up = intervalSeconds(f->value);
      if (!up) continue;
      double start = f->ts - *up;
      auto [it, fresh] = started.try_emplace(id, start);
      if (fresh) continue;
      // A fact at 1000 with uptime 00:10:00 implies a start at 400. One at 1300 with 00:14:55
      // implies 405, within the slack, so nothing happened; one at 1600 with 00:01:00 implies
      // 1540, a restart dated 1540 and not 1600.
      if (start > it->second + kStartSlack && start >= from && start <= to) {
        out.push_back({start, rule->kind, fmt::format("{}: up {}", where, f->value)});
      }
      it->second = start;
      continue;
    }
    auto [it, fresh] = last.try_emplace(id, f->value);
    if (fresh || it->second == f->value) continue;
    if (f->ts >= from && f->ts <= to) {
      out.push_back({f->ts, rule->kind, fmt::format("{}: {} -> {}", where, it->second, f->value)});
    }
    // Updated for changes outside [from, to] as well, so that the next one is compared with the
    // value just before it.
    it->second = f->value;
  }
  // Restarts are dated before the fact that reveals them, so the events are not yet in time order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.t < b.t; });
  return out;
}

Result<std::vector<ServerEvent>> serverEvents(Db& db, const std::string& server_id, double from, double to,
                                              const DecodedHour& recent) {
  auto stored = textFactsBetween(db, server_id, eventMetrics(), from, to);
  if (!stored) return std::unexpected(stored.error());
  // The arrivals not decoded yet follow the decoded ones.
  double decoded_until = stored->empty() ? 0 : stored->back().ts;
  // Facts up to the newest stored time are passed over, so an arrival that is in both is not added
  // twice.
  for (const TextFactRow& f : recent.facts) {
    if (f.ts > decoded_until && f.ts <= to) stored->push_back(f);
  }
  return eventsOf(*stored, from, to);
}
