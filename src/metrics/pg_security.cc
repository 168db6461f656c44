/*
 * Lists security settings, role attributes, superuser sessions, TLS use, database ownership,
 * extensions and constraints of a PostgreSQL server. Each collector sends one constant query
 * through queryLines and returns its rows or its error unchanged. Nothing is judged here: the
 * lines carry plain values and counts, and a reader has to decide what is acceptable.
 */
#include "metrics/pg_security.h"

#include <string_view>

#include "metrics/pg_query.h"

namespace {

// Each value carries its setting name, so a line reads
// password_encryption=scram-sha-256|ssl=on|log_connections=on|log_disconnections=off.
constexpr std::string_view kSecurityAuditSql =
    "SELECT 'password_encryption=' || current_setting('password_encryption') || '|' || "
    "'ssl=' || current_setting('ssl') || '|' || 'log_connections=' || "
    "current_setting('log_connections') || '|' || 'log_disconnections=' || "
    "current_setting('log_disconnections')";

// The flags print as true or false without names, in this order: superuser, create role, create
// database, login, replication, bypass row security.
constexpr std::string_view kRolePermissionsSql =
    "SELECT rolname || '|' || rolsuper || '|' || rolcreaterole || '|' || rolcreatedb || '|'"
    " || rolcanlogin || '|' || rolreplication || '|' || rolbypassrls FROM pg_roles WHERE "
    "rolname NOT LIKE 'pg_%' ORDER BY rolname";

// Two sessions of one superuser named admin give 2_superuser_sessions|1_superusers_active|admin.
// Without a match string_agg() is null, which makes the whole joined text null. The collector's
// own session counts if it connects as a superuser.
constexpr std::string_view kPrivilegedUserActivitySql =
    "SELECT count(DISTINCT pid) || '_superuser_sessions|' || count(DISTINCT usename) || "
    "'_superusers_active|' || string_agg(DISTINCT usename, ',') FROM pg_stat_activity WHERE"
    " usesysid IN (SELECT oid FROM pg_roles WHERE rolsuper = true)";

// The window sum adds up the group counts: three TLS sessions and one plain one give 75.00% and
// 25.00%, with the TLS row first.
constexpr std::string_view kSSLConnectionsSql =
    "SELECT ssl, count(*) as connections, round(100.0 * count(*) / sum(count(*)) over(), 2)"
    " || '%' as percentage FROM pg_stat_ssl s JOIN pg_stat_activity a ON s.pid = a.pid "
    "GROUP BY ssl ORDER BY ssl DESC";

// Grouping by owner happens before the counts, so they cover one owner's databases; LIMIT 1 then
// keeps the owner with the most. Between equal owners the choice is open.
constexpr std::string_view kDatabaseOwnershipSql =
    "SELECT count(DISTINCT datname) || '_total_databases|' || count(DISTINCT datdba) || "
    "'_distinct_owners|' || count(*) || '_owned_by_' || (SELECT rolname FROM pg_roles WHERE"
    " oid = datdba LIMIT 1) FROM pg_database WHERE datistemplate = false GROUP BY datdba "
    "ORDER BY count(*) DESC LIMIT 1";

// The left join keeps an installed extension that the server no longer offers; its default version
// is then null and the installed one is printed in its place.
constexpr std::string_view kExtensionVersionsSql =
    "SELECT extname || '|' || extversion || '|' || COALESCE(default_version, extversion) "
    "FROM pg_extension e LEFT JOIN pg_available_extensions ae ON e.extname = ae.name ORDER "
    "BY extname";

// "char" || text is ambiguous, so the type letter is cast to text first.
constexpr std::string_view kConstraintSummarySql =
    "SELECT contype::text || '|' || count(*) FROM pg_constraint GROUP BY contype ORDER BY "
    "contype";

}  // namespace

Result<Lines> collectSecurityAudit(const CollectContext& st) {
  return queryLines(st, "security_audit", kSecurityAuditSql);
}

Result<Lines> collectRolePermissions(const CollectContext& st) {
  return queryLines(st, "role_permissions", kRolePermissionsSql);
}

Result<Lines> collectPrivilegedUserActivity(const CollectContext& st) {
  return queryLines(st, "privileged_user_activity", kPrivilegedUserActivitySql);
}

Result<Lines> collectSSLConnections(const CollectContext& st) {
  return queryLines(st, "ssl_connections", kSSLConnectionsSql);
}

Result<Lines> collectDatabaseOwnership(const CollectContext& st) {
  return queryLines(st, "database_ownership", kDatabaseOwnershipSql);
}

Result<Lines> collectExtensionVersions(const CollectContext& st) {
  return queryLines(st, "extension_versions", kExtensionVersionsSql);
}

// pg_constraint belongs to one database, so the counts cover the connected one. Twelve primary
// keys print p|12.
Result<Lines> collectConstraintSummary(const CollectContext& st) {
  return queryLines(st, "constraint_summary", kConstraintSummarySql);
}
