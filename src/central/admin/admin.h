#pragma once
// The operator's subcommands besides serve.

#include <string>
#include <vector>

#include "base/error.h"
#include "central/admin/listing.h"
#include "central/config/settings.h"
#include "protocol/envelope.h"

[[nodiscard]] Status initDatabase(const CentralSettings& s);
// token add|revoke: the tenant's read-only API tokens (tokenTable lists them). A new token is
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
// .version (which announces it), each replaced atomically, and says so. A
// version lower than the one published is refused unless `allow_downgrade`.
[[nodiscard]] Status publishRelease(const CentralSettings& s, const std::string& file,
                                    const std::string& version, bool allow_downgrade);
// Orders two versions piece by piece, runs of digits as numbers and any
// other run as text ("1.10" > "1.9", "2.0-rc1" < "2.0-rc2"), a pre-release
// before its release ("2.0-rc2" < "2.0" < "2.0.1"): <0, 0, >0.
int compareVersions(std::string_view a, std::string_view b);
// The servers, one row each.
[[nodiscard]] Result<Listing> serversTable(const CentralSettings& s);
// One server's commands, a row each: their state (queued, delivered,
// answered, requeued, lost) and times.
[[nodiscard]] Result<Listing> commandsTable(const CentralSettings& s, const std::string& server_id);
// A tenant's API tokens, live and revoked.
[[nodiscard]] Result<Listing> tokenTable(const CentralSettings& s, const std::string& email);
// The metric catalogue, a metric a row, with its fields.
Listing metricsTable();
// Every tenant with what it holds.
[[nodiscard]] Result<Listing> tenantsTable(const CentralSettings& s);
// tenant remove: the tenant goes with its password, sessions and API
// tokens; its servers are taken out of service as a tenant removes one from
// its fleet (see removeTenant).
[[nodiscard]] Status removeTenantCommand(const CentralSettings& s, const std::string& email);
// Fails unless every migration of this build is applied, and when the
// database has migrations this build does not know.
[[nodiscard]] Status checkSchemaCurrent(const CentralSettings& s);
// Fails when the database was set up (init-db) with another envelope
// passphrase; records this key's check when it has none.
[[nodiscard]] Status checkEnvelopeKey(const CentralSettings& s, const EnvelopeKey& key);
