#include "central/store/db.h"

#include <poll.h>

#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sessions set on every connection: short statements only, so a lock held
// by a stuck session cannot hang a request for ever.
constexpr const char* kSessionSettings =
    "SET statement_timeout = '30s'; SET lock_timeout = '10s'; SET client_min_messages = warning";

// Cancels sent from threads of their own (a cancel opens a connection of
// its own and may itself wait on a stalled network): never more than a few
// at once, so a long stall cannot pile up threads.
std::atomic<int> g_cancels_in_flight{0};
constexpr int kMaxCancelsInFlight = 4;

void cancelInBackground(PGcancel* cancel) {
  if (cancel == nullptr) return;
  if (g_cancels_in_flight.fetch_add(1) >= kMaxCancelsInFlight) {
    g_cancels_in_flight.fetch_sub(1);
    PQfreeCancel(cancel);
    return;
  }
  std::thread([cancel] {
    char why[256];
    PQcancel(cancel, why, sizeof why);
    PQfreeCancel(cancel);
    g_cancels_in_flight.fetch_sub(1);
  }).detach();
}

// Waits until the socket is ready for `events` or the deadline passes;
// false on the deadline. No deadline (time_point::max) waits for ever.
bool waitSocket(PGconn* c, short events, Clock::time_point deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline != Clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      timeout_ms = static_cast<int>(std::min<long long>(left + 1, 60'000));
    }
    pollfd p{PQsocket(c), events, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let libpq report the socket's fault
  }
}

}  // namespace

Result<PGconn*> Db::open(const std::string& conninfo, const DbOptions& options) {
  // The operator's connection string comes last, so what it sets wins.
  std::string timeout = std::to_string(options.connect_timeout_s);
  const char* keys[] = {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                        "keepalives_count", "dbname", nullptr};
  const char* values[] = {timeout.c_str(), "1", "10", "5", "3", conninfo.c_str(), nullptr};
  PGconn* c = PQconnectdbParams(keys, values, 1);
  if (c == nullptr) return fail("database: cannot allocate a connection");
  if (PQstatus(c) != CONNECTION_OK) {
    std::string why = trimSpace(PQerrorMessage(c));
    PQfinish(c);
    return fail("database: " + why);
  }
  PQsetnonblocking(c, 1);
  return c;
}

Result<std::unique_ptr<Db>> Db::connect(const std::string& conninfo, DbOptions options) {
  auto c = open(conninfo, options);
  if (!c) return std::unexpected(c.error());
  std::unique_ptr<Db> db(new Db(*c, conninfo, options));
  // Even without a deadline for statements, setting up the session must
  // not wait longer than connecting may.
  auto keep = db->options_.deadline;
  if (keep.count() == 0) db->options_.deadline = std::chrono::seconds(options.connect_timeout_s);
  Status set = db->execScript(kSessionSettings);
  db->options_.deadline = keep;
  if (!set) return std::unexpected(set.error());
  return db;
}

Db::~Db() {
  if (conn_) PQfinish(conn_);
}

void Db::abandon() {
  if (conn_ == nullptr) return;
  // The statement may still run on the server: ask it to stop, and never
  // use this connection again (its protocol state is unknown).
  cancelInBackground(PQgetCancel(conn_));
  PQfinish(conn_);
  conn_ = nullptr;
  abandoned_ = true;
  in_transaction_ = false;
  prepared_.clear();
}

Status Db::reopen() {
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
  prepared_.clear();
  in_transaction_ = false;
  auto c = open(conninfo_, options_);
  if (!c) return std::unexpected(c.error());
  conn_ = *c;
  abandoned_ = false;
  auto keep = options_.deadline;
  if (keep.count() == 0) options_.deadline = std::chrono::seconds(options_.connect_timeout_s);
  Status set = execScript(kSessionSettings);
  options_.deadline = keep;
  return set;
}

Status Db::refresh() {
  if (in_transaction_) return {};
  if (conn_ != nullptr && !abandoned_ && PQstatus(conn_) == CONNECTION_OK) {
    pollfd p{PQsocket(conn_), POLLIN, 0};
    // Nothing is expected from an idle connection: anything readable is the
    // server ending the session (a termination message, then the end of the
    // stream) or, rarely, a notice. Opening a new one costs a few
    // milliseconds once; sending on a dying one would fail the request.
    if (::poll(&p, 1, 0) <= 0) return {};
  }
  return reopen();
}

Result<SqlRows> Db::check(PGresult* r) {
  ExecStatusType s = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK) {
    sqlstate_.clear();
    return SqlRows(r);
  }
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  sqlstate_ = state ? state : "";
  std::string why = trimSpace(r ? PQresultErrorMessage(r) : (conn_ ? PQerrorMessage(conn_) : ""));
  if (why.empty() && conn_) why = trimSpace(PQerrorMessage(conn_));
  if (why.empty()) why = "no answer";
  PQclear(r);
  return fail("database: " + why);
}

Result<SqlRows> Db::await(const char* what) {
  Clock::time_point deadline =
      options_.deadline.count() > 0 ? Clock::now() + options_.deadline : Clock::time_point::max();
  auto timedOut = [&]() -> Result<SqlRows> {
    abandon();
    sqlstate_ = "57014";
    return fail(fmt::format("database: no answer to {} within {} ms", what, options_.deadline.count()));
  };
  // Everything sent first (a large parameter may need several writes).
  for (;;) {
    int f = PQflush(conn_);
    if (f == 0) break;
    if (f < 0) return check(nullptr);
    if (!waitSocket(conn_, POLLOUT | POLLIN, deadline)) return timedOut();
    if (PQconsumeInput(conn_) == 0) return check(nullptr);
  }
  // Then every result, keeping the first error or else the last result
  // (a script answers once per statement).
  PGresult* kept = nullptr;
  bool kept_error = false;
  for (;;) {
    while (!PQisBusy(conn_)) {
      PGresult* r = PQgetResult(conn_);
      if (r == nullptr) return check(kept);
      ExecStatusType s = PQresultStatus(r);
      bool error = s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK;
      if (kept_error) {
        PQclear(r);
      } else {
        if (kept) PQclear(kept);
        kept = r;
        kept_error = error;
      }
    }
    if (!waitSocket(conn_, POLLIN, deadline)) {
      if (kept) PQclear(kept);
      return timedOut();
    }
    if (PQconsumeInput(conn_) == 0) {
      if (kept) PQclear(kept);
      return check(nullptr);
    }
  }
}

Result<SqlRows> Db::execOnce(const char* sql, const std::vector<const char*>& values,
                             const std::vector<int>& lengths, const std::vector<int>& formats, bool binary_results, bool* sent) {
  *sent = false;
  if (conn_ == nullptr) return fail("database: connection closed after a statement passed its deadline");
  auto it = prepared_.find(sql);
  if (it == prepared_.end()) {
    std::string name = "s" + std::to_string(prepared_.size());
    if (PQsendPrepare(conn_, name.c_str(), sql, static_cast<int>(values.size()), nullptr) == 0) return check(nullptr);
    auto made = await("a prepare");
    if (!made) return std::unexpected(made.error());
    it = prepared_.emplace(sql, name).first;
  }
  if (PQsendQueryPrepared(conn_, it->second.c_str(), static_cast<int>(values.size()), values.data(),
                          lengths.data(), formats.data(), binary_results ? 1 : 0) == 0) {
    return check(nullptr);
  }
  *sent = true;
  return await("a statement");
}

Result<SqlRows> Db::exec(const char* sql, std::initializer_list<SqlParam> params, bool binary_results) {
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  for (const SqlParam& p : params) {
    values.push_back(p.null ? nullptr : p.value.data());
    lengths.push_back(static_cast<int>(p.value.size()));
    formats.push_back(p.binary ? 1 : 0);
  }
  // Text parameters must end in NUL for libpq; copy those that may not.
  std::vector<std::string> copies;
  copies.reserve(params.size());
  size_t i = 0;
  for (const SqlParam& p : params) {
    if (!p.null && !p.binary) {
      copies.emplace_back(p.value);
      values[i] = copies.back().c_str();
    }
    ++i;
  }
  bool outside = !in_transaction_;
  if (outside) {
    if (auto s = refresh(); !s) return std::unexpected(s.error());
  }
  bool sent = false;
  auto r = execOnce(sql, values, lengths, formats, binary_results, &sent);
  // Broken before the statement left: it never reached the server, so
  // sending it again on a new connection cannot run it twice.
  if (!r && !sent && outside && !abandoned_ && (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK)) {
    if (auto s = reopen(); !s) return std::unexpected(s.error());
    r = execOnce(sql, values, lengths, formats, binary_results, &sent);
  }
  return r;
}

Status Db::execScript(const std::string& sql) {
  if (conn_ == nullptr) return fail("database: connection closed after a statement passed its deadline");
  if (PQsendQuery(conn_, sql.c_str()) == 0) {
    auto r = check(nullptr);
    return std::unexpected(r.error());
  }
  auto r = await("a script");
  if (!r) return std::unexpected(r.error());
  return {};
}

Status Db::transaction(const std::function<Status()>& body) {
  if (auto b = exec("BEGIN"); !b) return std::unexpected(b.error());
  in_transaction_ = true;
  Status s = body();
  if (s) {
    auto c = exec("COMMIT");
    in_transaction_ = false;
    if (c) return {};
    s = std::unexpected(c.error());
  }
  std::string state = sqlstate_;
  in_transaction_ = true;
  if (conn_ != nullptr) (void)exec("ROLLBACK");
  in_transaction_ = false;
  sqlstate_ = state;
  return s;
}
