#pragma once
// The pages a server's page drills down to, one per concern (databases,
// statements, locks, replication, backups, pooler). Which metrics each
// shows comes from the catalogue: its families, its label and field names.

#include <string>

#include "central/http/html.h"
#include "central/pages/time_range.h"

// The links to every drill-down page of a server, keeping the range.
Html drillDownLinks(const std::string& sid, const TimeRange& r);
