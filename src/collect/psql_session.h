#pragma once
// One psql for the whole run: statements go to a psql that reads its standard
// input, each followed by an end marker line that carries psql's own ERROR and
// SQLSTATE variables, so each answer is cut out exactly as a psql started for
// that one statement would have printed it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "collect/collector.h"

// What the session printed for one statement.
struct SessionReply {
  std::string output;    // everything before the marker line
  bool failed = false;   // psql's ERROR variable was "true"
  std::string sqlstate;  // psql's SQLSTATE variable ("00000" on success)
};

// A fresh end marker that no answer can foresee (random, per statement).
std::string newSessionMarker();

// The session input that runs `sql` and then prints `marker`. The SQL travels
// in a psql variable and is sent whole by \gexec, as -c sends it: no
// character of it is read by psql's own lexer.
std::string sessionStatementText(std::string_view sql, std::string_view marker);

// Cuts the reply to one statement out of what the session has printed so far;
// nothing until the whole marker line has arrived.
std::optional<SessionReply> parseSessionReply(std::string_view printed, std::string_view marker);

// parseSessionReply for output that arrives piece by piece: each call looks
// only at what arrived since the last one, so a statement printing megabytes
// (or one endless line) costs one pass over it, not one per read.
class SessionReplyScanner {
 public:
  explicit SessionReplyScanner(std::string_view marker) : marker_(marker) {}
  std::optional<SessionReply> scan(std::string_view printed);

 private:
  std::string marker_;
  size_t line_start_ = 0;  // start of the first line not yet complete
  size_t scanned_ = 0;     // no newline before this point after line_start_
};

// Runs `sql` in the run's session, first starting one from `argv` and
// `options` when none is running. Returns what the statement printed, or its
// failure worded as a psql started for it alone would end: "exit status 1"
// for a failed statement, the session's own exit ("exit status 2" when the
// server connection was lost), "timed out after Ns" past options.timeout,
// "output exceeds N bytes". A session that ends or is killed is gone; the next
// statement starts a new one.
[[nodiscard]] Result<std::string> runInPsqlSession(const CollectContext& st,
                                                   const std::vector<std::string>& argv,
                                                   const ProcessOptions& options,
                                                   std::string_view sql);

// Ends the run's psql session, if one is running.
void closePsqlSession(const CollectContext& st);
