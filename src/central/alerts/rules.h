#pragma once
// What an alert is judged by: the built-in rules every tenant has (their
// thresholds the tenant's to change), and the tenant's own rules on any
// number series of the metric catalogue, checked before anything is stored.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "central/store/alert_store.h"

// How a built-in rule reads a server's newest values.
enum class BuiltinKind {
  kStopped,        // no payload for `threshold` times the shortest frequency
  kMetricFailing,  // a metric failed in its last `threshold` runs
  kSeries,         // metric.field compared with the threshold, each line alone
  kRatio,          // metric.field over metric.field2, each line alone
  kLineCount,      // the metric's value lines, counted
  kMemberDown,     // cluster members in a state other than running or streaming
  kFailover,       // the timeline rose within the last `threshold` seconds
  kBackupAge,      // seconds since a stanza last read ok, on hosts with backups
  kAgentVersion,   // the agent's version behind the published release
};

struct BuiltinRule {
  std::string_view name;
  std::string_view meaning;  // one line for the docs, the pages and the CLI
  BuiltinKind kind;
  std::string_view metric, field, field2;
  std::string_view op;
  double threshold;
  int for_s;
  std::string_view severity;
};

// Every built-in rule, in the order they are listed.
std::span<const BuiltinRule> builtinRules();
const BuiltinRule* findBuiltin(std::string_view name);

// A tenant's change to a built-in rule's threshold and duration.
struct ThresholdOverride {
  double threshold = 0;
  int for_s = 0;
};

// A rule of a tenant's own, as stored.
using TenantRule = AlertRuleRow;

// A rule as typed on the page or the command line.
struct RuleDraft {
  std::string metric, field;
  std::vector<std::string> labels;  // "key=value"
  std::string op, value, duration = "0s", severity = "warning";
  std::string server_id;
  std::string tag;  // a scope of its own: a rule takes a server or a tag
};

// Checks a draft against the catalogue; the error names what is wrong (an
// unknown metric, field or label, a text field, a threshold the field can
// never reach, a malformed duration, a malformed tag, both a server and a
// tag).
[[nodiscard]] Result<TenantRule> checkRule(const RuleDraft& draft);

// Seconds of "30s", "5m", "2h", "1d" or "0"; fails on anything else and
// past `max_s`.
[[nodiscard]] Result<int> parseDuration(std::string_view text, int max_s);
// The shortest of those forms for `s` seconds ("90s", "5m", "2h").
std::string formatDuration(int s);

// `value op threshold`.
bool compare(double value, std::string_view op, double threshold);
// True when the field's values are read as rates (a counter).
bool isCounterField(std::string_view metric, std::string_view field);

// The longest "for" a rule may have, and the longest silence.
inline constexpr int kMaxForSeconds = 7 * 86400;
inline constexpr int kMaxSilenceSeconds = 90 * 86400;
