#pragma once
// PostgreSQL collectors: security settings, roles, privileged sessions, TLS and objects.

#include "base/error.h"
#include "agent/state.h"
#include "collect/psql.h"

// "password_encryption=V|ssl=V|log_connections=V|log_disconnections=V".
[[nodiscard]] Result<Lines> collectSecurityAudit(AgentState& st);

// Per non-"pg_" role: name and its six attribute flags.
[[nodiscard]] Result<Lines> collectRolePermissions(AgentState& st);

// "N_superuser_sessions|M_superusers_active|names"; no line without superuser sessions.
[[nodiscard]] Result<Lines> collectPrivilegedUserActivity(AgentState& st);

// Per TLS state: t or f, sessions, share of all sessions.
[[nodiscard]] Result<Lines> collectSSLConnections(AgentState& st);

// "N_total_databases|1_distinct_owners|N_owned_by_R" for the busiest owner.
[[nodiscard]] Result<Lines> collectDatabaseOwnership(AgentState& st);

// "name|installed|default version" per installed extension.
[[nodiscard]] Result<Lines> collectExtensionVersions(AgentState& st);

// "type letter|count" per constraint type.
[[nodiscard]] Result<Lines> collectConstraintSummary(AgentState& st);
