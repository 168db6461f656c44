#include "collect/psql_session.h"

#include <algorithm>
#include <chrono>
#include <random>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/text.h"

namespace {

// How long a session that was asked to end (stdin closed) or that closed its
// output may take to exit before it is killed.
constexpr std::chrono::milliseconds kSessionExitGrace{5000};

// psql variable that carries the statement.
constexpr const char* kSqlVariable = "vardell_sql";

// Quotes `text` as one single-quoted argument of a psql backslash command:
// a quote is doubled, a backslash and every control character are escaped,
// so the argument stays on one line and nothing in it is interpreted.
std::string psqlArgumentQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\'') out += "''";
    else if (c == '\\') out += "\\\\";
    else if (u < 0x20 || u == 0x7f) out += fmt::format("\\{:03o}", u);
    else out += c;
  }
  return out + "'";
}

}  // namespace

std::string newSessionMarker() {
  std::string token = randomHex(16);
  if (token.empty()) {
    std::random_device rd;
    token = fmt::format("{:08x}{:08x}{:08x}{:08x}", rd(), rd(), rd(), rd());
  }
  return "vardell-end-" + token;
}

std::string sessionStatementText(std::string_view sql, std::string_view marker) {
  return fmt::format("\\set {0} {1}\nSELECT :'{0}' \\gexec\n\\echo {2} :ERROR :SQLSTATE\n",
                     kSqlVariable, psqlArgumentQuote(sql), marker);
}

std::optional<SessionReply> parseSessionReply(std::string_view printed, std::string_view marker) {
  return SessionReplyScanner(marker).scan(printed);
}

std::optional<SessionReply> SessionReplyScanner::scan(std::string_view printed) {
  size_t nl;
  while ((nl = printed.find('\n', std::max(line_start_, scanned_))) != std::string_view::npos) {
    std::string_view line = printed.substr(line_start_, nl - line_start_);
    if (line.starts_with(marker_)) {
      std::vector<std::string> fields = splitFields(line.substr(marker_.size()));
      SessionReply reply;
      reply.output = std::string(printed.substr(0, line_start_));
      reply.failed = !fields.empty() && fields[0] == "true";
      if (fields.size() >= 2) reply.sqlstate = fields[1];
      return reply;
    }
    line_start_ = nl + 1;
  }
  scanned_ = printed.size();
  return std::nullopt;
}

Result<std::string> runInPsqlSession(const CollectContext& st, const std::vector<std::string>& argv,
                                     const ProcessOptions& options, std::string_view sql) {
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  if (!st.psql_session.running()) {
    auto started = startChildSession(argv, options);
    if (!started) return std::unexpected(started.error());
    st.psql_session = std::move(*started);
  }
  std::string marker = newSessionMarker();
  ChildIo io = writeToChild(st.psql_session, sessionStatementText(sql, marker), deadline);
  std::string printed;
  SessionReplyScanner scanner(marker);
  while (io == ChildIo::kOk) {
    if (auto reply = scanner.scan(printed)) {
      // A psql started for this statement alone exits 1 when it fails.
      if (reply->failed) return fail("exit status 1");
      return std::move(reply->output);
    }
    if (printed.size() > options.max_output) {
      endChildSession(st.psql_session, std::chrono::milliseconds(0));
      ProcessOutput ended;
      ended.output_exceeded = true;
      return fail(exitFailureText(ended, options));
    }
    io = readFromChild(st.psql_session, printed, deadline, options.max_output);
  }
  bool timed_out = io == ChildIo::kTimedOut;
  ProcessOutput ended = endChildSession(
      st.psql_session, timed_out ? std::chrono::milliseconds(0) : kSessionExitGrace);
  ended.timed_out = timed_out;
  std::string failure = exitFailureText(ended, options);
  // psql only ends on its own after losing the server (status 2); a clean
  // exit in the middle of a statement is still a failed statement.
  return fail(failure.empty() ? "psql session ended" : failure);
}

void closePsqlSession(const CollectContext& st) {
  if (st.psql_session.running()) endChildSession(st.psql_session, kSessionExitGrace);
}
