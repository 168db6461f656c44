#pragma once
// What happened to a server, read from the text facts its history keeps:
// PostgreSQL restarts, version changes, setting changes, agent updates and
// failovers, for the markers on its charts.

#include <string>
#include <vector>

#include "base/error.h"
#include "central/history/samples.h"
#include "central/store/db.h"
#include "central/store/store.h"

struct ServerEvent {
  double t = 0;
  std::string kind;    // "PostgreSQL restart", "version change", ...
  std::string detail;  // "pg_replica role: REPLICA -> PRIMARY"
};

// The text facts an event is read from.
const std::vector<std::string>& eventMetrics();

// The events among facts (oldest first; a key's first fact is where its
// history starts, not a change) that happened in [from, to].
std::vector<ServerEvent> eventsOf(const std::vector<TextFactRow>& facts, double from, double to);

// PostgreSQL's uptime as it prints an interval ("3 days 04:05:06.5",
// "1 day 00:00:01", "00:05:06") in seconds; nullopt for anything else.
std::optional<double> intervalSeconds(std::string_view text);

// The server's events in [from, to]; `recent` holds the arrivals not yet
// decoded (read by the caller for its series too).
[[nodiscard]] Result<std::vector<ServerEvent>> serverEvents(Db& db, const std::string& server_id, double from,
                                                             double to, const DecodedHour& recent);
