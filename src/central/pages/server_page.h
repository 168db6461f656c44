#pragma once
// One server's page and the pages that drill down from it: its facts,
// charts over a time range with the events that happened, the newest value
// of every metric by family, and the failed metrics; for an orphan, the
// claim form. Each returns the page's body; the caller frames it.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "central/http/fault.h"
#include "central/http/html.h"
#include "central/pages/page_body.h"
#include "central/history/tenant_store.h"
#include "central/store/store.h"


// What the orphan page says above its facts after a claim that failed.
struct ClaimNote {
  int status = 200;
  std::string text;
};

using PageQuery = std::vector<std::pair<std::string, std::string>>;

// The server page; `code` is the claim code its address carried ("" for none).
Step<PageBody> serverPageBody(TenantStore& store, const PageSession& s, const std::string& sid, const std::string& code,
                              int orphan_days, const ClaimNote& note, const PageQuery& query);

// True for the last part of a drill-down page's address ("databases", ...).
bool isDrillDown(std::string_view tail);

// A drill-down page of a claimed server of the tenant's.
Step<PageBody> drillDownBody(TenantStore& store, const PageSession& s, const std::string& sid, std::string_view tail,
                             const PageQuery& query);
