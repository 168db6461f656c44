#pragma once
// The operator's subcommands besides serve.

#include <string>
#include <vector>

#include "base/error.h"
#include "central/config/settings.h"
#include "protocol/envelope.h"

[[nodiscard]] Status initDatabase(const CentralSettings& s);
// token add|list|revoke: the tenant's read-only API tokens. A new token is
// printed once; only its digest is kept.
[[nodiscard]] Status tokenCommand(const CentralSettings& s, const std::vector<std::string>& args);
// Adds the tenant; a non-empty `password` (at least 12 characters) becomes
// its sign-in password (a tenant without one cannot sign in).
[[nodiscard]] Status addTenantCommand(const CentralSettings& s, const std::string& email,
                                      const std::string& password);
// tenant passwd: replaces the tenant's password (at least 12 characters)
// and ends all of its page sessions; fails for an unknown tenant.
[[nodiscard]] Status changePasswordCommand(const CentralSettings& s, const std::string& email,
                                           const std::string& password);
[[nodiscard]] Status queueCommandFor(const CentralSettings& s, const std::string& server_id,
                                     const std::string& word);
// Publishes an agent build: the executable, then its .sha256, then its
// .version (which announces it), each replaced atomically.
[[nodiscard]] Status publishRelease(const CentralSettings& s, const std::string& file,
                                    const std::string& version);
// The servers table as text, one line each, with a heading.
[[nodiscard]] Result<std::string> serversTable(const CentralSettings& s);
// One server's commands as text, a line each after a heading: their state
// (queued, delivered, answered, requeued, lost) and times.
[[nodiscard]] Result<std::string> commandsTable(const CentralSettings& s, const std::string& server_id);
// Fails unless every migration of this build is applied, and when the
// database has migrations this build does not know.
[[nodiscard]] Status checkSchemaCurrent(const CentralSettings& s);
// Fails when the database was set up (init-db) with another envelope
// passphrase; records this key's check when it has none.
[[nodiscard]] Status checkEnvelopeKey(const CentralSettings& s, const EnvelopeKey& key);
