#include "collect/psql.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "agent/console.h"

namespace {

constexpr const char* kPsqlCandidates[] = {
    "/usr/pgsql-*/bin/psql", "/usr/local/pgsql/bin/psql", "/opt/pgsql/bin/psql",
    "/usr/local/bin/psql",   "/usr/bin/psql",             "/bin/psql",
};

constexpr const char* kVersionQuery = "SELECT version()";

bool runningAsRoot() { return getuid() == 0; }

// argv for SELECT version(): direct with `program`, or through the postgres
// account's login shell as root.
std::vector<std::string> versionCommand(const std::string& program) {
  if (runningAsRoot()) return {"su", "-", "postgres", "-c", "psql -t -A -c \"SELECT version()\""};
  return {program, "-t", "-A", "-c", kVersionQuery};
}

}  // namespace

std::string shellSingleQuote(std::string_view text) {
  return "'" + replaceAll(text, "'", "'\\''") + "'";
}

std::string findPsqlPath(const AgentState& st) {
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

Status checkPsqlCommand(const AgentState& st) {
  auto out = runProgram({st.psql_path, "--version"});
  if (!out) return std::unexpected(out.error());
  return {};
}

Status testPostgreSQLConnection(const AgentState&) {
  ProcessOptions opts;
  opts.stderr_mode = StderrMode::kMerge;
  auto out = spawnAndWait(versionCommand("psql"), opts);
  if (!out) return wrap("connection failed", out.error());
  std::string failure = exitFailureText(*out);
  if (!failure.empty()) return fail("connection failed: " + failure);
  if (out->out.empty()) return fail("empty response from PostgreSQL");
  return {};
}

std::string getPostgresVersion(const AgentState& st) {
  auto out = runProgram(versionCommand(st.psql_path));
  if (!out) return "Unknown";
  std::vector<std::string> fields = splitFields(*out);
  return fields.size() >= 2 ? fields[1] : "Unknown";
}

Result<Lines> executeQuery(AgentState& st, std::string_view, std::string_view sql) {
  if (!st.pg_available) return Lines{};
  st.queries_run++;
  auto start = std::chrono::steady_clock::now();
  std::vector<std::string> argv;
  uid_t uid = getuid();
  if (uid == 0) {
    // The postgres account's login shell reads this text: single quotes keep
    // every character of the SQL literal.
    printText(fmt::format("DEBUG: Running as ROOT (UID={}), using su - postgres\n", uid));
    argv = {"su", "-", "postgres", "-c", "psql -t -A -c " + shellSingleQuote(sql)};
  } else {
    printText(fmt::format("DEBUG: Running as user UID={}, direct psql\n", uid));
    argv = {"psql", "-t", "-A", "-c", std::string(sql)};
  }
  auto out = runProgram(argv);
  if (!out) return std::unexpected(out.error());
  Lines lines = nonEmptyLines(*out);
  double d = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (d > st.slowest_seconds) st.slowest_seconds = d;
  return lines;
}
