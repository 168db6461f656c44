#pragma once
// What the pages and the JSON API read and write, and nothing more: a
// tenant's sessions and API tokens, its fleet, one server's facts, newest
// values, history and downloads, its claims and labels, and its alerts.
// Their handlers reach the database only through this interface, so they
// can be run in process against a store of the test's own as well as
// against PostgreSQL. Here, above the store, since a server's history is
// read as the history module reads it. Every failure is already the fault
// it is answered with (503, counted as a database error), as the service's
// own store gives it; the methods mean what the store functions of the same
// names do.

#include <optional>
#include <string>
#include <vector>

#include "central/history/events.h"
#include "central/history/samples.h"
#include "central/http/fault.h"
#include "central/store/alert_store.h"
#include "central/store/fleet.h"
#include "central/store/store.h"

struct ServiceContext;

class TenantStore {
 public:
  virtual ~TenantStore() = default;

  // ---- sign-in, sessions and API tokens ----
  virtual Step<std::optional<TenantPassword>> tenantPassword(const std::string& email) = 0;
  virtual Step<void> addSession(const std::string& email, const std::string& cookie, const std::string& csrf,
                                int hours) = 0;
  virtual Step<std::optional<PageSession>> storedSession(const std::string& cookie) = 0;
  virtual Step<void> deleteSession(const std::string& cookie) = 0;
  virtual Step<std::optional<std::string>> apiTokenTenant(const std::string& presented) = 0;

  // ---- the fleet ----
  virtual Step<std::vector<FleetLatest>> fleetRows(const std::string& tenant) = 0;
  virtual Step<FleetSlice> fleetSlice(const FleetFilter& filter) = 0;
  virtual Step<FleetChoices> fleetChoices(const std::string& tenant, int limit) = 0;

  // ---- one server ----
  virtual Step<std::optional<std::string>> tenantServerHost(const std::string& server_id, const std::string& email) = 0;
  virtual Step<std::optional<ServerFacts>> serverFacts(const std::string& server_id) = 0;
  virtual Step<std::optional<ServerLatestRow>> serverLatest(const std::string& server_id) = 0;
  virtual Step<bool> hasProfile(const std::string& server_id) = 0;
  virtual Step<std::optional<std::string>> newestPayload(const std::string& server_id) = 0;
  virtual Step<std::optional<std::string>> newestProfile(const std::string& server_id) = 0;
  virtual Step<std::optional<double>> firstPayloadAt(const std::string& server_id) = 0;
  virtual Step<std::optional<ZoneOffsets>> zoneOffsets(const std::string& server_id, double from, double to) = 0;
  virtual Step<std::optional<ServerLabels>> serverLabels(const std::string& server_id, const std::string& tenant) = 0;
  virtual Step<bool> setServerLabels(const std::string& server_id, const std::string& tenant,
                                     const ServerLabels& labels) = 0;
  virtual Step<bool> removeServer(const std::string& server_id, const std::string& email) = 0;
  virtual Step<std::optional<std::string>> serverOfClaimCode(const std::string& code, const std::string& tenant) = 0;
  virtual Step<ClaimOutcome> claimServer(const std::string& server_id, const std::string& email,
                                         const std::string& code) = 0;

  // ---- one server's history ----
  virtual Step<DecodedHour> undecodedSince(const std::string& server_id, double from) = 0;
  // `recent` as querySeries takes it: nullptr to have it read here.
  virtual Step<SeriesResult> querySeries(const SeriesQuery& q, const DecodedHour* recent) = 0;
  // The same samples of some fields (none: every field), gathered by series key.
  virtual Step<KeyPoints> seriesPointsOf(const std::string& server_id, const std::string& metric,
                                         const std::vector<std::string>& fields, double from, double to,
                                         const DecodedHour& recent) = 0;
  virtual Step<std::vector<ServerEvent>> serverEvents(const std::string& server_id, double from, double to,
                                                      const DecodedHour& recent) = 0;

  // ---- alerts ----
  virtual Step<std::vector<AlertStateRow>> alertStates(const std::string& tenant) = 0;
  virtual Step<std::vector<AlertStateRow>> serverAlertStates(const std::string& server_id) = 0;
  virtual Step<std::vector<AlertThresholdRow>> alertThresholds(const std::string& tenant) = 0;
  virtual Step<std::vector<AlertRuleRow>> alertRules(const std::string& tenant) = 0;
  virtual Step<std::vector<SilenceRow>> liveSilences(const std::string& tenant) = 0;
  virtual Step<std::vector<AlertHistoryRow>> alertHistory(const std::string& tenant, int limit) = 0;
  virtual Step<std::vector<OutboxFailure>> outboxFailures(const std::string& tenant, int limit) = 0;
  virtual Step<std::vector<NotifyTargetRow>> notifyTargets(const std::string& tenant) = 0;
  // A rule the store refuses (an unknown tenant, a scoped server not the
  // tenant's) is a kBadRequest fault with the store's words, for the page
  // to show; not a database error.
  virtual Step<std::string> insertAlertRule(const AlertRuleRow& rule) = 0;
  virtual Step<bool> updateAlertRule(const std::string& id, const AlertRuleRow& rule) = 0;
  virtual Step<bool> deleteAlertRule(const std::string& tenant, const std::string& id) = 0;
  virtual Step<void> setAlertThreshold(const AlertThresholdRow& row) = 0;
  virtual Step<std::optional<std::string>> insertSilence(const std::string& tenant, const std::string& server_id,
                                                         int starts_in_s, int for_s, const std::string& comment,
                                                         const std::string& created_by) = 0;
  virtual Step<bool> endSilence(const std::string& tenant, const std::string& id) = 0;
  virtual Step<std::optional<std::string>> insertNotifyTarget(const NotifyTargetRow& row) = 0;
  virtual Step<bool> deleteNotifyTarget(const std::string& tenant, const std::string& id) = 0;
};

// The service's store: each call runs on the calling thread's own
// connection (workerDb), opened again after it broke. It holds nothing but
// the context, so one serves every thread.
class PostgresTenantStore final : public TenantStore {
 public:
  explicit PostgresTenantStore(const ServiceContext& ctx) : ctx_(ctx) {}

  Step<std::optional<TenantPassword>> tenantPassword(const std::string& email) override;
  Step<void> addSession(const std::string& email, const std::string& cookie, const std::string& csrf,
                        int hours) override;
  Step<std::optional<PageSession>> storedSession(const std::string& cookie) override;
  Step<void> deleteSession(const std::string& cookie) override;
  Step<std::optional<std::string>> apiTokenTenant(const std::string& presented) override;

  Step<std::vector<FleetLatest>> fleetRows(const std::string& tenant) override;
  Step<FleetSlice> fleetSlice(const FleetFilter& filter) override;
  Step<FleetChoices> fleetChoices(const std::string& tenant, int limit) override;

  Step<std::optional<std::string>> tenantServerHost(const std::string& server_id, const std::string& email) override;
  Step<std::optional<ServerFacts>> serverFacts(const std::string& server_id) override;
  Step<std::optional<ServerLatestRow>> serverLatest(const std::string& server_id) override;
  Step<bool> hasProfile(const std::string& server_id) override;
  Step<std::optional<std::string>> newestPayload(const std::string& server_id) override;
  Step<std::optional<std::string>> newestProfile(const std::string& server_id) override;
  Step<std::optional<double>> firstPayloadAt(const std::string& server_id) override;
  Step<std::optional<ZoneOffsets>> zoneOffsets(const std::string& server_id, double from, double to) override;
  Step<std::optional<ServerLabels>> serverLabels(const std::string& server_id, const std::string& tenant) override;
  Step<bool> setServerLabels(const std::string& server_id, const std::string& tenant,
                             const ServerLabels& labels) override;
  Step<bool> removeServer(const std::string& server_id, const std::string& email) override;
  Step<std::optional<std::string>> serverOfClaimCode(const std::string& code, const std::string& tenant) override;
  Step<ClaimOutcome> claimServer(const std::string& server_id, const std::string& email,
                                 const std::string& code) override;

  Step<DecodedHour> undecodedSince(const std::string& server_id, double from) override;
  Step<SeriesResult> querySeries(const SeriesQuery& q, const DecodedHour* recent) override;
  Step<KeyPoints> seriesPointsOf(const std::string& server_id, const std::string& metric,
                                 const std::vector<std::string>& fields, double from, double to,
                                 const DecodedHour& recent) override;
  Step<std::vector<ServerEvent>> serverEvents(const std::string& server_id, double from, double to,
                                              const DecodedHour& recent) override;

  Step<std::vector<AlertStateRow>> alertStates(const std::string& tenant) override;
  Step<std::vector<AlertStateRow>> serverAlertStates(const std::string& server_id) override;
  Step<std::vector<AlertThresholdRow>> alertThresholds(const std::string& tenant) override;
  Step<std::vector<AlertRuleRow>> alertRules(const std::string& tenant) override;
  Step<std::vector<SilenceRow>> liveSilences(const std::string& tenant) override;
  Step<std::vector<AlertHistoryRow>> alertHistory(const std::string& tenant, int limit) override;
  Step<std::vector<OutboxFailure>> outboxFailures(const std::string& tenant, int limit) override;
  Step<std::vector<NotifyTargetRow>> notifyTargets(const std::string& tenant) override;
  Step<std::string> insertAlertRule(const AlertRuleRow& rule) override;
  Step<bool> updateAlertRule(const std::string& id, const AlertRuleRow& rule) override;
  Step<bool> deleteAlertRule(const std::string& tenant, const std::string& id) override;
  Step<void> setAlertThreshold(const AlertThresholdRow& row) override;
  Step<std::optional<std::string>> insertSilence(const std::string& tenant, const std::string& server_id,
                                                 int starts_in_s, int for_s, const std::string& comment,
                                                 const std::string& created_by) override;
  Step<bool> endSilence(const std::string& tenant, const std::string& id) override;
  Step<std::optional<std::string>> insertNotifyTarget(const NotifyTargetRow& row) override;
  Step<bool> deleteNotifyTarget(const std::string& tenant, const std::string& id) override;

 private:
  const ServiceContext& ctx_;
};
