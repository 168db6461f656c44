/*
 * Carries each TenantStore call to the store or history function of the same name, run by
 * onWorkerDb or its refusable form against the Db it supplies. A method adds nothing but its
 * arguments: the work is the called function's, and a failure there comes back through the Step.
 * The one piece of state is ctx_, a reference, so the service context must outlive the store. In
 * the history part undecodedSince comes first when its answer is to serve several queries.
 */
#include "central/history/tenant_store.h"

#include "central/store/connection.h"

// The leading :: is needed here and in the methods below: a bare tenantPassword would name this
// member, not the function that takes a Db. The lambda holds email by reference, so it has to run
// while the caller's string is alive.
Step<std::optional<TenantPassword>> PostgresTenantStore::tenantPassword(const std::string& email) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::tenantPassword(db, email); });
}

// email, cookie and csrf are all strings, so a swap would compile; the order here has to match the
// function's.
Step<void> PostgresTenantStore::addSession(const std::string& email, const std::string& cookie, const std::string& csrf,
                                           int hours) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::addSession(db, email, cookie, csrf, hours); });
}

// An empty optional is an answer, not a fault, so a caller has to tell the two apart before using
// the session.
Step<std::optional<PageSession>> PostgresTenantStore::storedSession(const std::string& cookie) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::storedSession(db, cookie); });
}

Step<void> PostgresTenantStore::deleteSession(const std::string& cookie) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::deleteSession(db, cookie); });
}

Step<std::optional<std::string>> PostgresTenantStore::apiTokenTenant(const std::string& presented) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::apiTokenTenant(db, presented); });
}

Step<std::vector<FleetLatest>> PostgresTenantStore::fleetRows(const std::string& tenant) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::fleetRows(db, tenant); });
}

Step<FleetSlice> PostgresTenantStore::fleetSlice(const FleetFilter& filter) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::fleetSlice(db, filter); });
}

Step<FleetChoices> PostgresTenantStore::fleetChoices(const std::string& tenant, int limit) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::fleetChoices(db, tenant, limit); });
}

// Takes the asker's email along with the server. The reads from serverFacts to zoneOffsets get the
// server id without a tenant and can't tell who asks, so the caller must settle that before them.
Step<std::optional<std::string>> PostgresTenantStore::tenantServerHost(const std::string& server_id,
                                                                       const std::string& email) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::tenantServerHost(db, server_id, email); });
}

Step<std::optional<ServerFacts>> PostgresTenantStore::serverFacts(const std::string& server_id) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::serverFacts(db, server_id); });
}

Step<std::optional<ServerLatestRow>> PostgresTenantStore::serverLatest(const std::string& server_id) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::serverLatest(db, server_id); });
}

Step<bool> PostgresTenantStore::hasProfile(const std::string& server_id) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::hasProfile(db, server_id); });
}

Step<std::optional<std::string>> PostgresTenantStore::newestPayload(const std::string& server_id) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::newestPayload(db, server_id); });
}

Step<std::optional<std::string>> PostgresTenantStore::newestProfile(const std::string& server_id) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::newestProfile(db, server_id); });
}

Step<std::optional<double>> PostgresTenantStore::firstPayloadAt(const std::string& server_id) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::firstPayloadAt(db, server_id); });
}

Step<std::optional<ZoneOffsets>> PostgresTenantStore::zoneOffsets(const std::string& server_id, double from,
                                                                  double to) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::zoneOffsets(db, server_id, from, to); });
}

Step<std::optional<ServerLabels>> PostgresTenantStore::serverLabels(const std::string& server_id,
                                                                    const std::string& tenant) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::serverLabels(db, server_id, tenant); });
}

// The bool passes on what the store function reports, so false is not a fault: the call itself
// went through. removeServer, endSilence and the two delete methods with a bool answer the same
// way.
Step<bool> PostgresTenantStore::setServerLabels(const std::string& server_id, const std::string& tenant,
                                                const ServerLabels& labels) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::setServerLabels(db, server_id, tenant, labels); });
}

Step<bool> PostgresTenantStore::removeServer(const std::string& server_id, const std::string& email) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::removeServer(db, server_id, email); });
}

// code comes first here but last in claimServer; both are strings, so the compiler won't catch a
// mix-up.
Step<std::optional<std::string>> PostgresTenantStore::serverOfClaimCode(const std::string& code,
                                                                        const std::string& tenant) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::serverOfClaimCode(db, code, tenant); });
}

Step<ClaimOutcome> PostgresTenantStore::claimServer(const std::string& server_id, const std::string& email,
                                                    const std::string& code) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::claimServer(db, server_id, email, code); });
}

// No metric is passed, so every metric and the agent's version are decoded. That lets one answer
// serve querySeries, seriesPointsOf and serverEvents for the same server; from must reach back to
// the earliest time they need, which for a counter in querySeries is 3600 s before its range.
Step<DecodedHour> PostgresTenantStore::undecodedSince(const std::string& server_id, double from) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::undecodedSince(db, server_id, from); });
}

// recent is passed on as a pointer and isn't copied here, so it must stay alive through the call.
// With nullptr the undecoded payloads are read within this same call, for q.metric alone.
Step<SeriesResult> PostgresTenantStore::querySeries(const SeriesQuery& q, const DecodedHour* recent) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::querySeries(db, q, recent); });
}

// Unlike querySeries this adds no lead time: a caller that wants rates has to pass a from early
// enough to include the sample before its range. The points aren't sorted by time here;
// bucketSeries and counterIncreases do that themselves.
Step<KeyPoints> PostgresTenantStore::seriesPointsOf(const std::string& server_id, const std::string& metric,
                                                    const std::vector<std::string>& fields, double from, double to,
                                                    const DecodedHour& recent) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::seriesPointsOf(db, server_id, metric, fields, from, to, recent); });
}

Step<std::vector<ServerEvent>> PostgresTenantStore::serverEvents(const std::string& server_id, double from, double to,
                                                                 const DecodedHour& recent) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::serverEvents(db, server_id, from, to, recent); });
}

Step<std::vector<AlertStateRow>> PostgresTenantStore::alertStates(const std::string& tenant) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::alertStates(db, tenant); });
}

Step<std::vector<AlertStateRow>> PostgresTenantStore::serverAlertStates(const std::string& server_id) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::serverAlertStates(db, server_id); });
}

Step<std::vector<AlertThresholdRow>> PostgresTenantStore::alertThresholds(const std::string& tenant) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::alertThresholds(db, tenant); });
}

Step<std::vector<AlertRuleRow>> PostgresTenantStore::alertRules(const std::string& tenant) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::alertRules(db, tenant); });
}

Step<std::vector<SilenceRow>> PostgresTenantStore::liveSilences(const std::string& tenant) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::liveSilences(db, tenant); });
}

Step<std::vector<AlertHistoryRow>> PostgresTenantStore::alertHistory(const std::string& tenant, int limit) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::alertHistory(db, tenant, limit); });
}

Step<std::vector<OutboxFailure>> PostgresTenantStore::outboxFailures(const std::string& tenant, int limit) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::outboxFailures(db, tenant, limit); });
}

Step<std::vector<NotifyTargetRow>> PostgresTenantStore::notifyTargets(const std::string& tenant) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::notifyTargets(db, tenant); });
}

// Goes through onWorkerDbRefusable, as updateAlertRule does, because the store may turn a rule
// down: plain onWorkerDb would make that a database error instead of a message for the page.
Step<std::string> PostgresTenantStore::insertAlertRule(const AlertRuleRow& rule) {
  return onWorkerDbRefusable(ctx_, [&](Db& db) { return ::insertAlertRule(db, rule); });
}

Step<bool> PostgresTenantStore::updateAlertRule(const std::string& id, const AlertRuleRow& rule) {
  return onWorkerDbRefusable(ctx_, [&](Db& db) { return ::updateAlertRule(db, id, rule); });
}

Step<bool> PostgresTenantStore::deleteAlertRule(const std::string& tenant, const std::string& id) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::deleteAlertRule(db, tenant, id); });
}

Step<void> PostgresTenantStore::setAlertThreshold(const AlertThresholdRow& row) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::setAlertThreshold(db, row); });
}

// starts_in_s and for_s are neighbouring ints and the other four arguments are all strings, so a
// changed order would still compile; keep it equal to the function's.
Step<std::optional<std::string>> PostgresTenantStore::insertSilence(const std::string& tenant,
                                                                    const std::string& server_id, int starts_in_s,
                                                                    int for_s, const std::string& comment,
                                                                    const std::string& created_by) {
  return onWorkerDb(
      ctx_, [&](Db& db) { return ::insertSilence(db, tenant, server_id, starts_in_s, for_s, comment, created_by); });
}

Step<bool> PostgresTenantStore::endSilence(const std::string& tenant, const std::string& id) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::endSilence(db, tenant, id); });
}

Step<std::optional<std::string>> PostgresTenantStore::insertNotifyTarget(const NotifyTargetRow& row) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::insertNotifyTarget(db, row); });
}

// tenant goes before id, as in deleteAlertRule and endSilence; updateAlertRule has no tenant
// argument of its own and starts with id.
Step<bool> PostgresTenantStore::deleteNotifyTarget(const std::string& tenant, const std::string& id) {
  return onWorkerDb(ctx_, [&](Db& db) { return ::deleteNotifyTarget(db, tenant, id); });
}
