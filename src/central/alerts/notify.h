#pragma once
// Delivery of queued notifications: Alertmanager's v2 API, the tenants'
// webhooks (signed with HMAC-SHA256 of the body under the target's
// secret) and e-mail over SMTP. Requests verify TLS and follow no
// redirect; a tenant's webhook may reach only public addresses unless the
// operator allows private ones, checked on the address actually connected.

#include <atomic>
#include <string>
#include <vector>

#include "base/error.h"
#include "central/config/settings.h"
#include "central/store/alert_store.h"
#include "central/store/db.h"
#include "protocol/envelope.h"

// The header that carries a webhook body's signature: "sha256=<hex>".
inline constexpr const char* kSignatureHeader = "X-Vardell-Signature";

struct NotifyConfig {
  std::vector<std::string> alertmanager_urls;
  std::string smtp_url, smtp_from, smtp_user, smtp_password;
  bool allow_private = false;
  EnvelopeKey key{};
};
// The settings' part of it; fails when the SMTP password file cannot be read.
[[nodiscard]] Result<NotifyConfig> notifyConfig(const CentralSettings& s, const EnvelopeKey& key);

// Checks a webhook URL a tenant or the operator sets: http(s), a host that
// resolves, and only to public addresses unless `allow_private`.
[[nodiscard]] Status checkWebhookUrl(const std::string& url, bool allow_private);
// Checks an e-mail address: one "@", no blanks or angle brackets.
[[nodiscard]] Status checkMailAddress(const std::string& address);

// A tenant's new webhook or e-mail target, checked as above; a webhook's
// signing secret is drawn and kept sealed under `key` (needed for a
// webhook only), and returned once so it can be shown to whoever added it.
struct NewNotifyTarget {
  NotifyTargetRow row;
  std::string secret;  // "" for an e-mail address
};
[[nodiscard]] Result<NewNotifyTarget> newNotifyTarget(const std::string& tenant, const std::string& kind,
                                                      const std::string& target, bool allow_private,
                                                      const EnvelopeKey* key);

// The signature header's value for `body`.
std::string signatureOf(const std::string& secret, const std::string& body);

// Delivers one queued notification (reading a webhook's secret on `db`).
DeliveryOutcome deliverNotification(Db& db, const NotifyConfig& config, const OutboxRow& row);

// Backoff before retry `attempt` (1, 2, ...): 1 s doubling to 5 minutes.
double retryBackoff(int attempt);
// A notification not delivered within this is given up.
inline constexpr double kGiveUpSeconds = 3600;

// The notifier's counts since the process started, by channel.
struct NotifierCounters {
  std::atomic<long long> sent[3]{}, failed[3]{};
};
NotifierCounters& notifierCounters();
int channelIndex(const std::string& channel);  // alertmanager 0, webhook 1, email 2
