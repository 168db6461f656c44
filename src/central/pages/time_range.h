#pragma once
// The time range a server's pages show, as their addresses carry it:
// "range=1h|6h|24h|7d|30d" ending now, or "from=...&to=..." (RFC 3339 or
// Unix seconds); "tz=utc" prints times in UTC instead of the server's zone.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

// The shortest and longest range a page shows, and how far past now it may end.
inline constexpr double kMinRangeSeconds = 60;
inline constexpr double kMaxRangeSeconds = 400.0 * 86400;
inline constexpr double kMaxFutureSeconds = 86400;

struct TimeRange {
  double from = 0, to = 0;
  std::string preset;  // "1h" .. "30d" when the range ends now, "" for from and to
  bool utc = false;
};

// The range a page's query asks for. Naming none, it is 24 hours ending
// `now`, or the shortest preset that holds a younger history (from
// `history_from` on), so a new server's first minutes fill the charts.
// Fails, saying why, on an unknown preset, a time that does not parse,
// from without to, or a range out of bounds.
[[nodiscard]] Result<TimeRange> parseTimeRange(const std::vector<std::pair<std::string, std::string>>& query,
                                               double now, std::optional<double> history_from = std::nullopt);

// The query string ("?...") that gives the range again.
std::string rangeQuery(const TimeRange& r);

// The ranges a page links to: twice as narrow around the middle (at least
// kMinRangeSeconds), twice as wide, a range earlier, a range later (never
// past now), and the same range in the other zone.
struct RangeMoves {
  TimeRange zoom_in, zoom_out, back, forward, other_zone;
  bool can_forward = false;
};
RangeMoves rangeMoves(const TimeRange& r, double now);

// The presets in the order the pages list them.
const std::vector<std::pair<std::string, double>>& rangePresets();
