/*
 * Turns one time range into what a server's page shows for it: the clock its times are printed in,
 * the links and form that lead to another range, and the data of a chart over it. pageClock comes
 * first, since rangeNav prints both ends of the range with the clock it returns. seriesChart
 * queries the store source by source and folds the answers into one row of buckets ordered by
 * time. A store failure goes back to the caller as it came, and no state is kept between calls.
 */
#include "central/pages/range_nav.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "central/http/times.h"

// When the range asks for UTC, `zone` keeps its default, but server_zone still gets the server's
// own name, which rangeNav needs for its link back to server time. A server with no zone data is
// no failure: its name reads "UTC".
Step<PageClock> pageClock(TenantStore& store, const std::string& sid, const TimeRange& r) {
  auto z = store.zoneOffsets(sid, r.from, r.to);
  if (!z) return std::unexpected(z.error());
  PageClock c;
  c.server_zone = *z ? (*z)->zone : "UTC";
  if (!r.utc && *z) {
    c.zone.name = (*z)->zone;
    c.zone.first_hour = (*z)->first_hour;
    c.zone.offsets = std::move((*z)->offsets);
  }
  return c;
}

std::string keptQueryText(const KeptQuery& keep) {
  std::string q;
  // Each pair brings its own "&", so the text fits only behind a query that has already begun: two
  // pairs give "&a=1&b=2".
  for (const auto& [name, value] : keep) q += "&" + name + "=" + value;
  return q;
}

Html rangeNav(const std::string& path, const TimeRange& r, const PageClock& clock, double now, const KeptQuery& keep) {
  std::string kept = keptQueryText(keep);
  auto link = [&](const char* id, const TimeRange& to, const std::string& text, bool current = false) {
    return Html::fill("<a id=\"{{id}}\" href=\"{{href}}\"{{cur}}>{{t}}</a> ",
                      {{"id", Html::text(id)}, {"href", Html::text(path + rangeQuery(to) + kept)},
                       {"cur", current ? Html::markup(" aria-current=\"page\"") : Html()}, {"t", Html::text(text)}});
  };
  Html presets;
  for (const auto& [name, seconds] : rangePresets()) {
    // Just the name and the clock choice are set, so a reader on UTC stays on UTC when changing
    // presets.
    TimeRange p;
    p.preset = name;
    p.utc = r.utc;
    std::string id = "range-" + name;
    presets += link(id.c_str(), p, name, r.preset == name);
  }
  RangeMoves m = rangeMoves(r, now);
  Html moves = link("range-back", m.back, "« earlier");
  moves += link("range-in", m.zoom_in, "zoom in");
  moves += link("range-out", m.zoom_out, "zoom out");
  if (m.can_forward) moves += link("range-forward", m.forward, "later »");
  std::string other = r.utc ? "server time (" + clock.server_zone + ")" : "UTC";
  // Submitting a GET form replaces the query of its action address, so the UTC choice and the kept
  // parameters must travel as hidden fields or they would be lost.
  Html hidden = r.utc ? Html::markup("<input type=\"hidden\" name=\"tz\" value=\"utc\">") : Html();
  for (const auto& [name, value] : keep) {
    hidden += Html::fill("<input type=\"hidden\" name=\"{{n}}\" value=\"{{v}}\">",
                         {{"n", Html::text(name)}, {"v", Html::text(value)}});
  }
  Html zone = link("range-zone", m.other_zone, "times in " + other);
  return Html::fill(
      "<nav class=\"range\" id=\"range\" aria-label=\"Time range\"><span class=\"presets\">{{p}}</span>"
      "<span class=\"moves\">{{m}}</span><span class=\"zone\">{{z}}</span></nav>"
      "<form method=\"get\" action=\"{{path}}\" id=\"range-form\" class=\"range\">"
      "<label>From <input type=\"text\" name=\"from\" id=\"range-from\" value=\"{{from}}\" size=\"20\"></label> "
      "<label>to <input type=\"text\" name=\"to\" id=\"range-to\" value=\"{{to}}\" size=\"20\"></label>{{tz}} "
      "<button type=\"submit\" id=\"range-show\">Show</button></form>"
      "<p id=\"range-shown\">From {{a}} to {{b}}</p>",
      {{"p", presets}, {"m", moves}, {"z", zone}, {"path", Html::text(path)},
       {"from", Html::text(rfc3339Text(r.from))}, {"to", Html::text(rfc3339Text(r.to))},
       {"tz", hidden},
       {"a", Html::text(clockText(r.from, clock.zone))}, {"b", Html::text(clockText(r.to, clock.zone))}});
}

Step<Chart> seriesChart(TenantStore& store, const std::string& sid, const std::string& id, const std::string& title,
                        const std::vector<ChartSource>& sources, const TimeRange& r, const DecodedHour& recent) {
  Chart c;
  c.id = id;
  c.title = title;
  c.from = r.from;
  c.to = r.to;
  c.step = chartStep(r.from, r.to);
  std::map<double, Bucket> merged;
  for (const ChartSource& src : sources) {
    // A source without `sum` gets past this line only while `merged` is empty, so the adding
    // across sources below happens only for sources with `sum`.
    if (!merged.empty() && !src.sum) break;  // the first source that has data
    SeriesQuery q{sid, src.metric, src.field, {}, r.from, r.to, c.step};
    auto got = store.querySeries(q, &recent);
    if (!got) return std::unexpected(got.error());
    if (c.unit.empty()) c.unit = got->unit;
    // Label sets at one time: added up, or the largest.
    std::map<double, Bucket> fresh;
    for (const SeriesAnswer& a : got->series) {
      for (const Bucket& b : a.buckets) {
        auto [it, added] = fresh.try_emplace(b.t, b);
        if (added) continue;
        Bucket& m = it->second;
        // Two label sets with max 5 and 7 at one time add up to 12, while the count stays the
        // larger one. Without `sum` the whole bucket with max 7 is kept, so its min and mean
        // belong to the same label set.
        if (src.sum) {
          m.min += b.min;
          m.max += b.max;
          m.mean += b.mean;
          m.count = std::max(m.count, b.count);
        } else if (b.max > m.max) {
          m = b;
        }
      }
    }
    // A time that only one source has keeps that source's value: 40 in the first and nothing in
    // the second stays 40.
    for (const auto& [t, b] : fresh) {
      auto [it, added] = merged.try_emplace(t, b);
      if (added) continue;
      it->second.min += b.min;
      it->second.max += b.max;
      it->second.mean += b.mean;
      it->second.count = std::max(it->second.count, b.count);
    }
  }
  for (auto& [t, b] : merged) c.buckets.push_back(b);
  return c;
}

std::vector<ChartEvent> chartEvents(const std::vector<ServerEvent>& events) {
  std::vector<ChartEvent> out;
  for (const ServerEvent& e : events) out.push_back({e.t, e.kind + ": " + e.detail});
  return out;
}
