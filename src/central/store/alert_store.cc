/*
 * Keeps the alerting data in PostgreSQL: tenants' rules, thresholds, silences and notification
 * targets, the state and history of alerts, and the outbox of notifications. takeAlertLease gives
 * one holder the right to write for a time; commitAlertRound writes a round's changes and queues
 * its notifications in one transaction, only while that lease lives. deliverNextNotification then
 * works through the queue, one row a call. Tenant addresses are lower-cased before they are
 * compared, and a list query that tests for an empty tenant returns the rows of all tenants. A
 * failed statement comes back as the error of the Result or Status.
 */
#include "central/store/alert_store.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "central/store/latest_sql.h"

namespace {

// The labels as a compact JSON object, "{}" when there are none. Bytes that are not UTF-8 become
// the replacement character; with the default handler dump would throw on them.
std::string labelsJson(const std::map<std::string, std::string>& labels) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : labels) j[k] = v;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The way back from labelsJson. Parsing runs without exceptions, so unreadable text gives a
// discarded value, which is no object, and with it an empty map. Values that are not strings are
// left out.
std::map<std::string, std::string> labelsOf(const std::string& text) {
  std::map<std::string, std::string> out;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return out;
  for (const auto& [k, v] : j.items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

// A column without a number reads as 0, so a caller cannot tell it from a stored 0.
double number(const SqlRows& r, int row, int col) { return r.number(row, col).value_or(0); }

// 17 significant digits bring every finite double back unchanged: 0.1 is sent as
// 0.10000000000000001, which float8 reads as the same value.
std::string fmtNumber(double v) { return fmt::format("{:.17g}", v); }

}  // namespace

// Stores a rule and returns its id. An empty server_id means the rule is not scoped to a server;
// it is stored as NULL, as an empty tag is.
Result<std::string> insertAlertRule(Db& db, const AlertRuleRow& rule) {
  // One statement: a rule scoped to a server that is not the tenant's is
  // never stored, not even for a moment.
  auto r = db.exec(
      "INSERT INTO alert_rules (tenant_email, metric, field, labels, op, threshold, for_s, severity, server_id, tag)"
      " SELECT t.email, $2, $3, $4::jsonb, $5, $6::float8, $7::integer, $8, nullif($9, ''), nullif($10, '')"
      " FROM tenants t WHERE t.email = lower($1)"
      "   AND ($9 = '' OR EXISTS (SELECT 1 FROM servers s WHERE s.server_id = $9"
      "        AND s.tenant_email = t.email AND s.removed_at IS NULL))"
      " RETURNING rule_id",
      {rule.tenant, rule.metric, rule.field, labelsJson(rule.labels), rule.op, fmtNumber(rule.threshold),
       std::to_string(rule.for_s), rule.severity, rule.server_id, rule.tag});
  if (!r) return std::unexpected(r.error());
  // No row has two possible causes, an unknown tenant or a server the tenant does not hold. The
  // second query only finds out which, for the message; nothing was stored in either case.
  if (r->empty()) {
    auto known = db.exec("SELECT 1 FROM tenants WHERE email = lower($1)", {rule.tenant});
    if (!known) return std::unexpected(known.error());
    if (known->empty()) return fail("no tenant " + rule.tenant);
    return fail(fmt::format("{} holds no server {}", rule.tenant, rule.server_id));
  }
  return r->text(0, 0);
}

// The rules in the order of their ids. The NULLs that insertAlertRule writes for no server and no
// tag come back as empty texts, so a rule read here can be passed to updateAlertRule as it is.
Result<std::vector<AlertRuleRow>> alertRules(Db& db, const std::string& tenant) {
  auto r = db.exec(
      "SELECT rule_id, tenant_email, metric, field, labels::text, op, threshold, for_s, severity,"
      " coalesce(server_id, ''), coalesce(tag, '') FROM alert_rules WHERE $1 = '' OR tenant_email = lower($1) ORDER BY rule_id",
      {tenant});
  if (!r) return std::unexpected(r.error());
  std::vector<AlertRuleRow> out;
  for (int i = 0; i < r->size(); ++i) {
    AlertRuleRow a;
    a.id = r->text(i, 0);
    a.tenant = r->text(i, 1);
    a.metric = r->text(i, 2);
    a.field = r->text(i, 3);
    a.labels = labelsOf(r->text(i, 4));
    a.op = r->text(i, 5);
    a.threshold = number(*r, i, 6);
    a.for_s = std::stoi(r->text(i, 7));
    a.severity = r->text(i, 8);
    a.server_id = r->text(i, 9);
    a.tag = r->text(i, 10);
    out.push_back(std::move(a));
  }
  return out;
}

// Replaces everything in the rule but its id and tenant. False means the tenant has no such rule;
// a scope to a server the tenant does not hold is an error instead.
Result<bool> updateAlertRule(Db& db, const std::string& id, const AlertRuleRow& rule) {
  // Only digits, and at most 18 of them, reach the cast to bigint: the largest such number,
  // 999999999999999999, is below the type's limit of 9223372036854775807, so the cast cannot fail.
  // "", "-1" and "12a" are answered as unknown ids without a query. The other functions that take
  // an id from a caller use the same test.
  if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos || id.size() > 18) return false;
  auto r = db.exec(
      "UPDATE alert_rules SET metric = $3, field = $4, labels = $5::jsonb, op = $6, threshold = $7::float8,"
      " for_s = $8::integer, severity = $9, server_id = nullif($10, ''), tag = nullif($11, '')"
      " WHERE rule_id = $2::bigint AND tenant_email = lower($1)"
      "   AND ($10 = '' OR EXISTS (SELECT 1 FROM servers s WHERE s.server_id = $10"
      "        AND s.tenant_email = lower($1) AND s.removed_at IS NULL))"
      " RETURNING 1",
      {rule.tenant, id, rule.metric, rule.field, labelsJson(rule.labels), rule.op, fmtNumber(rule.threshold),
       std::to_string(rule.for_s), rule.severity, rule.server_id, rule.tag});
  if (!r) return std::unexpected(r.error());
  // The update also finds no row when the rule exists but the server condition fails, so the rule
  // is looked up by itself to tell the two apart.
  if (r->empty()) {
    auto known = db.exec("SELECT 1 FROM alert_rules WHERE rule_id = $2::bigint AND tenant_email = lower($1)",
                         {rule.tenant, id});
    if (!known) return std::unexpected(known.error());
    if (known->empty()) return false;
    return fail(fmt::format("{} holds no server {}", rule.tenant, rule.server_id));
  }
  return true;
}

// The tenant is part of the condition, so the id of another tenant's rule gives false, just as an
// unknown one does.
Result<bool> deleteAlertRule(Db& db, const std::string& tenant, const std::string& id) {
  if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos || id.size() > 18) return false;
  auto r = db.exec("DELETE FROM alert_rules WHERE tenant_email = lower($1) AND rule_id = $2::bigint RETURNING 1",
                   {tenant, id});
  if (!r) return std::unexpected(r.error());
  return !r->empty();
}

Result<std::vector<AlertThresholdRow>> alertThresholds(Db& db, const std::string& tenant) {
  auto r = db.exec(
      "SELECT tenant_email, alertname, threshold, for_s FROM alert_thresholds"
      " WHERE $1 = '' OR tenant_email = lower($1) ORDER BY tenant_email, alertname",
      {tenant});
  if (!r) return std::unexpected(r.error());
  std::vector<AlertThresholdRow> out;
  for (int i = 0; i < r->size(); ++i) {
    out.push_back({r->text(i, 0), r->text(i, 1), number(*r, i, 2), std::stoi(r->text(i, 3))});
  }
  return out;
}

// Sets the tenant's threshold for one alert name, replacing an earlier one for the same pair.
Status setAlertThreshold(Db& db, const AlertThresholdRow& row) {
  auto r = db.exec(
      "INSERT INTO alert_thresholds (tenant_email, alertname, threshold, for_s)"
      " SELECT email, $2, $3::float8, $4::integer FROM tenants WHERE email = lower($1)"
      " ON CONFLICT (tenant_email, alertname) DO UPDATE SET threshold = excluded.threshold,"
      "   for_s = excluded.for_s, updated_at = now()"
      " RETURNING 1",
      {row.tenant, row.alertname, fmtNumber(row.threshold), std::to_string(row.for_s)});
  if (!r) return std::unexpected(r.error());
  // RETURNING yields a row for the insert and for the update alike, so an empty result can only
  // mean that no tenant has this address.
  if (r->empty()) return fail("no tenant " + row.tenant);
  return {};
}

// Silences one server from starts_in_s seconds from now, for for_s seconds: 600 and 3600 give a
// silence that starts in 10 minutes and ends in 70. Both ends are reckoned from the same now(), so
// the length is exact. Returns the new id, or nullopt when the tenant does not hold the server or
// it was removed.
Result<std::optional<std::string>> insertSilence(Db& db, const std::string& tenant, const std::string& server_id,
                                                 int starts_in_s, int for_s, const std::string& comment,
                                                 const std::string& created_by) {
  auto r = db.exec(
      "INSERT INTO alert_silences (tenant_email, server_id, starts_at, ends_at, comment, created_by)"
      " SELECT s.tenant_email, s.server_id, now() + $3::integer * interval '1 second',"
      "   now() + ($3::integer + $4::integer) * interval '1 second', $5, $6"
      " FROM servers s WHERE s.server_id = $2 AND s.tenant_email = lower($1) AND s.removed_at IS NULL"
      " RETURNING silence_id",
      {tenant, server_id, std::to_string(starts_in_s), std::to_string(for_s), comment, created_by});
  if (!r) return std::unexpected(r.error());
  if (r->empty()) return std::optional<std::string>();
  return std::optional<std::string>(r->text(0, 0));
}

// The silences that have not ended, the soonest to end first. One that is yet to start is among
// them, since only its end is tested; the start is returned for the caller to compare.
Result<std::vector<SilenceRow>> liveSilences(Db& db, const std::string& tenant) {
  auto r = db.exec(
      "SELECT silence_id, tenant_email, server_id, extract(epoch FROM starts_at), extract(epoch FROM ends_at),"
      " comment, created_by FROM alert_silences WHERE ends_at > now() AND ($1 = '' OR tenant_email = lower($1))"
      " ORDER BY ends_at, silence_id",
      {tenant});
  if (!r) return std::unexpected(r.error());
  std::vector<SilenceRow> out;
  for (int i = 0; i < r->size(); ++i) {
    out.push_back({r->text(i, 0), r->text(i, 1), r->text(i, 2), number(*r, i, 3), number(*r, i, 4), r->text(i, 5),
                   r->text(i, 6)});
  }
  return out;
}

// Ends a silence early; false when the tenant has none with this id that is still to end. The row
// is kept, with a new end. greatest() keeps the end after the start: a silence begun an hour ago
// ends now, while one that starts at 12:00 gets an end one microsecond after 12:00.
Result<bool> endSilence(Db& db, const std::string& tenant, const std::string& id) {
  if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos || id.size() > 18) return false;
  auto r = db.exec(
      "UPDATE alert_silences SET ends_at = greatest(now(), starts_at + interval '1 microsecond')"
      " WHERE silence_id = $2::bigint AND tenant_email = lower($1) AND ends_at > now() RETURNING 1",
      {tenant, id});
  if (!r) return std::unexpected(r.error());
  return !r->empty();
}

// The servers that alerts can concern: those with a tenant and not removed. A server without a
// server_latest row is still listed, with "{}" for its runs and metrics, so that both texts are
// JSON objects to the reader.
Result<std::vector<AlertServerRow>> alertServers(Db& db) {
  static const std::string kSql =
      std::string("SELECT s.server_id, s.hostname, s.tenant_email, coalesce(l.runs::text, '{}'), coalesce(") +
      kLatestMetrics +
      ", '{}'), array_to_string(s.tags, E'\\n')"
      " FROM servers s LEFT JOIN server_latest l ON l.server_id = s.server_id"
      " WHERE s.tenant_email IS NOT NULL AND s.removed_at IS NULL ORDER BY s.server_id";
  auto r = db.exec(kSql.c_str());
  if (!r) return std::unexpected(r.error());
  std::vector<AlertServerRow> out;
  out.reserve(static_cast<size_t>(r->size()));
  for (int i = 0; i < r->size(); ++i) {
    AlertServerRow a{r->text(i, 0), r->text(i, 1), r->text(i, 2), r->text(i, 3), r->text(i, 4), {}};
    // Tags are of a-z, 0-9 and ". _ - : = /", so a newline parts them.
    for (const std::string& t : splitString(r->text(i, 5), "\n")) {
      // An empty tag array is joined to an empty text; this keeps an empty part from becoming a
      // tag.
      if (!t.empty()) a.tags.push_back(t);
    }
    out.push_back(std::move(a));
  }
  return out;
}

// The database's clock in Unix seconds, the clock by which the lease expires too.
// clock_timestamp() moves on within a transaction, where now() stands still at its start.
Result<double> databaseNow(Db& db) {
  auto r = db.exec("SELECT extract(epoch FROM clock_timestamp())");
  if (!r) return std::unexpected(r.error());
  return number(*r, 0, 0);
}

namespace {

// The states the condition keeps, with their servers' host names; `where`
// is a fixed text over the alert_state row `a` and the parameter $1.
Result<std::vector<AlertStateRow>> statesWhere(Db& db, const char* where, const std::string& param) {
  // The LEFT JOIN lets a state whose server row is gone through with an empty host name, unless
  // `where` asks something of `s`. A NULL firing_since becomes 0, which commitAlertRound turns
  // back into NULL.
  std::string sql =
      "SELECT a.server_id, a.alert_key, a.tenant_email, a.alertname, a.severity, coalesce(s.hostname, ''),"
      " a.labels::text, a.state, extract(epoch FROM a.active_since), coalesce(extract(epoch FROM a.firing_since), 0),"
      " a.value, a.notified"
      " FROM alert_state a LEFT JOIN servers s USING (server_id) WHERE " + std::string(where) +
      " ORDER BY a.server_id, a.alert_key";
  auto r = db.exec(sql.c_str(), {param});
  if (!r) return std::unexpected(r.error());
  std::vector<AlertStateRow> out;
  for (int i = 0; i < r->size(); ++i) {
    AlertStateRow a;
    a.server_id = r->text(i, 0);
    a.key = r->text(i, 1);
    a.tenant = r->text(i, 2);
    a.alertname = r->text(i, 3);
    a.severity = r->text(i, 4);
    a.host = r->text(i, 5);
    // jsonb writes its text with blanks; the evaluator compares the compact form it writes.
    auto labels = nlohmann::json::parse(r->text(i, 6), nullptr, false);
    // The key order changes as well: jsonb puts shorter keys first, dump sorts by name. {"b": "1",
    // "aa": "2"} becomes {"aa":"2","b":"1"}. A text that is no object gives "{}".
    a.labels = labels.is_object() ? labels.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : "{}";
    a.state = r->text(i, 7);
    a.active_since = number(*r, i, 8);
    a.firing_since = number(*r, i, 9);
    a.value = number(*r, i, 10);
    // PostgreSQL writes a boolean as "t" or "f" in its text form.
    a.notified = r->text(i, 11) == "t";
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

Result<std::vector<AlertStateRow>> alertStates(Db& db, const std::string& tenant) {
  return statesWhere(db, "$1 = '' OR a.tenant_email = lower($1)", tenant);
}

Result<std::vector<AlertStateRow>> serverAlertStates(Db& db, const std::string& server_id) {
  // Only the server's own rows, read by its key, and only while it has a
  // tenant (the states of a server whose tenant changed are not shown).
  auto out = statesWhere(db, "a.server_id = $1 AND a.tenant_email = s.tenant_email", server_id);
  if (!out) return out;
  // Firing alerts come first. The sort is stable, so the order by key from the query holds within
  // both groups: a pending, b firing, c firing becomes b, c, a.
  std::stable_sort(out->begin(), out->end(), [](const AlertStateRow& a, const AlertStateRow& b) {
    return (a.state == "firing") > (b.state == "firing");
  });
  return out;
}

Result<std::vector<AlertMemoryRow>> alertMemory(Db& db) {
  auto r = db.exec("SELECT server_id, memory_key, ts, value, extra FROM alert_memory");
  if (!r) return std::unexpected(r.error());
  std::vector<AlertMemoryRow> out;
  for (int i = 0; i < r->size(); ++i) {
    out.push_back({r->text(i, 0), r->text(i, 1), number(*r, i, 2), number(*r, i, 3), number(*r, i, 4)});
  }
  return out;
}

// Takes or renews the lease for ttl_s seconds and tells whether `holder` now has it. The table's
// one row is inserted the first time; after that the conflict turns the insert into an update,
// which goes through only for the present holder or once the lease has expired. With 30 seconds
// taken by one holder, another gets false after 20 and true after 31. Two callers at once are put
// in turn by the row lock, and the second is judged by what the first wrote.
Result<bool> takeAlertLease(Db& db, const std::string& holder, double ttl_s) {
  auto r = db.exec(
      "INSERT INTO alert_lease (holder, expires_at) VALUES ($1, clock_timestamp() + $2::float8 * interval '1 second')"
      " ON CONFLICT (one) DO UPDATE SET holder = excluded.holder, expires_at = excluded.expires_at"
      " WHERE alert_lease.holder = excluded.holder OR alert_lease.expires_at < clock_timestamp()"
      " RETURNING 1",
      {holder, fmtNumber(ttl_s)});
  if (!r) return std::unexpected(r.error());
  return !r->empty();
}

// Lets the lease expire at once, so another holder need not wait out its time. The row is kept
// because it also holds resent_at. Called by one who is not the holder, it changes nothing and is
// no error.
Status releaseAlertLease(Db& db, const std::string& holder) {
  auto r = db.exec("UPDATE alert_lease SET expires_at = clock_timestamp() WHERE holder = $1", {holder});
  if (!r) return std::unexpected(r.error());
  return {};
}

// The Unix time of the last round committed with `resent` set; 0 when there was none or no lease
// was ever taken.
Result<double> lastResend(Db& db) {
  auto r = db.exec("SELECT coalesce(extract(epoch FROM resent_at), 0) FROM alert_lease");
  if (!r) return std::unexpected(r.error());
  return r->empty() ? 0.0 : number(*r, 0, 0);
}

// Writes all of a round or none of it, and renews the lease by ttl_s. False means the lease was
// lost and nothing was written, so the caller must not take the round as stored.
Result<bool> commitAlertRound(Db& db, const std::string& holder, double ttl_s, const AlertRoundWrite& w) {
  bool held = false;
  Status s = db.transaction([&]() -> Status {
    // The lease row stays locked until the commit: a takeover waits for
    // this round to be written, and a holder that lost it writes nothing.
    auto lease = db.exec(
        "UPDATE alert_lease SET expires_at = clock_timestamp() + $2::float8 * interval '1 second',"
        " resent_at = CASE WHEN $3 THEN now() ELSE resent_at END"
        " WHERE holder = $1 AND expires_at > clock_timestamp() RETURNING 1",
        {holder, fmtNumber(ttl_s), w.resent ? "true" : "false"});
    if (!lease) return std::unexpected(lease.error());
    // An expired lease is not renewed here, even if no other holder has taken it: takeAlertLease
    // must win it again first. Returning success commits a transaction without changes, and `held`
    // stays false.
    if (lease->empty()) return {};
    held = true;
    // Each kind of change in one statement, its rows as one JSON array:
    // a round where thousands of alerts start costs a few statements.
    using nlohmann::json;
    auto dumped = [](const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); };
    auto exec = [&](const char* sql, const json& rows) -> Status {
      // A kind of change without rows costs no statement.
      if (rows.empty()) return {};
      auto r = db.exec(sql, {dumped(rows)});
      if (!r) return std::unexpected(r.error());
      return {};
    };
    // In the lists below, name and value pairs in braces become one JSON object, so each push_back
    // adds one row. The names must match the column lists of jsonb_to_recordset, which reads a
    // missing or misspelt one as NULL.
    json upserts = json::array(), started = json::array(), ends = json::array(), resolved = json::array(),
         memory = json::array();
    for (const AlertStateRow& a : w.upserts) {
      upserts.push_back({{"server_id", a.server_id}, {"alert_key", a.key}, {"tenant_email", a.tenant},
                         {"alertname", a.alertname}, {"severity", a.severity}, {"labels", json::parse(a.labels, nullptr, false)},
                         {"state", a.state}, {"active_since", a.active_since}, {"firing_since", a.firing_since},
                         {"value", a.value}, {"notified", a.notified}});
    }
    for (const AlertStateRow& a : w.started_firing) {
      started.push_back({{"server_id", a.server_id}, {"alert_key", a.key}, {"tenant_email", a.tenant},
                         {"alertname", a.alertname}, {"severity", a.severity},
                         {"labels", json::parse(a.labels, nullptr, false)}, {"started", a.firing_since}});
    }
    for (const AlertEnd& e : w.ends) {
      ends.push_back({{"server_id", e.server_id}, {"alert_key", e.key}});
      // Only an alert that was firing has a history entry to close; a pending one that ends just
      // loses its state row.
      if (e.was_firing) resolved.push_back({{"server_id", e.server_id}, {"alert_key", e.key}});
    }
    for (const AlertMemoryRow& m : w.memory) {
      memory.push_back({{"server_id", m.server_id}, {"memory_key", m.key}, {"ts", m.ts}, {"value", m.value},
                        {"extra", m.extra}});
    }
    // An existing state keeps its tenant and active_since, which the update leaves out. A
    // firing_since of 0 is stored as NULL. Rows of servers that no longer exist are dropped, so
    // one deleted server does not fail the round. PostgreSQL refuses to update a row twice in one
    // such statement, so a server and key may stand in `upserts` only once.
    if (auto s = exec(
            "INSERT INTO alert_state (server_id, alert_key, tenant_email, alertname, severity, labels, state,"
            " active_since, firing_since, value, notified)"
            " SELECT r.server_id, r.alert_key, r.tenant_email, r.alertname, r.severity, coalesce(r.labels, '{}'),"
            " r.state, to_timestamp(r.active_since), CASE WHEN r.firing_since > 0 THEN to_timestamp(r.firing_since) END,"
            " r.value, r.notified"
            " FROM jsonb_to_recordset($1::jsonb) AS r(server_id text, alert_key text, tenant_email text,"
            "   alertname text, severity text, labels jsonb, state text, active_since float8, firing_since float8,"
            "   value float8, notified boolean)"
            " WHERE EXISTS (SELECT 1 FROM servers s WHERE s.server_id = r.server_id)"
            " ON CONFLICT (server_id, alert_key) DO UPDATE SET alertname = excluded.alertname,"
            " severity = excluded.severity, labels = excluded.labels, state = excluded.state,"
            " firing_since = excluded.firing_since, value = excluded.value, notified = excluded.notified",
            upserts);
        !s) {
      return s;
    }
    // A plain insert: every start of firing gets an entry of its own, and an alert that fires
    // again later does not reopen the old one.
    if (auto s = exec(
            "INSERT INTO alert_history (server_id, alert_key, tenant_email, alertname, severity, labels, started_at)"
            " SELECT r.server_id, r.alert_key, r.tenant_email, r.alertname, r.severity, coalesce(r.labels, '{}'),"
            " to_timestamp(r.started)"
            " FROM jsonb_to_recordset($1::jsonb) AS r(server_id text, alert_key text, tenant_email text,"
            "   alertname text, severity text, labels jsonb, started float8)"
            " WHERE EXISTS (SELECT 1 FROM servers s WHERE s.server_id = r.server_id)",
            started);
        !s) {
      return s;
    }
    // This runs after the upserts, so an alert named in both lists ends up without a state.
    if (auto s = exec(
            "DELETE FROM alert_state a USING jsonb_to_recordset($1::jsonb) AS r(server_id text, alert_key text)"
            " WHERE a.server_id = r.server_id AND a.alert_key = r.alert_key",
            ends);
        !s) {
      return s;
    }
    // resolved_at IS NULL picks the open entry alone; earlier firings of the same alert keep the
    // time they were resolved. now() is the start of the transaction, so all alerts resolved in a
    // round share one time.
    if (auto s = exec(
            "UPDATE alert_history h SET resolved_at = now()"
            " FROM jsonb_to_recordset($1::jsonb) AS r(server_id text, alert_key text)"
            " WHERE h.server_id = r.server_id AND h.alert_key = r.alert_key AND h.resolved_at IS NULL",
            resolved);
        !s) {
      return s;
    }
    // Memory is only added or overwritten here, never removed. As with the states, a server and
    // key may occur once in a round.
    if (auto s = exec(
            "INSERT INTO alert_memory (server_id, memory_key, ts, value, extra)"
            " SELECT r.server_id, r.memory_key, r.ts, r.value, r.extra"
            " FROM jsonb_to_recordset($1::jsonb) AS r(server_id text, memory_key text, ts float8, value float8,"
            "   extra float8)"
            " WHERE EXISTS (SELECT 1 FROM servers s WHERE s.server_id = r.server_id)"
            " ON CONFLICT (server_id, memory_key) DO UPDATE SET ts = excluded.ts, value = excluded.value,"
            " extra = excluded.extra",
            memory);
        !s) {
      return s;
    }
    // Queued in the same transaction as the states: a change is never committed without its
    // notifications, nor a notification without its change. deliverNextNotification takes the
    // lower outbox_id as the earlier, so the rows are inserted in the order of w.outbox. An empty
    // tenant or target_id is stored as NULL.
    for (const OutboxRow& o : w.outbox) {
      auto r = db.exec(
          "INSERT INTO alert_outbox (channel, tenant_email, target_id, target, body)"
          " VALUES ($1, nullif($2, ''), nullif($3, '')::bigint, $4, $5)",
          {o.channel, o.tenant, o.target_id, o.target, o.body});
      if (!r) return std::unexpected(r.error());
    }
    return {};
  });
  // `held` counts only after the commit: if a later statement fails, the round is rolled back and
  // the error is returned, though the flag was already set.
  if (!s) return std::unexpected(s.error());
  return held;
}

// Delivers the next due notification and records the outcome. True means one was found, not that
// it was sent, so a caller can repeat until false. `deliver` runs inside the transaction and so
// holds this connection and the row lock for as long as it takes. If recording the outcome fails
// after a send, the row stays due and is sent again: a notification can arrive more than once.
Result<bool> deliverNextNotification(Db& db, const std::function<DeliveryOutcome(const OutboxRow&)>& deliver,
                                     const std::function<double(int)>& backoff, double give_up_s) {
  bool found = false;
  Status s = db.transaction([&]() -> Status {
    // The row stays locked while it is delivered: another instance skips
    // it, and takes it only if this one dies before recording the outcome.
    auto r = db.exec(
        "SELECT outbox_id, channel, target, coalesce(target_id::text, ''), coalesce(tenant_email, ''), body,"
        " attempts, extract(epoch FROM created_at) FROM alert_outbox o"
        " WHERE sent_at IS NULL AND given_up_at IS NULL AND next_attempt <= now()"
        // One target's notifications in the order they were queued: a
        // firing retried later never lands after its resolution.
        "   AND NOT EXISTS (SELECT 1 FROM alert_outbox e WHERE e.channel = o.channel AND e.target = o.target"
        "     AND e.sent_at IS NULL AND e.given_up_at IS NULL AND e.outbox_id < o.outbox_id)"
        " ORDER BY next_attempt, outbox_id LIMIT 1 FOR UPDATE SKIP LOCKED");
    if (!r) return std::unexpected(r.error());
    if (r->empty()) return {};
    found = true;
    // OutboxRow is filled by position, so the columns of the query must keep the order of its
    // members.
    OutboxRow o{r->text(0, 0), r->text(0, 1), r->text(0, 2), r->text(0, 3), r->text(0, 4), r->text(0, 5),
                std::stoi(r->text(0, 6)), number(*r, 0, 7)};
    DeliveryOutcome out = deliver(o);
    if (out.sent) {
      auto u = db.exec("UPDATE alert_outbox SET sent_at = now(), attempts = attempts + 1, last_error = NULL"
                       " WHERE outbox_id = $1::bigint",
                       {o.id});
      if (!u) return std::unexpected(u.error());
      return {};
    }
    // A failed delivery is an outcome to commit, not an error: rolling back would lose the count
    // and the retry time. backoff gets the number of the attempt just made, 1 after the first.
    // Giving up goes by the age of the row and is decided only after an attempt, so even a very
    // old row is tried once more: with give_up_s at 86400, a failure at 23 hours is retried and
    // one at 25 hours is the last.
    auto u = db.exec(
        "UPDATE alert_outbox SET attempts = attempts + 1, last_error = $2,"
        " next_attempt = now() + $3::float8 * interval '1 second',"
        " given_up_at = CASE WHEN created_at < now() - $4::float8 * interval '1 second' THEN now() END"
        " WHERE outbox_id = $1::bigint",
        {o.id, out.error.substr(0, 500), fmtNumber(backoff(o.attempts + 1)), fmtNumber(give_up_s)});
    if (!u) return std::unexpected(u.error());
    return {};
  });
  if (!s) return std::unexpected(s.error());
  return found;
}

// Counts what is still to be sent, including rows that wait for a later attempt.
Result<OutboxCounts> outboxCounts(Db& db) {
  auto r = db.exec("SELECT count(*) FROM alert_outbox WHERE sent_at IS NULL AND given_up_at IS NULL");
  if (!r) return std::unexpected(r.error());
  return OutboxCounts{std::stoll(r->text(0, 0))};
}

// The tenant's notifications that failed at least once and are still unsent, the newest first,
// whether given up or to be retried. A row queued without a tenant matches no address and is not
// listed.
Result<std::vector<OutboxFailure>> outboxFailures(Db& db, const std::string& tenant, int limit) {
  auto r = db.exec(
      "SELECT channel, target, coalesce(last_error, ''), to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'),"
      " CASE WHEN given_up_at IS NOT NULL THEN 'given up' ELSE 'retrying' END, attempts"
      " FROM alert_outbox WHERE last_error IS NOT NULL AND sent_at IS NULL AND tenant_email = lower($1)"
      " ORDER BY created_at DESC LIMIT $2::integer",
      {tenant, std::to_string(limit)});
  if (!r) return std::unexpected(r.error());
  std::vector<OutboxFailure> out;
  for (int i = 0; i < r->size(); ++i) {
    out.push_back({r->text(i, 0), r->text(i, 1), r->text(i, 2), r->text(i, 3), r->text(i, 4), std::stoi(r->text(i, 5))});
  }
  return out;
}

// Adds a target and returns its id; nullopt when no tenant has the address.
Result<std::optional<std::string>> insertNotifyTarget(Db& db, const NotifyTargetRow& row) {
  auto r = db.exec(
      "INSERT INTO notify_targets (tenant_email, kind, target, secret_sealed)"
      " SELECT email, $2, $3, $4 FROM tenants WHERE email = lower($1) RETURNING target_id",
      {row.tenant, row.kind, row.target,
       row.secret_sealed.empty() ? SqlParam(std::nullopt) : SqlParam::bytes(row.secret_sealed)});
  if (!r) {
    // 23505 is PostgreSQL's code for a unique violation: the duplicate gets a readable message,
    // and other errors pass unchanged. The state is that of the last statement, so it must be read
    // before another one runs.
    if (db.lastSqlState() == "23505") return fail(fmt::format("{} has this {} already", row.tenant, row.kind));
    return std::unexpected(r.error());
  }
  if (r->empty()) return std::optional<std::string>();
  return std::optional<std::string>(r->text(0, 0));
}

namespace {

// Reads both target queries, which must select the same six columns in this order. All are read
// with bytes(), which is why the queries turn the id and the time into text themselves. A NULL
// secret leaves secret_sealed empty.
Result<std::vector<NotifyTargetRow>> targetsWhere(Db& db, const char* sql, const std::string& param) {
  auto r = db.exec(sql, {param}, true);
  if (!r) return std::unexpected(r.error());
  std::vector<NotifyTargetRow> out;
  for (int i = 0; i < r->size(); ++i) {
    NotifyTargetRow t;
    t.id = r->bytes(i, 0);
    t.tenant = r->bytes(i, 1);
    t.kind = r->bytes(i, 2);
    t.target = r->bytes(i, 3);
    t.created = r->bytes(i, 4);
    if (!r->isNull(i, 5)) t.secret_sealed = r->bytes(i, 5);
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

Result<std::vector<NotifyTargetRow>> notifyTargets(Db& db, const std::string& tenant) {
  return targetsWhere(db,
                      "SELECT target_id::text, tenant_email, kind, target,"
                      " to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'), secret_sealed"
                      " FROM notify_targets WHERE $1 = '' OR tenant_email = lower($1) ORDER BY target_id",
                      tenant);
}

// Finds a target by its id alone, whatever its tenant, which is returned in the row. An id that
// cannot be a bigint is answered like an unknown one, with nullopt.
Result<std::optional<NotifyTargetRow>> notifyTarget(Db& db, const std::string& id) {
  if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos || id.size() > 18) {
    return std::optional<NotifyTargetRow>();
  }
  auto rows = targetsWhere(db,
                           "SELECT target_id::text, tenant_email, kind, target,"
                           " to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'), secret_sealed"
                           " FROM notify_targets WHERE target_id = $1::bigint",
                           id);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<NotifyTargetRow>();
  return std::optional<NotifyTargetRow>(rows->front());
}

Result<bool> deleteNotifyTarget(Db& db, const std::string& tenant, const std::string& id) {
  if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos || id.size() > 18) return false;
  auto r = db.exec("DELETE FROM notify_targets WHERE tenant_email = lower($1) AND target_id = $2::bigint RETURNING 1",
                   {tenant, id});
  if (!r) return std::unexpected(r.error());
  return !r->empty();
}

// The tenant's latest `limit` entries, the newest first; history_id settles the order of alerts
// that started at the same moment. An alert still firing has an empty `resolved` and a
// resolved_unix of 0. The tenant is the one stored with the entry, so a server that has since
// changed hands leaves its old entries where they were.
Result<std::vector<AlertHistoryRow>> alertHistory(Db& db, const std::string& tenant, int limit) {
  auto r = db.exec(
      "SELECT h.server_id, coalesce(s.hostname, ''), h.alertname, h.severity, h.labels::text,"
      " to_char(h.started_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'),"
      " coalesce(to_char(h.resolved_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'), ''),"
      " extract(epoch FROM h.started_at), coalesce(extract(epoch FROM h.resolved_at), 0)"
      " FROM alert_history h LEFT JOIN servers s USING (server_id)"
      " WHERE h.tenant_email = lower($1) ORDER BY h.started_at DESC, h.history_id DESC LIMIT $2::integer",
      {tenant, std::to_string(limit)});
  if (!r) return std::unexpected(r.error());
  std::vector<AlertHistoryRow> out;
  for (int i = 0; i < r->size(); ++i) {
    AlertHistoryRow h;
    h.server_id = r->text(i, 0);
    h.host = r->text(i, 1);
    h.alertname = r->text(i, 2);
    h.severity = r->text(i, 3);
    h.labels = r->text(i, 4);
    h.started = r->text(i, 5);
    h.resolved = r->text(i, 6);
    h.started_unix = number(*r, i, 7);
    h.resolved_unix = number(*r, i, 8);
    out.push_back(std::move(h));
  }
  return out;
}

// Deletes what was over more than `days` days ago. Comparing NULL with a time is never true, so
// unresolved alerts and notifications neither sent nor given up stay, however old they are. The
// first failure ends the run and skips the remaining tables.
Status pruneAlerts(Db& db, int days) {
  const std::string d = std::to_string(days);
  for (const char* sql : {
           "DELETE FROM alert_history WHERE resolved_at < now() - $1::integer * interval '1 day'",
           "DELETE FROM alert_silences WHERE ends_at < now() - $1::integer * interval '1 day'",
           "DELETE FROM alert_outbox WHERE coalesce(sent_at, given_up_at) < now() - $1::integer * interval '1 day'",
       }) {
    auto r = db.exec(sql, {d});
    if (!r) return std::unexpected(r.error());
  }
  return {};
}
