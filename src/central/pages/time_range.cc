/*
 * Converts between a page's query string and the time range it shows, and derives the neighbouring
 * ranges to link to. parseTimeRange reads a query, rangeQuery writes one that parses back, and
 * rangeMoves builds ranges for rangeQuery to turn into links. An empty preset marks a range with
 * fixed ends.
 */
#include "central/pages/time_range.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "central/http/times.h"

const std::vector<std::pair<std::string, double>>& rangePresets() {
  // Must stay in ascending order: parseTimeRange takes the first one long enough.
  static const std::vector<std::pair<std::string, double>> kPresets = {
      {"1h", 3600}, {"6h", 6 * 3600}, {"24h", 86400}, {"7d", 7 * 86400}, {"30d", 30 * 86400}};
  return kPresets;
}

Result<TimeRange> parseTimeRange(const std::vector<std::pair<std::string, std::string>>& query, double now,
                                 std::optional<double> history_from) {
  std::string preset, from, to, tz;
  bool has_from = false, has_to = false;
  // The last of a repeated name wins and unknown names are ignored. An empty "from=" still counts
  // as given, while an empty "range=" counts as absent.
  for (const auto& [name, value] : query) {
    if (name == "range") preset = value;
    else if (name == "from") from = value, has_from = true;
    else if (name == "to") to = value, has_to = true;
    else if (name == "tz") tz = value;
  }
  TimeRange r;
  if (tz == "utc") r.utc = true;
  else if (!tz.empty() && tz != "server") return fail("tz must be utc or server");
  if (has_from || has_to) {
    if (!preset.empty()) return fail("give either a range or from and to");
    if (!has_from || !has_to) return fail("from and to go together");
    auto t0 = parseTimeText(from), t1 = parseTimeText(to);
    if (!t0 || !t1) return fail("from and to must be RFC 3339 times or Unix seconds");
    if (*t1 - *t0 < kMinRangeSeconds) return fail("to must be at least a minute after from");
    if (*t1 - *t0 > kMaxRangeSeconds) return fail("the range may not exceed 400 days");
    if (*t1 > now + kMaxFutureSeconds) return fail("to may not be more than a day from now");
    r.from = std::floor(*t0);
    r.to = std::floor(*t1);
    return r;
  }
  if (preset.empty()) {
    preset = "24h";
    for (const auto& [name, seconds] : rangePresets()) {
      // A history of 3 hours (10800 s) passes over 1h and picks 6h; one older than a day fits none
      // of the presets up to 24h and keeps the default.
      if (seconds > 86400 || !history_from || now - *history_from > seconds) continue;
      preset = name;
      break;
    }
  }
  for (const auto& [name, seconds] : rangePresets()) {
    if (name == preset) {
      r.preset = name;
      r.to = std::floor(now);
      r.from = r.to - seconds;
      return r;
    }
  }
  return fail("range must be one of 1h, 6h, 24h, 7d, 30d");
}

std::string rangeQuery(const TimeRange& r) {
  // A preset is written by name, so its link keeps ending at the current time; fixed ends stay
  // put.
  std::string q = r.preset.empty() ? fmt::format("?from={}&to={}", rfc3339Text(r.from), rfc3339Text(r.to))
                                   : "?range=" + r.preset;
  if (r.utc) q += "&tz=utc";
  return q;
}

RangeMoves rangeMoves(const TimeRange& r, double now) {
  auto custom = [&](double from, double to) {
    TimeRange m;
    m.from = std::floor(from);
    m.to = std::floor(to);
    m.utc = r.utc;
    return m;
  };
  double span = r.to - r.from, mid = (r.from + r.to) / 2;
  RangeMoves m;
  double narrow = std::max(kMinRangeSeconds, span / 2);
  m.zoom_in = custom(mid - narrow / 2, mid + narrow / 2);
  // One hour ending now becomes the two hours ending now: centred, it would end 30 minutes ahead,
  // so the end is pulled back. A range already ending in the future keeps its end.
  double wide = std::min(kMaxRangeSeconds, span * 2);
  double wide_to = std::min(std::floor(now), mid + wide / 2);
  wide_to = std::max(wide_to, r.to);
  m.zoom_out = custom(wide_to - wide, wide_to);
  m.back = custom(r.from - span, r.to - span);
  m.can_forward = r.to < std::floor(now);
  // Keeps the span by overlapping: an hour that ended 10 minutes ago moves on by only 10. When
  // can_forward is false, `forward` is no later than the range itself.
  double fwd_to = std::min(std::floor(now), r.to + span);
  m.forward = custom(fwd_to - span, fwd_to);
  m.other_zone = r;
  m.other_zone.utc = !r.utc;
  return m;
}
