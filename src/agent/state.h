#pragma once
// The one process-wide record of a run: settings, identity, what the central
// service said, host checks, collection counters and console colours.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/region_table.h"
#include "base/env.h"
#include "base/process.h"
#include "base/settings.h"
#include "protocol/messages.h"
#include "protocol/wire.h"

// Timing record of one collector run.
struct MetricTime {
  std::string name;   // configured name (lower case, any "pg_" prefix kept)
  double time = 0;    // seconds
  bool success = false;
};

// The host name, or "unknown" when the system gives none.
inline std::string hostNameOrUnknown(Env& env) {
  std::string name = env.hostName();
  return name.empty() ? "unknown" : name;
}

inline constexpr const char* kAgentVersion = "3.13.249";
inline constexpr const char* kDefaultRegion = "br";

// Which of the two tokens the run sends.
enum class ActiveToken { kMain, kBack };

// 1 for the primary token, 2 for the backup, as the console and tests count them.
inline int tokenNumber(ActiveToken t) { return t == ActiveToken::kMain ? 1 : 2; }
inline ActiveToken tokenFromNumber(int n) { return n == 1 ? ActiveToken::kMain : ActiveToken::kBack; }

struct AgentState {
  // Clocks, sleeping and the host name; tests put a virtual clock here.
  Env* env = &systemEnv();

  // Settings
  bool verbose = false;
  bool local_only = false;
  bool send_to_api = true;
  bool internal = false;
  std::string psql_path_option;
  std::string email;
  std::string update_source;
  std::string config_file = "pg_vardell.onconfig";

  // Identity and enrollment
  std::string region = kDefaultRegion;
  std::string token_main;
  std::string token_back;
  ActiveToken active_token = ActiveToken::kMain;
  std::string server_id_ext;
  bool claim_pending = false;
  std::string claim_url;

  // Central service
  std::vector<std::string> api_urls;
  std::string api_url;
  std::string health_nano_id;
  int64_t health_ts_ms = 0;
  int64_t health_rtt_ms = 0;
  std::string api_version;
  std::string api_region;
  std::string pending_cmd;  // the word as it came
  ServerCommand pending_command = ServerCommand::kNone;
  std::string ack_id;
  std::string token_last_used;

  // Host and PostgreSQL: the host name is read once, when the run starts.
  std::string hostname = hostNameOrUnknown(*env);
  // First 12 hex characters of the MD5 of `hostname -f`; read on first use.
  std::string fqdn_hash;
  std::string psql_path;
  bool pg_available = false;
  std::string pg_version = "N/A";

  // Collection
  int metrics_attempted = 0;
  int metrics_success = 0;
  int metrics_failed = 0;
  std::vector<std::string> failed_metrics;
  std::vector<MetricTime> metric_times;
  int queries_run = 0;
  double slowest_seconds = 0;
  // Slowest successful query of the run: its label and duration.
  std::string slowest_query;
  double slowest_query_seconds = 0;
  // The run's one psql session when query_mode is "session" (started on
  // first use, closed before the upload).
  ChildSession psql_session;
  Env::WallTime collection_started_at = env->wallNow();
  Env::MonoTime collection_started_mono = env->monoNow();
  std::string payload_hash;

  // Console colours; emptied at start-up when stdout is not a terminal.
  std::string color_red = "\x1b[0;31m";
  std::string color_green = "\x1b[0;32m";
  std::string color_yellow = "\x1b[1;33m";
  std::string color_cyan = "\x1b[0;36m";
  std::string color_reset = "\x1b[0m";

  // Path of the running executable when the run started. A self-update moves
  // the running image aside, after which the system reports a different path.
  std::string executable_path;

  // Host seam: prefix for reads under /proc, /sys and /etc. Empty in
  // production; tests point it at a fixture tree.
  std::string host_root;

  // Deployment settings (settings file beside the executable), and the
  // region table built from them once the run has loaded them.
  Settings settings;
  RegionTable regions;
};

// The token selected by active_token.
inline const std::string& activeTokenValue(const AgentState& st) {
  return st.active_token == ActiveToken::kMain ? st.token_main : st.token_back;
}
