#pragma once
// What a collector is: the contract shared by the engine and the metric
// families, kept apart so neither has to include the other.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/state.h"
#include "base/env.h"
#include "base/process.h"
#include "base/settings.h"
#include "base/error.h"

// The value lines of one metric; a line may hold "|" but never a line break.
using Lines = std::vector<std::string>;

// What a collector may see and change of the run: the host it reads, the
// settings, the PostgreSQL client and the query statistics it updates, and
// the facts the collector's own telemetry reports. The tokens themselves are
// out of its reach. The members are views into the run's state, so a
// context is cheap to make and to pass.
struct CollectContext {
  // A view of the run's state (implicit: any run state is also a context).
  CollectContext(AgentState& st);  // NOLINT(google-explicit-constructor)

  Env* env;
  const Settings& settings;
  const std::string& host_root;  // prefix for /proc, /sys and /etc; "" in production
  const std::string& hostname;
  const bool& verbose;

  // PostgreSQL client
  const bool& pg_available;
  const std::string& psql_path;
  const std::string& psql_path_option;
  ChildSession& psql_session;  // the run's one session in session mode

  // Query statistics, updated by every query
  int& queries_run;
  double& slowest_seconds;
  std::string& slowest_query;
  double& slowest_query_seconds;

  // What the collector's own telemetry reports
  const int& metrics_success;
  const int& metrics_failed;
  const Env::WallTime& collection_started_at;
  bool primary_token_set;
  bool secondary_token_set;
  bool secondary_token_used;  // the last upload went with the backup token
};

// A collector takes its context and returns its value lines or an error.
using Collector = Result<Lines> (*)(const CollectContext&);

// One row of the dispatch table.
struct MetricEntry {
  std::string_view name;
  Collector collect;
};

// The collector of `name` in `table`, or nullptr when the name is unknown.
Collector findCollectorIn(std::span<const MetricEntry> table, std::string_view name);
