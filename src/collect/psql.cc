#include "collect/psql.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "agent/console.h"
#include "collect/psql_session.h"

namespace {

constexpr const char* kPsqlCandidates[] = {
    "/usr/pgsql-*/bin/psql", "/usr/local/pgsql/bin/psql", "/opt/pgsql/bin/psql",
    "/usr/local/bin/psql",   "/usr/bin/psql",             "/bin/psql",
};

constexpr const char* kVersionQuery = "SELECT version()";

bool runningAsRoot() { return getuid() == 0; }

// Server-side bounds of every session, so a query queued behind a lock or
// running away ends on its own.
std::string pgOptions(const CollectContext& st) {
  return fmt::format("-c lock_timeout={} -c statement_timeout={}",
                     st.settings.getPositive("query_lock_timeout_ms", kDefaultQueryLockTimeoutMs),
                     st.settings.getPositive("query_statement_timeout_ms",
                                             kDefaultQueryStatementTimeoutMs));
}

// How one psql runs: -X (no psqlrc: it would add lines to every answer), the
// server-side bounds and a hard bound of the statement timeout plus 15 s on
// the whole child. As root the postgres account's login shell reads
// `psql_text`, and the bounds go into that text because su - clears the
// environment.
struct PsqlCall {
  std::vector<std::string> argv;
  ProcessOptions options;
};

// `args` follow "-X -t -A" (-c and the SQL, or nothing for a session that
// reads its standard input); `root_args_text` is the same as shell text.
PsqlCall psqlCall(const CollectContext& st, const std::string& program,
                  const std::vector<std::string>& args, std::string_view root_args_text) {
  PsqlCall call;
  std::string options = pgOptions(st);
  if (runningAsRoot()) {
    call.argv = {"su", "-", "postgres", "-c",
                 "PGOPTIONS=" + shellSingleQuote(options) + " psql -X -t -A" +
                     std::string(root_args_text)};
  } else {
    call.argv = {program, "-X", "-t", "-A"};
    call.argv.insert(call.argv.end(), args.begin(), args.end());
    call.options.extra_env = {"PGOPTIONS=" + options};
  }
  call.options.timeout = std::chrono::milliseconds(
      st.settings.getPositive("query_statement_timeout_ms", kDefaultQueryStatementTimeoutMs) +
      15'000);
  return call;
}

// SELECT version(): direct with `program`, or through the postgres account's
// login shell as root.
PsqlCall versionCall(const CollectContext& st, const std::string& program) {
  return psqlCall(st, program, {"-c", kVersionQuery}, " -c \"SELECT version()\"");
}

}  // namespace

std::string shellSingleQuote(std::string_view text) {
  return "'" + replaceAll(text, "'", "'\\''") + "'";
}

std::string findPsqlPath(const CollectContext& st) {
  if (!st.psql_path_option.empty() && pathExists(st.psql_path_option)) {
    if (st.verbose) printText(fmt::format("🔍 Using psql from --psql-path: {}\n", st.psql_path_option));
    return st.psql_path_option;
  }
  const char* env = getenv("PG_VARDELL_PSQL");
  if (env && *env && pathExists(env)) {
    if (st.verbose) printText(fmt::format("🔍 Using psql from PG_VARDELL_PSQL: {}\n", env));
    return env;
  }
  for (const char* pattern : kPsqlCandidates) {
    // The greatest match in byte order, not the highest version number.
    std::vector<std::string> matches = globPaths(pattern);
    std::string hit = matches.empty() ? "" : matches.back();
    if (!hit.empty() && pathExists(hit)) {
      if (st.verbose) printText(fmt::format("🔍 Found psql at: {}\n", hit));
      return hit;
    }
  }
  if (auto which = runProgram({"which", "psql"})) {
    std::string path = trimSpace(*which);
    if (!path.empty()) {
      if (st.verbose) printText(fmt::format("🔍 Found psql via which: {}\n", path));
      return path;
    }
  }
  if (st.verbose) printText("⚠️  Could not detect psql path, assuming it's in PATH\n");
  return "psql";
}

Status checkPsqlCommand(const CollectContext& st) {
  auto out = runProgram({st.psql_path, "--version"});
  if (!out) return std::unexpected(out.error());
  return {};
}

Status testPostgreSQLConnection(const CollectContext& st) {
  PsqlCall call = versionCall(st, "psql");
  call.options.stderr_mode = StderrMode::kMerge;
  auto out = spawnAndWait(call.argv, call.options);
  if (!out) return wrap("connection failed", out.error());
  std::string failure = exitFailureText(*out, call.options);
  if (!failure.empty()) return fail("connection failed: " + failure);
  if (out->out.empty()) return fail("empty response from PostgreSQL");
  return {};
}

std::string getPostgresVersion(const CollectContext& st) {
  PsqlCall call = versionCall(st, st.psql_path);
  auto out = runProgram(call.argv, call.options);
  if (!out) return "Unknown";
  std::vector<std::string> fields = splitFields(*out);
  return fields.size() >= 2 ? fields[1] : "Unknown";
}

Result<Lines> executeQuery(const CollectContext& st, std::string_view label, std::string_view sql) {
  if (!st.pg_available) return Lines{};
  st.queries_run++;
  auto start = st.env->monoNow();
  uid_t uid = getuid();
  if (uid == 0) {
    printText(fmt::format("DEBUG: Running as ROOT (UID={}), using su - postgres\n", uid));
  } else {
    printText(fmt::format("DEBUG: Running as user UID={}, direct psql\n", uid));
  }
  Result<std::string> out;
  if (usesQuerySession(st.settings)) {
    // The session starts exactly as the one-statement psql, without -c.
    PsqlCall call = psqlCall(st, "psql", {}, "");
    out = runInPsqlSession(st, call.argv, call.options, sql);
  } else {
    // As root the login shell reads the SQL: single quotes keep every character literal.
    PsqlCall call = psqlCall(st, "psql", {"-c", std::string(sql)}, " -c " + shellSingleQuote(sql));
    out = runProgram(call.argv, call.options);
  }
  if (!out) return std::unexpected(out.error());
  Lines lines = nonEmptyLines(*out);
  double d = secondsSince(*st.env, start);
  if (d > st.slowest_seconds) st.slowest_seconds = d;
  if (d > st.slowest_query_seconds) {
    st.slowest_query_seconds = d;
    st.slowest_query = std::string(label);
  }
  return lines;
}
