#pragma once
// The pages a server's page drills down to, one per concern (databases,
// statements, locks, replication, backups, pooler). Which metrics each
// shows comes from the catalogue: its families, its label and field names.

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "central/http/html.h"
#include "central/pages/time_range.h"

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

// The links to every drill-down page of a server, keeping the range and
// the further parameters `keep` (names and values that need no escaping).
Html drillDownLinks(const std::string& sid, const TimeRange& r,
                    const std::vector<std::pair<std::string, std::string>>& keep = {});
