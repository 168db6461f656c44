#pragma once
// PostgreSQL collectors: security settings, roles, privileged sessions, TLS and objects.

#include "base/error.h"
#include "collect/collector.h"
#include "collect/psql.h"

// "password_encryption=V|ssl=V|log_connections=V|log_disconnections=V".
[[nodiscard]] Result<Lines> collectSecurityAudit(const CollectContext& st);

// Per non-"pg_" role: name and its six attribute flags.
[[nodiscard]] Result<Lines> collectRolePermissions(const CollectContext& st);

// "N_superuser_sessions|M_superusers_active|names"; no line without superuser sessions.
[[nodiscard]] Result<Lines> collectPrivilegedUserActivity(const CollectContext& st);

// Per TLS state: t or f, sessions, share of all sessions.
[[nodiscard]] Result<Lines> collectSSLConnections(const CollectContext& st);

// "N_total_databases|1_distinct_owners|N_owned_by_R" for the busiest owner.
[[nodiscard]] Result<Lines> collectDatabaseOwnership(const CollectContext& st);

// "name|installed|default version" per installed extension.
[[nodiscard]] Result<Lines> collectExtensionVersions(const CollectContext& st);

// "type letter|count" per constraint type.
[[nodiscard]] Result<Lines> collectConstraintSummary(const CollectContext& st);
