#pragma once
// A thin libpq client: one connection, parameterised statements only (values
// never become SQL text), results as text cells.

#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

// One statement parameter: text, or raw bytes for a bytea column, or NULL.
struct SqlParam {
  SqlParam(std::nullopt_t) : null(true) {}
  SqlParam(const char* v) : value(v) {}
  SqlParam(std::string_view v) : value(v) {}
  SqlParam(const std::string& v) : value(v) {}
  static SqlParam bytes(std::string_view v) {
    SqlParam p(v);
    p.binary = true;
    return p;
  }
  std::string_view value;
  bool null = false;
  bool binary = false;
};

class SqlRows {
 public:
  explicit SqlRows(PGresult* r) : r_(r, PQclear) {}
  int size() const { return PQntuples(r_.get()); }
  bool empty() const { return size() == 0; }
  std::string text(int row, int col) const { return PQgetvalue(r_.get(), row, col); }
  bool isNull(int row, int col) const { return PQgetisnull(r_.get(), row, col) != 0; }
  // A numeric cell as a number; nullopt for NULL.
  std::optional<double> number(int row, int col) const {
    if (isNull(row, col)) return std::nullopt;
    return std::strtod(PQgetvalue(r_.get(), row, col), nullptr);
  }
  // A cell whole, NUL bytes included: a bytea (or text) cell of binary results.
  std::string bytes(int row, int col) const {
    return std::string(PQgetvalue(r_.get(), row, col), static_cast<size_t>(PQgetlength(r_.get(), row, col)));
  }
  // The same bytes without a copy, valid while these rows are.
  std::string_view view(int row, int col) const {
    return {PQgetvalue(r_.get(), row, col), static_cast<size_t>(PQgetlength(r_.get(), row, col))};
  }

 private:
  std::shared_ptr<PGresult> r_;
};

// How a connection is opened and how long a statement may take.
struct DbOptions {
  // Longest wait for any one statement's answer, measured here: it fires
  // even when the database never receives the statement (a stalled socket,
  // where the server's own statement_timeout cannot). 0 waits for ever.
  std::chrono::milliseconds deadline{0};
  int connect_timeout_s = 5;
};

class Db {
 public:
  // Opens a connection; fails with libpq's reason. TCP keepalives are on,
  // so a peer that vanished is noticed while idle too.
  [[nodiscard]] static Result<std::unique_ptr<Db>> connect(const std::string& conninfo, DbOptions options = {});
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs one statement with $1.. parameters. Each distinct statement is
  // prepared once per connection, so the server parses and plans it once.
  // Outside a transaction, a connection found broken before the statement
  // was sent (the database restarted while it sat idle) is opened again
  // and the statement sent once more: nothing had reached the server.
  // With `binary_results` every cell comes in binary format (read bytea
  // and text cells with SqlRows::bytes).
  [[nodiscard]] Result<SqlRows> exec(const char* sql, std::initializer_list<SqlParam> params = {},
                                     bool binary_results = false);
  // Runs a script of several statements without parameters (migrations).
  [[nodiscard]] Status execScript(const std::string& sql);
  // Runs `body` inside BEGIN .. COMMIT; any failure rolls back.
  [[nodiscard]] Status transaction(const std::function<Status()>& body);

  // SQLSTATE of the last failed statement ("" when none).
  const std::string& lastSqlState() const { return sqlstate_; }
  // False once the connection is broken or a statement passed its
  // deadline; the owner then opens a new one.
  bool healthy() const { return conn_ != nullptr && !abandoned_ && PQstatus(conn_) == CONNECTION_OK; }
  // Reads what the server sent while the connection sat idle (a notice
  // that it is shutting down, or the end of the stream) and reconnects
  // when the connection turns out broken. Cheap: one poll, no round trip.
  [[nodiscard]] Status refresh();
  void setDeadline(std::chrono::milliseconds d) { options_.deadline = d; }

 private:
  Db(PGconn* c, std::string conninfo, DbOptions options)
      : conn_(c), conninfo_(std::move(conninfo)), options_(options) {}
  static Result<PGconn*> open(const std::string& conninfo, const DbOptions& options);
  Status reopen();
  Result<SqlRows> check(PGresult* r);
  // Sends with PQsend*, then waits for the whole answer until the deadline.
  Result<SqlRows> await(const char* what);
  Result<SqlRows> execOnce(const char* sql, const std::vector<const char*>& values, const std::vector<int>& lengths,
                           const std::vector<int>& formats, bool binary_results, bool* sent);
  void abandon();
  PGconn* conn_;
  std::string conninfo_;
  DbOptions options_;
  bool in_transaction_ = false;
  bool abandoned_ = false;
  std::string sqlstate_;
  std::unordered_map<std::string, std::string> prepared_;  // SQL text -> statement name
};
