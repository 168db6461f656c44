#pragma once
// The alerts' data: tenants' rules and changed thresholds, silences, the
// state of every pending and firing alert with its history, the lease that
// lets one service instance evaluate, the notification outbox written in the
// transaction that changes the state, and the tenants' notification targets.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "central/store/db.h"

// A rule of a tenant's own, as stored.
struct AlertRuleRow {
  std::string id;  // "" until stored
  std::string tenant;
  std::string metric, field;
  std::map<std::string, std::string> labels;  // every one must match
  std::string op;
  double threshold = 0;
  int for_s = 0;
  std::string severity;
  std::string server_id;  // "" for every server of the tenant
  std::string tag;        // "": no tag scope; else only the servers carrying it
};

// Stores a rule for its tenant and returns its id. Fails, storing nothing,
// when the tenant is unknown or the scoped server is not the tenant's.
[[nodiscard]] Result<std::string> insertAlertRule(Db& db, const AlertRuleRow& rule);
// The tenant's rules ("": every tenant's), oldest first.
[[nodiscard]] Result<std::vector<AlertRuleRow>> alertRules(Db& db, const std::string& tenant);
// Replaces the rule of that id with `rule` (its alerts are judged anew);
// false when the tenant has no such rule; fails like insertAlertRule.
[[nodiscard]] Result<bool> updateAlertRule(Db& db, const std::string& id, const AlertRuleRow& rule);
// False when the tenant has no rule of that id. Its alerts resolve at the
// next evaluation.
[[nodiscard]] Result<bool> deleteAlertRule(Db& db, const std::string& tenant, const std::string& id);

// A tenant's own threshold and "for" of a built-in rule.
struct AlertThresholdRow {
  std::string tenant, alertname;
  double threshold = 0;
  int for_s = 0;
};
[[nodiscard]] Result<std::vector<AlertThresholdRow>> alertThresholds(Db& db, const std::string& tenant);
// Fails when the tenant is unknown.
[[nodiscard]] Status setAlertThreshold(Db& db, const AlertThresholdRow& row);

// A silence (from now) or a mute window (from a later start) of one server.
struct SilenceRow {
  std::string id, tenant, server_id;
  double starts_unix = 0, ends_unix = 0;
  std::string comment, created_by;
};
// Silences a server of the tenant from now (or `starts_in_s` later) for
// `for_s` seconds; nullopt when the tenant holds no such server.
[[nodiscard]] Result<std::optional<std::string>> insertSilence(Db& db, const std::string& tenant,
                                                               const std::string& server_id, int starts_in_s,
                                                               int for_s, const std::string& comment,
                                                               const std::string& created_by);
// Silences not ended yet ("": every tenant's), soonest end first.
[[nodiscard]] Result<std::vector<SilenceRow>> liveSilences(Db& db, const std::string& tenant);
// Ends a silence now; false when the tenant has no live one of that id.
[[nodiscard]] Result<bool> endSilence(Db& db, const std::string& tenant, const std::string& id);

// What the evaluator reads of each claimed server.
struct AlertServerRow {
  std::string server_id, hostname, tenant;
  // The runs and the newest values (failures among them) as parseLatest
  // reads them; "{}" when none.
  std::string runs, metrics;
  std::vector<std::string> tags;  // as they stand now, for the rules scoped to a tag
};
[[nodiscard]] Result<std::vector<AlertServerRow>> alertServers(Db& db);
// The database's clock, Unix seconds: one clock for every instance.
[[nodiscard]] Result<double> databaseNow(Db& db);

// A pending or firing alert.
struct AlertStateRow {
  std::string server_id, key, tenant, alertname, severity, host;
  std::string labels;  // JSON object of every label it is sent with
  std::string state;   // "pending" or "firing"
  double active_since = 0, firing_since = 0;  // Unix seconds; firing_since 0 while pending
  double value = 0;
  bool notified = false;  // its firing was queued for delivery
};
[[nodiscard]] Result<std::vector<AlertStateRow>> alertStates(Db& db, const std::string& tenant);
// One server's pending and firing alerts, firing first (what its page
// shows at the top, and the fleet page marks).
[[nodiscard]] Result<std::vector<AlertStateRow>> serverAlertStates(Db& db, const std::string& server_id);

// What a rule remembers of a server between rounds (a counter's last
// value, when a state was last good).
struct AlertMemoryRow {
  std::string server_id, key;
  double ts = 0, value = 0, extra = 0;
};
[[nodiscard]] Result<std::vector<AlertMemoryRow>> alertMemory(Db& db);

// One notification to deliver.
struct OutboxRow {
  std::string id;
  std::string channel;  // "alertmanager", "webhook", "email"
  std::string target;   // base URL, webhook URL or address
  std::string target_id;  // the notify target ("" for Alertmanager)
  std::string tenant;
  std::string body;
  int attempts = 0;
  double created_unix = 0;
};

// An alert that ended (resolved, or its rule or server gone).
struct AlertEnd {
  std::string server_id, key;
  bool was_firing = false;
};

// Everything one evaluation round changes, written in one transaction.
struct AlertRoundWrite {
  std::vector<AlertStateRow> upserts;
  std::vector<AlertEnd> ends;
  std::vector<AlertStateRow> started_firing;  // history rows to open
  std::vector<AlertMemoryRow> memory;
  std::vector<OutboxRow> outbox;
  bool resent = false;  // the round re-sent the firing alerts to Alertmanager
};

// Takes or renews the evaluation lease for `holder` for `ttl_s` seconds:
// true when it is holder's (it was free, expired or its own already).
[[nodiscard]] Result<bool> takeAlertLease(Db& db, const std::string& holder, double ttl_s);
// Gives the lease up (a stopping instance), so another takes over at once.
[[nodiscard]] Status releaseAlertLease(Db& db, const std::string& holder);
// When the firing alerts were last re-sent to Alertmanager (0: never).
[[nodiscard]] Result<double> lastResend(Db& db);
// Writes a round if `holder` still holds the lease, checked under a lock on
// it in the same transaction, so a holder that lost the lease writes
// nothing and no notification is queued twice. False when it was lost.
[[nodiscard]] Result<bool> commitAlertRound(Db& db, const std::string& holder, double ttl_s,
                                            const AlertRoundWrite& w);

// How delivering one notification ended.
struct DeliveryOutcome {
  bool sent = false;
  std::string error;  // why not, when not sent
};
// Takes the oldest due notification no other instance is delivering (of
// each target, only the oldest still pending: a target gets its
// notifications in order),
// hands it to `deliver` with the row locked, and records the outcome: sent,
// or retried after `backoff(attempts)` seconds, or given up once it is older
// than `give_up_s`. False when none was due.
[[nodiscard]] Result<bool> deliverNextNotification(Db& db, const std::function<DeliveryOutcome(const OutboxRow&)>& deliver,
                                                   const std::function<double(int)>& backoff, double give_up_s);
struct OutboxCounts {
  long long queued = 0;  // waiting for delivery or a retry
};
[[nodiscard]] Result<OutboxCounts> outboxCounts(Db& db);
// Notifications that failed at least once, newest first (the alerts page's list).
struct OutboxFailure {
  std::string channel, target, error, created, state;  // state: "retrying" or "given up"
  int attempts = 0;
};
[[nodiscard]] Result<std::vector<OutboxFailure>> outboxFailures(Db& db, const std::string& tenant, int limit);

// A tenant's webhook or e-mail target.
struct NotifyTargetRow {
  std::string id, tenant, kind, target, created;
  std::string secret_sealed;  // webhook: its signing secret, sealed
};
// Stores a target; nullopt when the tenant is unknown; fails when the
// tenant has it already.
[[nodiscard]] Result<std::optional<std::string>> insertNotifyTarget(Db& db, const NotifyTargetRow& row);
[[nodiscard]] Result<std::vector<NotifyTargetRow>> notifyTargets(Db& db, const std::string& tenant);
[[nodiscard]] Result<std::optional<NotifyTargetRow>> notifyTarget(Db& db, const std::string& id);
[[nodiscard]] Result<bool> deleteNotifyTarget(Db& db, const std::string& tenant, const std::string& id);

// Past alerts, newest first.
struct AlertHistoryRow {
  std::string server_id, host, alertname, severity, labels, started, resolved;  // resolved "" while firing
  double started_unix = 0, resolved_unix = 0;  // resolved_unix 0 while firing
};
[[nodiscard]] Result<std::vector<AlertHistoryRow>> alertHistory(Db& db, const std::string& tenant, int limit);

// Drops history, ended silences and settled notifications older than
// `days`, and memory of servers without newest values.
[[nodiscard]] Status pruneAlerts(Db& db, int days);
