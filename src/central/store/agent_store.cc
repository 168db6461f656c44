/*
 * Hands each operation of the agents' exchanges to the free store function of the same name.
 * onWorkerDb supplies the connection and turns the function's result into a Step, so no SQL stands
 * here.
 */
#include "central/store/agent_store.h"

#include "central/store/connection.h"
#include "central/store/db.h"

// A missing connection and one that does not answer both give false; the && tests the connection
// before it is dereferenced.
bool PostgresAgentStore::answers() {
  auto db = workerDb(ctx_);
  return db && databaseAnswers(**db);
}

Step<std::optional<TokenOwner>> PostgresAgentStore::findToken(const std::string& presented) {
  // The leading :: matters in each of these calls: inside the class the plain name finds the
  // member itself, which hides the free function.
  return onWorkerDb(ctx_, [&](Db& db) { return ::findToken(db, presented); });
}

Step<bool> PostgresAgentStore::serverKnown(const std::string& server_id) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::serverKnown(db, server_id); });
}

Step<HealthLookup> PostgresAgentStore::lookUpForHealth(const std::string& presented) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::lookUpForHealth(db, presented); });
}

Step<StoredPayload> PostgresAgentStore::storePayload(const std::string& presented, const PayloadRecord& p) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::storePayload(db, presented, p); });
}

Step<RegisterResult> PostgresAgentStore::registerServer(const RegisterRequest& req, const std::string& region,
                                                        const std::string& prefix) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::registerServer(db, req, region, prefix); });
}

Step<ClaimOutcome> PostgresAgentStore::claimServer(const std::string& server_id, const std::string& email) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::claimServer(db, server_id, email); });
}

Step<void> PostgresAgentStore::storeProfile(const std::string& server_id, const std::string& profile) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::storeProfile(db, server_id, profile); });
}
