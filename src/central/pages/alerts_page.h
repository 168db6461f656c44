#pragma once
// The alerts page of a signed-in tenant (/tvx/alerts): firing and pending
// alerts with since when and a link to the server's page, failed
// deliveries, the notification targets (a webhook's secret shown once,
// on the page that answers its adding), live silences, the history, the built-in rules with the
// tenant's thresholds and its own rules, with forms to add, change and
// delete rules, change thresholds and silence a server. Every form carries
// the session's CSRF token, checked before any of this is reached.

#include <string>
#include <vector>

#include "central/config/context.h"
#include "central/http/fault.h"
#include "central/http/html.h"
#include "central/http/http_types.h"
#include "central/store/alert_store.h"
#include "central/history/tenant_store.h"

inline constexpr const char* kAlertsPath = "/tvx/alerts";

// What the page answers: a page body with its status, or a redirect.
struct AlertsPageReply {
  int status = 200;
  Html body;
  std::string redirect;  // set: answer 303 to it
};

// GET /tvx/alerts and the POSTs of its forms (/tvx/alerts/<action>); `ctx`
// gives the targets' rules (notify_allow_private) and the key that seals a
// webhook's secret.
Step<AlertsPageReply> alertsPage(TenantStore& store, const ServiceContext& ctx, const std::string& email,
                                 const std::string& csrf, const HttpRequest& req);

// How far before and after an alert's start the server page it links to
// reaches, in seconds.
inline constexpr long long kAlertLinkMargin = 3600;
// The server page's address over the time around an alert's start.
std::string alertTimeLink(const std::string& server_id, double started_unix);

// The firing alerts of one server as a box for the top of its page ("" when
// none): what the server page shows (see serverAlertStates).
Html firingAlertsBox(const std::vector<AlertStateRow>& alerts);
