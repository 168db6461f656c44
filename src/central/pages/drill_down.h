#pragma once
// The pages a server's page drills down to, one per concern (databases,
// statements, locks, replication, backups, pooler). Which metrics each
// shows comes from the catalogue: its families, its label and field names.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "central/http/fault.h"
#include "central/http/html.h"
#include "central/pages/page_body.h"
#include "central/pages/range_nav.h"
#include "central/pages/time_range.h"
#include "central/history/tenant_store.h"

// How a table of statements orders its rows over the range: by the time
// they took, by their calls, or by their mean time per call. The address
// carries it as "sort=total|calls|mean" (total when it names none); the
// server's pages keep it in their links, so a way back finds it again.
enum class StatementOrder { kTotal, kCalls, kMean };

// The order a page's query asks for; fails, saying why, on any other value.
[[nodiscard]] Result<StatementOrder> parseStatementOrder(
    const std::vector<std::pair<std::string, std::string>>& query);

// The query parameters that give the order again: none for the default.
std::vector<std::pair<std::string, std::string>> statementOrderQuery(StatementOrder o);

// What a server's page and its drill-down pages take from their address:
// the time range and the statements' order, with the server's clock over
// the range; or, in `refused`, the 400 page that says what is wrong with it.
struct PageAddress {
  std::optional<PageBody> refused;
  TimeRange range;
  StatementOrder order = StatementOrder::kTotal;
  PageClock clock;
};
[[nodiscard]] Step<PageAddress> readPageAddress(TenantStore& store, const std::string& sid,
                                                const std::vector<std::pair<std::string, std::string>>& query,
                                                double now);

// The links to every drill-down page of a server, keeping the range and
// the further parameters `keep` (names and values that need no escaping).
Html drillDownLinks(const std::string& sid, const TimeRange& r,
                    const std::vector<std::pair<std::string, std::string>>& keep = {});
