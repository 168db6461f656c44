/*
 * Runs the collectors for a list of names and frames their results as payload text.
 * collectAllMetrics looks each name up in the table and hands it to collectMetricWithIndex, which
 * times the collector, updates the counters in the run's state and passes the outcome to
 * writeValueBlock. A failed collector still gets a block, and the loop goes on to the next name.
 */
#include "collect/engine.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/text.h"
#include "agent/console.h"
#include "collect/config_file.h"

// The prefix goes before the case change because the match is lower case: "pg_locks" becomes
// "LOCKS", while "pgbouncer_stats" keeps its start.
std::string payloadName(std::string_view configured_name) {
  return toUpper(replaceFirst(configured_name, "pg_", ""));
}

namespace {

// A value line with every CR and LF turned into a blank: a tool's stray line
// break must never start a payload line the engine did not frame.
std::string oneLine(std::string_view line) {
  std::string out(line);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

}  // namespace

void writeValueBlock(std::string& payload, std::string_view name, const Result<Lines>& outcome,
                     double seconds) {
  if (!outcome) {
    payload += fmt::format("{}|ERROR|{:.3f}\n", name, seconds);
    return;
  }
  Lines lines;
  for (const std::string& line : *outcome) lines.push_back(oneLine(line));
  // Success without lines leaves only the duration, with no name in front.
  if (lines.empty()) {
    payload += fmt::format("{:.3f}\n", seconds);
    return;
  }
  // Up to two bars fit on one line with name and time: "a|b|c" becomes "NAME|a|b|c|0.120". With a
  // third bar, or several lines, the time gets its own line.
  if (lines.size() == 1 && std::count(lines[0].begin(), lines[0].end(), '|') < 3) {
    payload += fmt::format("{}|{}|{:.3f}\n", name, lines[0], seconds);
    return;
  }
  for (const std::string& line : lines) payload += fmt::format("{}|{}\n", name, line);
  payload += fmt::format("{:.3f}\n", seconds);
}

void collectMetricWithIndex(AgentState& st, std::string& payload, const std::string& name,
                            Collector collector, int index, int total) {
  st.metrics_attempted++;
  auto start = st.env->monoNow();
  // The state converts to a fresh CollectContext here, so its token flags are current for each
  // collector.
  Result<Lines> outcome = collector(st);
  double d = secondsSince(*st.env, start);
  bool ok = outcome.has_value();
  st.metric_times.push_back(MetricTime{name, d, ok});
  // executeQuery raises the same maximum, so it covers both single queries and whole collectors.
  if (d > st.slowest_seconds) st.slowest_seconds = d;
  if (st.pg_available || !isPostgreSQLMetric(name)) {
    printText(formatCollectionLine(index, total, name, ok, d) + "\n");
  } else {
    printText(formatCollectionLineND(index, total, name, d) + "\n");
  }
  if (ok) {
    st.metrics_success++;
  } else {
    st.metrics_failed++;
    st.failed_metrics.push_back(name);
  }
  writeValueBlock(payload, payloadName(name), outcome, d);
}

// The references follow the state, which must outlive the context; the three token flags are fixed
// at construction. The last one tests for empty first, since two empty tokens would compare equal.
CollectContext::CollectContext(AgentState& st)
    : env(st.env),
      settings(st.settings),
      host_root(st.host_root),
      hostname(st.hostname),
      verbose(st.verbose),
      pg_available(st.pg_available),
      psql_path(st.psql_path),
      psql_path_option(st.psql_path_option),
      psql_session(st.psql_session),
      queries_run(st.queries_run),
      slowest_seconds(st.slowest_seconds),
      slowest_query(st.slowest_query),
      slowest_query_seconds(st.slowest_query_seconds),
      metrics_success(st.metrics_success),
      metrics_failed(st.metrics_failed),
      collection_started_at(st.collection_started_at),
      primary_token_set(!st.token_main.empty()),
      secondary_token_set(!st.token_back.empty()),
      secondary_token_used(!st.token_last_used.empty() && st.token_last_used == st.token_back) {}

// Exact, case-sensitive match; the first row wins if a name occurs twice.
Collector findCollectorIn(std::span<const MetricEntry> table, std::string_view name) {
  for (const MetricEntry& e : table) {
    if (e.name == name) return e.collect;
  }
  return nullptr;
}

void collectAllMetrics(AgentState& st, std::string& payload, const std::vector<std::string>& names,
                       std::span<const MetricEntry> table) {
  auto loop_start_wall = st.env->wallNow();
  auto loop_start_mono = st.env->monoNow();
  int total = static_cast<int>(names.size());
  for (int i = 0; i < total; ++i) {
    const std::string& name = names[i];
    Collector collector = findCollectorIn(table, name);
    if (collector == nullptr) {
      logInfo(st, "Warning", fmt::format("Unknown metric: {}", name));
      // An unknown name is not counted as attempted and writes no block, but keeps its number:
      // with the second of three unknown, the lines show 1 and 3.
      continue;
    }
    collectMetricWithIndex(st, payload, name, collector, i + 1, total);
  }
  // Stored after the loop, so collectors running in it still see the earlier value.
  st.collection_started_at = loop_start_wall;
  st.collection_started_mono = loop_start_mono;
}
