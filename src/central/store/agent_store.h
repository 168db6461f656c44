#pragma once
// What the agents' exchanges read and write, and nothing more: their
// handlers reach the database only through this interface, so they can be
// run in process against a store of the test's own as well as against
// PostgreSQL. Every failure is already the fault it is answered with (503,
// counted as a database error), as the service's own store gives it.

#include <optional>
#include <string>

#include "central/http/fault.h"
#include "central/store/store.h"
#include "protocol/messages.h"

struct ServiceContext;

class AgentStore {
 public:
  virtual ~AgentStore() = default;

  // True when the database answers a statement (the activation sweep).
  virtual bool answers() = 0;
  // The owner of a presented token; nullopt when no server ever held it.
  virtual Step<std::optional<TokenOwner>> findToken(const std::string& presented) = 0;
  // True when a server with this identifier is known.
  virtual Step<bool> serverKnown(const std::string& server_id) = 0;
  // The token's owner and, when it is live, its server's next command,
  // taken off the queue (see the store function of the same name).
  virtual Step<HealthLookup> lookUpForHealth(const std::string& presented) = 0;
  // The payload stored for the live token's server, once per digest.
  virtual Step<StoredPayload> storePayload(const std::string& presented, const PayloadRecord& p) = 0;
  virtual Step<RegisterResult> registerServer(const RegisterRequest& req, const std::string& region,
                                              const std::string& prefix) = 0;
  // The associate exchange's claim: no code, the primary token proves the host.
  virtual Step<ClaimOutcome> claimServer(const std::string& server_id, const std::string& email) = 0;
  virtual Step<void> storeProfile(const std::string& server_id, const std::string& profile) = 0;
};

// The service's store: each call runs on the calling thread's own
// connection (workerDb), opened again after it broke. It holds nothing but
// the context, so one serves every thread.
class PostgresAgentStore final : public AgentStore {
 public:
  explicit PostgresAgentStore(const ServiceContext& ctx) : ctx_(ctx) {}

  bool answers() override;
  Step<std::optional<TokenOwner>> findToken(const std::string& presented) override;
  Step<bool> serverKnown(const std::string& server_id) override;
  Step<HealthLookup> lookUpForHealth(const std::string& presented) override;
  Step<StoredPayload> storePayload(const std::string& presented, const PayloadRecord& p) override;
  Step<RegisterResult> registerServer(const RegisterRequest& req, const std::string& region,
                                      const std::string& prefix) override;
  Step<ClaimOutcome> claimServer(const std::string& server_id, const std::string& email) override;
  Step<void> storeProfile(const std::string& server_id, const std::string& profile) override;

 private:
  const ServiceContext& ctx_;
};
