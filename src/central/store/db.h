#pragma once
// A thin libpq client: one connection, parameterised statements only (values
// never become SQL text), results as text cells.

#include <libpq-fe.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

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
  // A cell whole, NUL bytes included: a bytea (or text) cell of binary results.
  std::string bytes(int row, int col) const {
    return std::string(PQgetvalue(r_.get(), row, col), static_cast<size_t>(PQgetlength(r_.get(), row, col)));
  }

 private:
  std::shared_ptr<PGresult> r_;
};

class Db {
 public:
  // Opens a connection; fails with libpq's reason.
  [[nodiscard]] static Result<std::unique_ptr<Db>> connect(const std::string& conninfo);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs one statement with $1.. parameters. Each distinct statement is
  // prepared once per connection, so the server parses and plans it once.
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
  // False once the connection is broken; the owner then opens a new one.
  bool healthy() const { return PQstatus(conn_) == CONNECTION_OK; }

 private:
  explicit Db(PGconn* c) : conn_(c) {}
  Result<SqlRows> check(PGresult* r);
  PGconn* conn_;
  std::string sqlstate_;
  std::unordered_map<std::string, std::string> prepared_;  // SQL text -> statement name
};
