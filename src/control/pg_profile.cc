/*
 * Builds a one-off JSON description of the PostgreSQL server and posts it to the central service.
 * Constant tables pair each member key with a query and a shape; the queries run in sequence and
 * their raw results, failures included, are gathered first. Assembly is a separate step that
 * touches no server: it looks the shape up again by key and drops whatever has no answer. Sending
 * needs a primary token, an available server and at least one member, and its outcome is printed
 * rather than returned.
 */
#include "control/pg_profile.h"

#include <chrono>
#include <span>

#include <fmt/format.h>

#include "agent/console.h"
#include "base/http.h"
#include "collect/psql.h"
#include "enroll/regions.h"
#include "metrics/pg_activity.h"
#include "metrics/pg_maintenance.h"
#include "metrics/pg_performance.h"
#include "metrics/pg_storage.h"
#include "protocol/messages.h"
#include "protocol/wire.h"

namespace {

// Bounds the upload request only; the queries that run before it are not covered by this limit.
constexpr auto kProfileTimeLimit = std::chrono::seconds(10);

// One member of the profile: its own SQL, or the query of a metric whose
// collector runs it under that metric's label.
struct ProfileQuery {
  // Doubles as the lookup key in shapeOf, so it must be unique across the three tables: with a
  // duplicate, the first row's shape would apply to both answers.
  const char* key;
  ProfileShape shape;
  const char* label;
  const char* sql;
  // When set, it takes precedence and label and sql stay null. When null, both texts must be
  // present, because executeQuery takes them as string views and a view cannot be built from a
  // null pointer.
  Collector collector;
};

constexpr ProfileQuery kLeadingQueries[] = {
    {"server_version", ProfileShape::kFirstLine, "pg_profile_version", "SHOW server_version", nullptr},
    {"port", ProfileShape::kFirstLine, "pg_profile_port", "SHOW port", nullptr},
    {"data_directory", ProfileShape::kFirstLine, "pg_profile_datadir", "SHOW data_directory", nullptr},
    {"extensions", ProfileShape::kAllLines, "pg_profile_extensions",
     "SELECT extname FROM pg_extension ORDER BY extname", nullptr},
};

// These settings decide whether the profile has a "settings" member at all, so moving a name
// between this list and kSecondSettings changes the result, not just the query order.
constexpr const char* kFirstSettings[] = {
    "shared_buffers", "work_mem",        "max_connections", "effective_cache_size",
    "maintenance_work_mem", "wal_level", "archive_mode",    "max_wal_senders",
    "listen_addresses", "password_encryption", "ssl",
};

constexpr ProfileQuery kMiddleQueries[] = {
    {"replication_role", ProfileShape::kFirstLine, "pg_profile_repl",
     "SELECT CASE WHEN pg_is_in_recovery() THEN 'standby' ELSE 'primary' END", nullptr},
    {"replica_count", ProfileShape::kNonZeroCount, "pg_profile_replicas",
     "SELECT count(*) FROM pg_stat_replication", nullptr},
    {"total_db_size", ProfileShape::kFirstLine, "pg_profile_dbsize",
     "SELECT pg_size_pretty(sum(pg_database_size(datname))) FROM pg_database WHERE NOT "
     "datistemplate",
     nullptr},
    {"db_count", ProfileShape::kFirstLine, "pg_profile_dbcount",
     "SELECT count(*) FROM pg_database WHERE NOT datistemplate", nullptr},
    {"hba_summary", ProfileShape::kAllLines, "pg_profile_hba",
     "SELECT type || ':' || auth_method || ':' || count(*) FROM pg_hba_file_rules WHERE type IS "
     "NOT NULL GROUP BY type, auth_method ORDER BY count(*) DESC",
     nullptr},
    {"pg_stat_statements", ProfileShape::kPresentFlag, "pg_profile_patroni",
     "SELECT 1 FROM pg_extension WHERE extname = 'pg_stat_statements'", nullptr},
    {"archive_command", ProfileShape::kEnabledCommand, "pg_profile_archive", "SHOW archive_command",
     nullptr},
    {"largest_db", ProfileShape::kFirstLine, nullptr, nullptr, collectPGDatabaseSize},
    {"active_connections", ProfileShape::kFirstLine, nullptr, nullptr, collectConnectionCount},
    {"cache_hit_ratio", ProfileShape::kFirstLine, nullptr, nullptr, collectBufferHitRatio},
    {"deadlocks_total", ProfileShape::kFirstLine, nullptr, nullptr, collectDeadlocks},
    // The uptime collector already answers "00:00:00" when no row comes back.
    {"uptime_hours", ProfileShape::kFirstLine, nullptr, nullptr, collectPGUptime},
    {"oldest_xid_age", ProfileShape::kFirstLine, nullptr, nullptr, collectTxidWraparound},
    {"long_queries_5min", ProfileShape::kAllLines, nullptr, nullptr, collectLongRunningQueries},
    {"temp_files", ProfileShape::kFirstLine, nullptr, nullptr, collectTempFiles},
    {"table_count", ProfileShape::kFirstLine, "pg_profile_tablecount",
     "SELECT count(*) FROM information_schema.tables WHERE table_schema NOT IN "
     "('pg_catalog','information_schema')",
     nullptr},
};

constexpr const char* kSecondSettings[] = {"data_checksums", "log_destination",
                                           "autovacuum_max_workers"};

constexpr ProfileQuery kTrailingQueries[] = {
    {"read_write_ratio", ProfileShape::kFirstLine, "pg_profile_rwratio",
     "SELECT CASE WHEN (tup_inserted+tup_updated+tup_deleted) > 0 THEN "
     "round(tup_returned::numeric / (tup_inserted+tup_updated+tup_deleted), 1) ELSE 0 END FROM "
     "pg_stat_database WHERE datname = current_database()",
     nullptr},
    {"tps_estimate", ProfileShape::kFirstLine, "pg_profile_tps",
     "SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = "
     "current_database()",
     nullptr},
};

// Both paths yield the same line list, so assembly need not know whether a row's own SQL or a
// metric collector produced it.
Result<Lines> runProfileQuery(AgentState& st, const ProfileQuery& q) {
  if (q.collector) return q.collector(st);
  return executeQuery(st, q.label, q.sql);
}

// Appends to `into`, so several tables can share one list. A failed query is stored like any other
// answer and does not stop the rows after it.
template <size_t N>
void runAll(AgentState& st, const ProfileQuery (&queries)[N], std::vector<ProfileAnswer>& into) {
  for (const ProfileQuery& q : queries) into.push_back({q.key, runProfileQuery(st, q)});
}

// The name is pasted unquoted into the statement, so the lists may hold only plain setting names.
// For "work_mem" the label is "pg_profile_work_mem" and the SQL is "SHOW work_mem".
template <size_t N>
void runSettings(AgentState& st, const char* const (&names)[N], std::vector<ProfileAnswer>& into) {
  for (const char* name : names) {
    std::string setting(name);
    into.push_back({setting, executeQuery(st, "pg_profile_" + setting, "SHOW " + setting)});
  }
}

// Compares the key's text with each row in turn. A key found in no table falls back to the first
// line.
ProfileShape shapeOf(const std::string& key) {
  for (std::span<const ProfileQuery> table : {std::span<const ProfileQuery>(kLeadingQueries),
                                               std::span<const ProfileQuery>(kMiddleQueries),
                                               std::span<const ProfileQuery>(kTrailingQueries)}) {
    for (const ProfileQuery& q : table) {
      if (key == q.key) return q.shape;
    }
  }
  return ProfileShape::kFirstLine;
}

// Guards each later call to front(), which is undefined on an empty list. A query can succeed with
// no rows, so checking for an error alone is not enough.
bool answered(const ProfileAnswer& a) { return a.lines.has_value() && !a.lines->empty(); }

void addMember(nlohmann::json& profile, const ProfileAnswer& a) {
  if (!answered(a)) return;
  const Lines& lines = *a.lines;
  switch (shapeOf(a.key)) {
    case ProfileShape::kFirstLine:
      profile[a.key] = lines.front();
      break;
    case ProfileShape::kAllLines:
      profile[a.key] = lines;
      break;
    // The comparison is on text and the value stays text: "0" leaves the member out, while "2" is
    // stored as the string "2".
    case ProfileShape::kNonZeroCount:
      if (lines.front() != "0") profile[a.key] = lines.front();
      break;
    // Only the presence of a line counts; its content, here the selected 1, is ignored.
    case ProfileShape::kPresentFlag:
      profile[a.key] = true;
      break;
    // The server shows "(disabled)" for archive_command while archiving is off, which would
    // otherwise pass for a real command.
    case ProfileShape::kEnabledCommand:
      if (!lines.front().empty() && lines.front() != "(disabled)") profile[a.key] = lines.front();
      break;
  }
}

// Always under the region's first ingest host, whichever endpoint took the upload.
std::string profileURL(const AgentState& st) {
  return apiBase(currentRegion(st)) + kProfilePath;
}

}  // namespace

// Members from all three tables land in one list, while the two settings groups stay apart because
// assembly treats them differently.
ProfileAnswers queryPgProfile(AgentState& st) {
  ProfileAnswers answers;
  runAll(st, kLeadingQueries, answers.members);
  runSettings(st, kFirstSettings, answers.settings_first);
  runAll(st, kMiddleQueries, answers.members);
  runSettings(st, kSecondSettings, answers.settings_second);
  runAll(st, kTrailingQueries, answers.members);
  return answers;
}

nlohmann::json assemblePgProfile(const ProfileAnswers& answers) {
  nlohmann::json profile = nlohmann::json::object();
  for (const ProfileAnswer& a : answers.members) addMember(profile, a);
  nlohmann::json settings = nlohmann::json::object();
  for (const ProfileAnswer& a : answers.settings_first) {
    if (answered(a)) settings[a.key] = a.lines->front();
  }
  // With no answer from the first group, the second is ignored too: if only data_checksums
  // answered "on", the profile would have no "settings" member.
  if (!settings.empty()) {
    for (const ProfileAnswer& a : answers.settings_second) {
      if (answered(a)) settings[a.key] = a.lines->front();
    }
    profile["settings"] = std::move(settings);
  }
  return profile;
}

// Without a server each query would come back empty anyway, so the early return skips the whole
// round.
nlohmann::json collectPgProfile(AgentState& st) {
  if (!st.pg_available) return nlohmann::json::object();
  return assemblePgProfile(queryPgProfile(st));
}

std::string pgProfileBody(const nlohmann::json& profile) {
  // Server texts are not guaranteed UTF-8; a bad byte must not lose the profile.
  return profileRequestJson(profile);
}

// Uses token_main even when a rotate command has made the back token active for this run.
void sendPgProfile(AgentState& st) {
  if (st.token_main.empty() || !st.pg_available) return;
  nlohmann::json profile = collectPgProfile(st);
  // Nothing was answered, so there is nothing worth a request.
  if (profile.empty()) return;
  HttpHeaders headers = {{"Content-Type", "application/json"},
                         {kHeaderAuthorization, kBearerPrefix + st.token_main}};
  auto reply = httpPost(profileURL(st), headers, pgProfileBody(profile), kProfileTimeLimit);
  if (!reply) {
    if (st.verbose) say(ConsoleTag::kWarn, fmt::format("pg_profile send failed: {}", reply.error().message));
    return;
  }
  // Any other status, such as 500, passes without a message, even in verbose mode.
  if (reply->status == 200) say(ConsoleTag::kOk, "pg_profile enviado com sucesso");
}
