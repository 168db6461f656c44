/*
 * Builds and runs the statements behind a tenant's server list, its filter choices, its servers'
 * labels and its claim codes. fleetSlice extends a shared WITH query by a condition and an order
 * picked from fixed tables, so request values travel only as parameters, and then reads the cells
 * by column number. Tag lists cross between SQL and C++ as one newline-joined text, which
 * splitTags takes apart. Servers with removed_at set are left out throughout. A database error
 * goes back to the caller unchanged, while finding no row is an ordinary empty result.
 */
#include "central/store/fleet.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "base/text.h"
#include "central/store/secrets.h"
#include "central/store/store.h"

namespace {

// The conditions of the state filter, fixed texts over the columns of `f`
// below; a state is never spliced in from what a request said.
struct StateCondition {
  FleetState state;
  const char* sql;
};
constexpr StateCondition kStateConditions[] = {
    {FleetState::kAny, "true"},
    {FleetState::kStale, "f.stale"},
    {FleetState::kFailing, "f.failed > 0"},
    {FleetState::kAlerting, "f.firing > 0"},
};

// The text goes straight into ORDER BY with one direction and NULLS LAST after it, so it must be a
// single expression: in a comma list only the last part would get them.
struct SortColumn {
  FleetSort sort;
  const char* sql;
};
// The worst-first score gives each criterion its own decimal range, so a lower one cannot outweigh
// a higher one; failures are capped at 9999 (999,900 points) to stay below the 1e7 of a stale
// server. A stale server with a critical alert firing, 2 failed metrics and 80% CPU as its highest
// use scores 1e9 + 3e8 + 1e7 + 200 + 80 = 1,310,000,280. The nullif entries turn an empty alias or
// tag list into NULL, which sorts last in both directions.
constexpr SortColumn kSortColumns[] = {
    {FleetSort::kWorst,
     "((f.firing > 0)::int * 1e9 + (3 - f.severity_rank) * 1e8 + f.stale::int * 1e7 + least(f.failed, 9999) * 100"
     " + greatest(coalesce(f.cpu_pct, 0), coalesce(f.memory_pct, 0), coalesce(f.disk_pct, 0)))"},
    {FleetSort::kHost, "lower(f.hostname)"},
    {FleetSort::kAlias, "nullif(lower(f.alias), '')"},
    {FleetSort::kId, "f.server_id"},
    {FleetSort::kRegion, "f.region"},
    {FleetSort::kTags, "nullif(array_to_string(f.tags, ','), '')"},
    {FleetSort::kAge, "f.age_s"},
    {FleetSort::kFailed, "f.failed"},
    {FleetSort::kCpu, "f.cpu_pct"},
    {FleetSort::kMemory, "f.memory_pct"},
    {FleetSort::kConnections, "f.connections"},
    {FleetSort::kLag, "f.lag_s"},
    {FleetSort::kDisk, "f.disk_pct"},
};

// A LIKE pattern that matches `text` anywhere, its own wildcards taken
// literally.
std::string containsPattern(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    // The backslash is the character the query names in ESCAPE, so it must be escaped as well.
    // "db_1" becomes "%db\_1%", which does not match "dbx1".
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

// Newline is a workable separator because parseTag admits none in a tag; fleetChoices sends its
// regions through here too.
std::vector<std::string> splitTags(const std::string& joined) {
  if (joined.empty()) return {};
  return splitString(joined, "\n");
}

// The fleet's rows before the state filter: each server with its newest
// key figures and its staleness, judged as the pages judge it: by its most
// frequent run of the last day, overdue when older than two periods.
constexpr const char* kFleetRows =
    "WITH f AS ("
    " SELECT s.server_id, s.hostname, s.alias, s.region, s.tags, l.server_id IS NOT NULL AS has_payload,"
    "  coalesce(NOT st.fresh, true) AS stale,"
    "  extract(epoch FROM now() - coalesce(st.received, l.received_at))::float8 AS age_s,"
    "  coalesce(l.failed_metrics, 0) AS failed, l.cpu_pct, l.memory_pct, l.connections, l.max_connections,"
    "  l.lag_s, l.disk_pct, coalesce(l.disk_mount, '') AS disk_mount,"
    "  coalesce(al.firing, 0) AS firing, coalesce(al.severity_rank, 3) AS severity_rank"
    " FROM servers s LEFT JOIN server_latest l ON l.server_id = s.server_id"
    // The tenant's firing alerts counted in one pass over them, joined by
    // hash: a look-up per server would cost a fleet's worth of index probes.
    " LEFT JOIN (SELECT server_id, count(*)::int AS firing,"
    "   min(CASE severity WHEN 'critical' THEN 0 WHEN 'warning' THEN 1 ELSE 2 END) AS severity_rank"
    "  FROM alert_state WHERE tenant_email = $1 AND state = 'firing' GROUP BY server_id) al"
    "  ON al.server_id = s.server_id"
    " LEFT JOIN LATERAL ("
    "  SELECT to_timestamp(x.rcv) AS received,"
    "   to_timestamp(x.rcv) >= now() - 2 * x.m * interval '1 minute' AS fresh"
    "  FROM jsonb_each(l.runs) r,"
    "   LATERAL (SELECT CASE WHEN jsonb_typeof(r.value -> 1) = 'number' THEN (r.value ->> 1)::float8 END AS rcv,"
    // The minutes of a frequency ("03m", "01h", "01d") written out: a call
    // of a function per run and server costs as much as the rest.
    "    CASE WHEN r.key ~ '^[0-9]{1,6}[mhdMHD]$' THEN left(r.key, -1)::int *"
    "     CASE lower(right(r.key, 1)) WHEN 'm' THEN 1 WHEN 'h' THEN 60 ELSE 1440 END END AS m) x"
    "  WHERE x.m > 0 AND x.rcv >= extract(epoch FROM now()) - 86400"
    "  ORDER BY x.m, r.key LIMIT 1) st ON true"
    " WHERE s.tenant_email = $1 AND s.removed_at IS NULL"
    "  AND ($2 = '' OR s.hostname ILIKE $2 ESCAPE '\\' OR s.alias ILIKE $2 ESCAPE '\\'"
    "   OR s.server_id ILIKE $2 ESCAPE '\\' OR array_to_string(s.tags, ' ') ILIKE $2 ESCAPE '\\')"
    "  AND ($3 = '' OR s.region = $3)"
    "  AND ($4 = '' OR s.tags @> ARRAY[$4::text]))";

}  // namespace

// Parameters $1 to $4 (tenant, search pattern, region, tag) are used in kFleetRows and $5 and $6
// (limit, offset) in the part appended here, so the order of the exec list must match both texts.
Result<FleetSlice> fleetSlice(Db& db, const FleetFilter& filter) {
  // A state absent from the table keeps every row.
  const char* state = "true";
  for (const StateCondition& c : kStateConditions) {
    if (c.state == filter.state) state = c.sql;
  }
  const char* order = kSortColumns[0].sql;
  for (const SortColumn& c : kSortColumns) {
    if (c.sort == filter.sort) order = c.sql;
  }
  bool descending = filter.sort == FleetSort::kWorst || filter.descending;
  // The kept rows are counted in the statement that pages them, and an
  // offset past them falls back to the last page's.
  std::string sql = std::string(kFleetRows) + ", kept AS (SELECT * FROM f WHERE " + state +
                    "), n AS (SELECT count(*)::int AS total FROM kept)"
                    " SELECT f.server_id, f.hostname, f.alias, f.region, array_to_string(f.tags, E'\\n'),"
                    "  f.has_payload, f.stale, f.age_s, f.failed, f.cpu_pct, f.memory_pct, f.connections,"
                    "  f.max_connections, f.lag_s, f.disk_pct, f.disk_mount, n.total,"
                    "  EXISTS (SELECT 1 FROM servers o WHERE o.tenant_email = $1 AND o.removed_at IS NULL"
                    "   AND o.hostname = f.hostname AND o.server_id <> f.server_id),"
                    "  f.firing, f.severity_rank"
                    " FROM kept f, n ORDER BY " + order + (descending ? " DESC" : " ASC") +
                    " NULLS LAST, lower(f.hostname), f.server_id"
                    " LIMIT $5::int OFFSET (SELECT least($6::int, greatest(0, (total - 1) / $5::int * $5::int)) FROM n)";
  // The statement divides by the limit to find the last page, so it must be at least 1.
  int limit = filter.limit < 1 ? 1 : filter.limit;
  // PostgreSQL refuses a negative OFFSET, and least() in the statement would let one through.
  int offset = filter.offset < 0 ? 0 : filter.offset;
  // An empty search stays empty, so the `$2 = ''` test switches the pattern match off. SqlParam
  // only views its text, but the temporaries made here live until exec has returned.
  auto r = db.exec(sql.c_str(), {filter.tenant, filter.search.empty() ? std::string() : containsPattern(filter.search),
                                 filter.region, filter.tag, std::to_string(limit), std::to_string(offset)});
  if (!r) return std::unexpected(r.error());
  FleetSlice out;
  for (int i = 0; i < r->size(); ++i) {
    FleetEntry e;
    // The column numbers follow the SELECT list above: a column added or moved there shifts the
    // ones here, including the 9 handed to readKeyFigures, where cpu_pct stands.
    e.server_id = r->text(i, 0);
    e.hostname = r->text(i, 1);
    e.alias = r->text(i, 2);
    e.region = r->text(i, 3);
    e.tags = splitTags(r->text(i, 4));
    e.has_payload = r->text(i, 5) == "t";
    e.stale = r->text(i, 6) == "t";
    // The age is NULL for a server without a server_latest row; it then reads 0, and has_payload
    // is what tells it from a fresh one.
    e.age_s = r->number(i, 7).value_or(0);
    e.failed_metrics = std::atoi(r->text(i, 8).c_str());
    readKeyFigures(*r, i, 9, e);
    // Each row carries the same total. When nothing is kept there are no rows, so total and offset
    // stay 0.
    out.total = std::atoi(r->text(i, 16).c_str());
    e.duplicate_host = r->text(i, 17) == "t";
    e.firing_alerts = std::atoi(r->text(i, 18).c_str());
    static constexpr const char* kSeverities[] = {"critical", "warning", "info"};
    int rank = std::atoi(r->text(i, 19).c_str());
    // The rank is the SQL's CASE value: 0 critical, 1 warning, 2 anything else, shown as "info". A
    // server with no firing alert has rank 3 and keeps an empty severity.
    if (e.firing_alerts > 0 && rank >= 0 && rank < 3) e.worst_severity = kSeverities[rank];
    out.rows.push_back(std::move(e));
  }
  // Repeats the statement's OFFSET arithmetic so the caller learns which page it got. With 250
  // rows, a limit of 100 and an offset of 900, 249 / 100 * 100 = 200, and the rows are the last
  // 50. Change both places together.
  if (out.total > 0) out.offset = std::min(offset, (out.total - 1) / limit * limit);
  return out;
}

// The inner LIMIT applies after sorting, so a cut list holds the first `limit` values in order.
Result<FleetChoices> fleetChoices(Db& db, const std::string& tenant, int limit) {
  auto r = db.exec(
      "SELECT coalesce((SELECT string_agg(region, E'\\n' ORDER BY region) FROM ("
      "  SELECT DISTINCT region FROM servers WHERE tenant_email = $1 AND removed_at IS NULL"
      "  ORDER BY region LIMIT $2::int) x), ''),"
      " coalesce((SELECT string_agg(tag, E'\\n' ORDER BY tag) FROM ("
      "  SELECT DISTINCT unnest(tags) AS tag FROM servers WHERE tenant_email = $1 AND removed_at IS NULL"
      "  ORDER BY tag LIMIT $2::int) y), '')",
      {tenant, std::to_string(limit)});
  if (!r) return std::unexpected(r.error());
  // A SELECT without FROM gives exactly one row, and coalesce turns an empty fleet's NULL into '',
  // so row 0 can be read unchecked.
  return FleetChoices{splitTags(r->text(0, 0)), splitTags(r->text(0, 1))};
}

// The tenant is part of the condition, so another tenant's server looks the same as one that does
// not exist.
Result<std::optional<ServerLabels>> serverLabels(Db& db, const std::string& server_id, const std::string& tenant) {
  auto r = db.exec(
      "SELECT alias, array_to_string(tags, E'\\n') FROM servers"
      " WHERE server_id = $1 AND tenant_email = $2 AND removed_at IS NULL",
      {server_id, tenant});
  if (!r) return std::unexpected(r.error());
  if (r->empty()) return std::optional<ServerLabels>();
  return std::optional<ServerLabels>(ServerLabels{r->text(0, 0), splitTags(r->text(0, 1))});
}

Result<bool> setServerLabels(Db& db, const std::string& server_id, const std::string& tenant,
                             const ServerLabels& labels) {
  std::string tags;
  // The tags {"db", "eu"} become "db\neu", which string_to_array splits again; no tags give '',
  // which it turns into an empty array.
  for (const std::string& t : labels.tags) tags += (tags.empty() ? "" : "\n") + t;
  auto r = db.exec(
      "UPDATE servers SET alias = $3, tags = string_to_array($4, E'\\n')"
      " WHERE server_id = $1 AND tenant_email = $2 AND removed_at IS NULL RETURNING server_id",
      {server_id, tenant, labels.alias, tags});
  if (!r) return std::unexpected(r.error());
  // RETURNING yields a row only for a server that was updated, which tells success from no match
  // without a second query.
  return !r->empty();
}

// The table holds digests of codes, so the typed code is hashed before the look-up. False sorts
// before true, so the tenant's own servers come ahead of orphans, and the latest registered comes
// first within each group.
Result<std::optional<std::string>> serverOfClaimCode(Db& db, const std::string& code, const std::string& tenant) {
  // Codes are random, so two live servers holding one is a chance of 1 in
  // 2^40 per pair; should it happen, the tenant's own or the newest wins.
  auto r = db.exec(
      "SELECT server_id FROM servers WHERE claim_code_digest = $1 AND removed_at IS NULL"
      " AND (tenant_email IS NULL OR tenant_email = $2)"
      " ORDER BY tenant_email IS NULL, registered_at DESC LIMIT 1",
      {digestOf(code), toLower(trimSpace(tenant))});
  if (!r) return std::unexpected(r.error());
  if (r->empty()) return std::optional<std::string>();
  return std::optional<std::string>(r->text(0, 0));
}

// Lower-casing comes before the check, so "Env:Prod" is accepted as "env:prod". Spaces are not
// trimmed but refused, as is every byte outside ASCII.
Result<std::string> parseTag(std::string_view typed) {
  std::string tag = toLower(typed);
  if (tag.empty() || tag.size() > kMaxTagChars) {
    return fail(fmt::format("A tag is 1 to {} characters.", kMaxTagChars));
  }
  for (char c : tag) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == ':' ||
              c == '=' || c == '/';
    if (!ok) return fail("A tag holds only a-z, 0-9 and . _ - : = /");
  }
  return tag;
}
