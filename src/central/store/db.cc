#include "central/store/db.h"

#include <vector>

#include "base/text.h"

Result<std::unique_ptr<Db>> Db::connect(const std::string& conninfo) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (c == nullptr) return fail("database: cannot allocate a connection");
  if (PQstatus(c) != CONNECTION_OK) {
    std::string why = trimSpace(PQerrorMessage(c));
    PQfinish(c);
    return fail("database: " + why);
  }
  // Short statements only: a lock held by a stuck session must not hang a
  // request thread for ever.
  PGresult* r = PQexec(c, "SET statement_timeout = '30s'; SET lock_timeout = '10s'; SET client_min_messages = warning");
  PQclear(r);
  return std::unique_ptr<Db>(new Db(c));
}

Db::~Db() { PQfinish(conn_); }

Result<SqlRows> Db::check(PGresult* r) {
  ExecStatusType s = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK) {
    sqlstate_.clear();
    return SqlRows(r);
  }
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  sqlstate_ = state ? state : "";
  std::string why = trimSpace(r ? PQresultErrorMessage(r) : PQerrorMessage(conn_));
  if (why.empty()) why = trimSpace(PQerrorMessage(conn_));
  PQclear(r);
  return fail("database: " + why);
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
  auto it = prepared_.find(sql);
  if (it == prepared_.end()) {
    std::string name = "s" + std::to_string(prepared_.size());
    auto made = check(PQprepare(conn_, name.c_str(), sql, static_cast<int>(values.size()), nullptr));
    if (!made) return std::unexpected(made.error());
    it = prepared_.emplace(sql, name).first;
  }
  PGresult* r = PQexecPrepared(conn_, it->second.c_str(), static_cast<int>(values.size()), values.data(),
                               lengths.data(), formats.data(), binary_results ? 1 : 0);
  return check(r);
}

Status Db::execScript(const std::string& sql) {
  auto r = check(PQexec(conn_, sql.c_str()));
  if (!r) return std::unexpected(r.error());
  return {};
}

Status Db::transaction(const std::function<Status()>& body) {
  if (auto b = exec("BEGIN"); !b) return std::unexpected(b.error());
  Status s = body();
  if (s) {
    auto c = exec("COMMIT");
    if (c) return {};
    s = std::unexpected(c.error());
  }
  std::string state = sqlstate_;
  (void)exec("ROLLBACK");
  sqlstate_ = state;
  return s;
}
