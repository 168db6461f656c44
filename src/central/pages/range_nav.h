#pragma once
// What a server's pages share about their time range: the clock they print
// times in, the links that change the range, and a chart of one series.

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "central/http/fault.h"
#include "central/history/events.h"
#include "central/history/samples.h"
#include "central/http/html.h"
#include "central/pages/charts.h"
#include "central/pages/time_range.h"
#include "central/history/tenant_store.h"

struct PageClock {
  ClockZone zone;           // what the page prints times in
  std::string server_zone;  // the server's own zone's name
};

// The server's zone over the range, or UTC when the range asks for it.
[[nodiscard]] Step<PageClock> pageClock(TenantStore& store, const std::string& sid, const TimeRange& r);

// The query text ("&name=value"...) of parameters a page keeps beside its
// range; their names and values need no escaping.
using KeptQuery = std::vector<std::pair<std::string, std::string>>;
std::string keptQueryText(const KeptQuery& keep);

// The presets, earlier, zoom in and out, later, the other zone, and a form
// for any from and to; links to `path` with the range in their query, and
// `keep` after it (the form passes it on unseen).
Html rangeNav(const std::string& path, const TimeRange& r, const PageClock& clock, double now,
              const KeptQuery& keep = {});

// A chart of one field of a metric over the range, label sets added up
// (`sum`) or the largest taken.
struct ChartSource {
  const char* metric;
  const char* field;
  bool sum = false;
};
[[nodiscard]] Step<Chart> seriesChart(TenantStore& store, const std::string& sid, const std::string& id,
                                      const std::string& title, const std::vector<ChartSource>& sources,
                                      const TimeRange& r, const DecodedHour& recent);

// The events as chart markers.
std::vector<ChartEvent> chartEvents(const std::vector<ServerEvent>& events);
