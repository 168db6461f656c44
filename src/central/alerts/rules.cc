/*
 * Holds the table of built-in alert rules and turns a rule as a tenant typed it into a checked
 * TenantRule. checkRule takes the draft's parts in turn, metric, field, labels, operator,
 * threshold, duration, severity and scope, and returns the first error it meets, so later steps
 * can rely on earlier ones. Metrics and fields are looked up in the metric catalogue, and error
 * messages list the names that would have been accepted. compare applies the operators that
 * checkRule lets through. The code keeps no changing state.
 */
#include "central/alerts/rules.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/text.h"
#include "central/store/fleet.h"
#include "protocol/metric_catalogue.h"

// The last two numbers of a row are the threshold and the seconds the condition must hold: 60 and
// 300 in ReplicationLagHigh mean over 60 seconds of lag for 5 minutes. The threshold's unit varies
// by row: a ratio (0.9), a count of runs (3) or seconds (26 * 3600 = 93600). The table is static,
// so the span and pointers into it stay valid.
std::span<const BuiltinRule> builtinRules() {
  static constexpr BuiltinRule kRules[] = {
      // The host and the agent
      {"ServerStopped", "No payload for 3 times the server's shortest collection frequency",
       BuiltinKind::kStopped, "", "", "", ">", 3, 0, "critical"},
      {"MetricFailing", "A metric failed in each of its last 3 runs", BuiltinKind::kMetricFailing, "", "", "", ">=",
       3, 0, "warning"},
      // PostgreSQL
      {"ReplicationLagHigh", "Replication lag above 60 seconds for 5 minutes", BuiltinKind::kSeries,
       "replication_lag", "seconds", "", ">", 60, 300, "warning"},
      {"FilesystemFull", "A file system more than 90 % full", BuiltinKind::kSeries, "disk_space", "used_ratio", "",
       ">", 0.9, 0, "critical"},
      {"ConnectionsNearMax", "Server processes above 90 % of max_connections for 5 minutes", BuiltinKind::kRatio,
       "pg_connections", "sessions", "max_connections", ">", 0.9, 300, "warning"},
      {"XidWraparound", "A database's transaction ID age above 1.5 billion", BuiltinKind::kSeries,
       "txid_wraparound", "xid_age", "", ">", 1.5e9, 0, "critical"},
      {"LongTransaction", "A transaction open for over an hour", BuiltinKind::kSeries, "long_transactions",
       "duration_seconds", "", ">", 3600, 0, "warning"},
      {"BlockedSessions", "Sessions blocked by another's lock for 5 minutes", BuiltinKind::kLineCount,
       "session_lock_waits", "", "", ">", 0, 300, "warning"},
      {"CacheHitLow", "Buffer cache hit ratio below 90 % for 15 minutes", BuiltinKind::kSeries, "cache_hit", "ratio",
       "", "<", 0.9, 900, "warning"},
      // High availability and backups
      {"PatroniMemberDown", "A Patroni cluster member neither running nor streaming", BuiltinKind::kMemberDown,
       "ha_patroni_api_cluster", "state", "", ">", 0, 0, "critical"},
      {"PatroniFailover", "The Patroni timeline rose (a failover or switchover) within the last hour",
       BuiltinKind::kFailover, "ha_patroni_api_patroni", "timeline", "", "<", 3600, 0, "warning"},
      {"BackupTooOld", "No good pgBackRest backup state for 26 hours, on hosts that report backups",
       BuiltinKind::kBackupAge, "corvail_backup", "", "", ">", 26 * 3600, 0, "warning"},
      // The agent
      {"AgentOutdated", "The agent's version behind the published release for 24 hours", BuiltinKind::kAgentVersion,
       "collector_telemetry", "version", "", ">", 0, 86400, "info"},
  };
  return kRules;
}

// Matches the exact name, case included, and returns null for an unknown one.
const BuiltinRule* findBuiltin(std::string_view name) {
  for (const BuiltinRule& r : builtinRules()) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// An unknown operator gives false, so such a condition never holds. Bounds are exact: 0.9 against
// 0.9 is false for ">" and true for ">=". A NaN value fails every comparison but "!=".
bool compare(double value, std::string_view op, double threshold) {
  if (op == ">") return value > threshold;
  if (op == ">=") return value >= threshold;
  if (op == "<") return value < threshold;
  if (op == "<=") return value <= threshold;
  if (op == "==") return value == threshold;
  if (op == "!=") return value != threshold;
  return false;
}

namespace {

// The name a field is typed as: "value" for a metric's one unnamed number.
std::string fieldName(const FieldDef& f) { return f.name.empty() ? "value" : f.name; }

// Finds a field by the name a user types, or returns null. Text and label fields are found too, so
// callers have to check the kind.
const FieldDef* findField(const MetricDef& m, std::string_view field) {
  for (const FieldDef& f : fieldsOf(m)) {
    // Other kinds are passed over, since an unnamed one would also answer to "value".
    bool named = f.kind == FieldKind::kGauge || f.kind == FieldKind::kCounter || f.kind == FieldKind::kText ||
                 f.kind == FieldKind::kLabel;
    if (named && fieldName(f) == field) return &f;
  }
  return nullptr;
}

// Lists the names for an error message: gauges and counters when `numbers` is set, otherwise
// labels. A text field appears in neither list.
std::string listOf(const MetricDef& m, bool numbers) {
  std::string out;
  for (const FieldDef& f : fieldsOf(m)) {
    bool number = f.kind == FieldKind::kGauge || f.kind == FieldKind::kCounter;
    if (numbers ? !number : f.kind != FieldKind::kLabel) continue;
    if (!out.empty()) out += ", ";
    out += fieldName(f);
  }
  return out.empty() ? "none" : out;
}

// The whole text must be one finite number. "1.5e9" passes; "90%" fails because parsing stops at
// the "%", "1e999" because it is out of range, and "inf" and "nan" because they parse but are not
// finite.
Result<double> parseNumber(std::string_view text) {
  std::string t = trimSpace(text);
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) {
    return fail(fmt::format("threshold {} is not a number", quoteText(t)));
  }
  return v;
}

}  // namespace

// False also for an unknown metric or field, so a false result does not prove that the field
// exists.
bool isCounterField(std::string_view metric, std::string_view field) {
  const MetricDef* m = findMetric(metric);
  if (!m) return false;
  const FieldDef* f = findField(*m, field);
  return f && f->kind == FieldKind::kCounter;
}

// Takes a whole number and one unit letter, with a bare "0" as the one exception. "30" has no
// unit, "1.5h" stops at the point and "-5m" is negative, so these are refused.
Result<int> parseDuration(std::string_view text, int max_s) {
  std::string t = trimSpace(text);
  auto bad = [&] {
    return fail(fmt::format("duration {} is not one such as 30s, 5m, 2h or 1d", quoteText(t)));
  };
  if (t == "0") return 0;
  if (t.size() < 2) return bad();
  int unit = 0;
  switch (t.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    default: return bad();
  }
  long long n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size() - 1, n);
  if (ec != std::errc() || end != t.data() + t.size() - 1 || n < 0) return bad();
  // Dividing the limit, instead of multiplying n, keeps a huge n from overflowing. With max_s
  // 86400, "25h" compares 25 with 86400 / 3600 = 24 and is refused, while "24h" passes. The
  // product below therefore fits an int.
  if (n > max_s / unit) {
    return fail(fmt::format("duration {} is longer than {}", quoteText(t), formatDuration(max_s)));
  }
  return static_cast<int>(n * unit);
}

// Uses the largest unit that divides evenly, so nothing is rounded: 86400 is "1d", 5400 is "90m"
// and 3661 is "3661s". Zero is handled first, as it would otherwise come out as "0d".
std::string formatDuration(int s) {
  if (s == 0) return "0s";
  if (s % 86400 == 0) return fmt::format("{}d", s / 86400);
  if (s % 3600 == 0) return fmt::format("{}h", s / 3600);
  if (s % 60 == 0) return fmt::format("{}m", s / 60);
  return fmt::format("{}s", s);
}

Result<TenantRule> checkRule(const RuleDraft& d) {
  TenantRule r;
  const MetricDef* m = findMetric(trimSpace(d.metric));
  if (!m) return fail(fmt::format("no metric named {}", quoteText(trimSpace(d.metric))));
  r.metric = std::string(m->name);
  r.field = trimSpace(d.field);
  const FieldDef* f = findField(*m, r.field);
  if (!f) {
    return fail(fmt::format("metric {} has no field {} (its numbers: {})", r.metric, quoteText(r.field),
                            listOf(*m, true)));
  }
  // findField also returns text and label fields, which lets this message tell a field of the
  // wrong kind from one that does not exist.
  if (f->kind == FieldKind::kText || f->kind == FieldKind::kLabel) {
    return fail(fmt::format("field {} of metric {} is text, not a number (its numbers: {})", r.field, r.metric,
                            listOf(*m, true)));
  }
  for (const std::string& matcher : d.labels) {
    // Splits at the first "=", so the value may itself contain one.
    size_t eq = matcher.find('=');
    if (eq == std::string::npos || eq == 0) {
      return fail(fmt::format("label matcher {} is not key=value", quoteText(matcher)));
    }
    std::string key = trimSpace(matcher.substr(0, eq));
    const FieldDef* l = findField(*m, key);
    if (!l || l->kind != FieldKind::kLabel) {
      return fail(fmt::format("metric {} has no label {} (its labels: {})", r.metric, quoteText(key),
                              listOf(*m, false)));
    }
    // The key is trimmed but the value is kept as typed, blanks included, and may be empty. When a
    // key is given twice, the later value replaces the earlier.
    std::string value = matcher.substr(eq + 1);
    if (value.size() > 256) return fail(fmt::format("label {}: the value is longer than 256 characters", key));
    r.labels[key] = value;
  }
  r.op = trimSpace(d.op);
  static constexpr std::string_view kOps[] = {">", ">=", "<", "<=", "==", "!="};
  if (std::find(std::begin(kOps), std::end(kOps), r.op) == std::end(kOps)) {
    return fail(fmt::format("operator {} is not one of >, >=, <, <=, ==, !=", quoteText(r.op)));
  }
  auto threshold = parseNumber(d.value);
  if (!threshold) return std::unexpected(threshold.error());
  r.threshold = *threshold;
  // A comparison the field's values can never meet, or always meet, is a
  // mistake the tenant would only find when nothing ever alerts.
  bool counter = f->kind == FieldKind::kCounter;
  // A counter's threshold is worded as applying to its rate, not to its running total.
  std::string what = counter ? fmt::format("the rate of {}", r.field) : r.field;
  // Only a temperature in Celsius is taken to go below zero. For the rest, "< 0" can never hold
  // and ">= 0" always does, so both are refused; "<= 0", "== 0" and "> 0" stay allowed because a
  // value may be exactly 0.
  if (f->unit != "celsius") {
    bool never = (r.op == "<" && r.threshold <= 0) || ((r.op == "<=" || r.op == "==") && r.threshold < 0);
    bool always = (r.op == ">=" && r.threshold <= 0) || ((r.op == ">" || r.op == "!=") && r.threshold < 0);
    if (never || always) {
      return fail(fmt::format("threshold {} {} is impossible: {} is never negative ({})", r.op, *threshold, what,
                              never ? "never true" : "always true"));
    }
  }
  // Catches a percentage typed for a ratio: "> 90" could never hold, where 0.9 was needed. At the
  // edge, "> 1" and "<= 1" are refused but ">= 1" and "< 1" pass, as a ratio can be exactly 1. A
  // counter is exempt because its rate has no such ceiling.
  if (f->unit == "ratio" && !counter) {
    bool never = ((r.op == ">" || r.op == ">=" || r.op == "==") && r.threshold > 1) ||
                 (r.op == ">" && r.threshold == 1);
    bool always = ((r.op == "<" || r.op == "<=" || r.op == "!=") && r.threshold > 1) ||
                  (r.op == "<=" && r.threshold == 1);
    if (never || always) {
      return fail(fmt::format("threshold {} {} is impossible: {} is a ratio from 0 to 1 ({})", r.op, *threshold,
                              r.field, never ? "never true" : "always true"));
    }
  }
  // An omitted duration means 0.
  auto for_s = parseDuration(d.duration.empty() ? "0" : d.duration, kMaxForSeconds);
  if (!for_s) return std::unexpected(for_s.error());
  r.for_s = *for_s;
  r.severity = trimSpace(d.severity);
  // There is no default: an empty severity or one in capitals is refused.
  if (r.severity != "critical" && r.severity != "warning" && r.severity != "info") {
    return fail(fmt::format("severity {} is not one of critical, warning, info", quoteText(r.severity)));
  }
  // Only trimmed; whether such a server exists is not checked here. With the tag empty as well,
  // the rule carries no scope.
  r.server_id = trimSpace(d.server_id);
  std::string tag = trimSpace(d.tag);
  if (!tag.empty()) {
    if (!r.server_id.empty()) {
      return fail(fmt::format("a rule is scoped to a server or to a tag, not both (server {}, tag {})",
                              quoteText(r.server_id), quoteText(tag)));
    }
    auto parsed = parseTag(tag);
    if (!parsed) {
      return fail(fmt::format("tag {} is not 1 to {} of a-z, 0-9 and . _ - : = /", quoteText(tag), kMaxTagChars));
    }
    // Keeps what parseTag returned, not the text as typed.
    r.tag = *parsed;
  }
  return r;
}
