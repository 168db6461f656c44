// The server-drawn charts and the time ranges of the server's pages, in
// process: axis ticks for each range, gaps, downsampling, hover titles and
// units; and the range a page's address asks for.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "central/history/events.h"
#include "central/history/samples.h"
#include "central/pages/charts.h"
#include "central/pages/drill_down.h"
#include "central/pages/time_range.h"
#include "test_support.h"

namespace {

// 2027-01-03T00:00:00Z
constexpr double kDay = 1798934400;

// Reduces ticks to their texts in the order given, so that a case can list a whole axis as plain
// strings.
std::vector<std::string> labels(const std::vector<TimeTick>& ticks) {
  std::vector<std::string> out;
  for (const TimeTick& t : ticks) out.push_back(t.label);
  return out;
}

// The search resumes one character after each hit, so overlapping matches would count separately
// ("aa" is found twice in "aaa"). The tag patterns used here cannot overlap, as each has a single
// "<" at its start.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(PagesCharts, TimeTicksFitTheRange) {
  // A zone made with no arguments is UTC, as the hover titles drawn with ClockZone{} further down
  // confirm.
  ClockZone utc;
  // Berlin in winter: one hour east of UTC all along.
  ClockZone berlin{"Europe/Berlin", kDay - 86400 * 40, std::vector<int>(24 * 80, 3600)};
  // Ticks sit on round clock times, not at the start of the range: from 22:00:07 the first is
  // 22:10. In the one-day case midnight carries its date instead of 00:00. Over a week, Berlin
  // loses Dec 27 because its local midnight is 23:00 UTC the evening before, outside the range.
  // The ticks of the 30-day case fall on multiples of seven days since the Unix epoch: Dec 31 is
  // day 20818, or 7 * 2974.
  struct Case {
    double from, to;
    const ClockZone* zone;
    std::vector<std::string> want;
  } cases[] = {
      {kDay + 22 * 3600, kDay + 23 * 3600, &utc, {"22:00", "22:10", "22:20", "22:30", "22:40", "22:50", "23:00"}},
      {kDay + 22 * 3600 + 7, kDay + 23 * 3600 + 7, &utc, {"22:10", "22:20", "22:30", "22:40", "22:50", "23:00"}},
      {kDay, kDay + 6 * 3600, &utc, {"00:00", "01:00", "02:00", "03:00", "04:00", "05:00", "06:00"}},
      {kDay, kDay + 6 * 3600, &berlin, {"01:00", "02:00", "03:00", "04:00", "05:00", "06:00", "07:00"}},
      {kDay - 86400 + 1, kDay + 1, &utc, {"03:00", "06:00", "09:00", "12:00", "15:00", "18:00", "21:00", "Jan 03"}},
      {kDay - 7 * 86400, kDay, &utc,
       {"Dec 27", "Dec 28", "Dec 29", "Dec 30", "Dec 31", "Jan 01", "Jan 02", "Jan 03"}},
      {kDay - 7 * 86400, kDay, &berlin, {"Dec 28", "Dec 29", "Dec 30", "Dec 31", "Jan 01", "Jan 02", "Jan 03"}},
      {kDay - 30 * 86400, kDay, &utc, {"Dec 10", "Dec 17", "Dec 24", "Dec 31"}},
  };
  for (const Case& c : cases) {
    std::vector<TimeTick> ticks = timeTicks(c.from, c.to, *c.zone);
    EXPECT_EQ(labels(ticks), c.want) << c.from << " " << c.to << " " << c.zone->name;
    // Both ends are inclusive: the first case has a tick exactly on its start and one exactly on
    // its end.
    for (const TimeTick& t : ticks) EXPECT_TRUE(t.t >= c.from && t.t <= c.to) << t.label;
  }
}

TEST(PagesCharts, ValueAxisInTheCatalogueUnit) {
  // The axis runs up to the first round step that reaches the highest value: 0.73 with steps of 20
  // % ends at 80 %, while 2.5 with steps of 0.5 ends at 2.5 itself. The scale follows that value
  // too, so 0.35 s is shown in ms and 12 s in s, and bytes step in round binary units. A range of
  // 0 to 0 still gets an axis, from 0 to 1.
  struct Case {
    double lo, hi;
    const char* unit;
    std::vector<std::string> want;
  } cases[] = {
      {0, 0.73, "ratio", {"0 %", "20 %", "40 %", "60 %", "80 %"}},
      {0, 3.5 * 1024 * 1024 * 1024, "bytes", {"0 GiB", "1 GiB", "2 GiB", "3 GiB", "4 GiB"}},
      {0, 700 * 1024, "bytes", {"0 KiB", "200 KiB", "400 KiB", "600 KiB", "800 KiB"}},
      {0, 0.35, "seconds", {"0 ms", "100 ms", "200 ms", "300 ms", "400 ms"}},
      {0, 12, "seconds", {"0 s", "5 s", "10 s", "15 s"}},
      {0, 42, "count per second", {"0 /s", "10 /s", "20 /s", "30 /s", "40 /s", "50 /s"}},
      {0, 2.5, "count", {"0", "0.5", "1", "1.5", "2", "2.5"}},
      {0, 0, "count", {"0", "0.2", "0.4", "0.6", "0.8", "1"}},
      {0, 5 * 1024 * 1024, "bytes per second", {"0 MiB/s", "1 MiB/s", "2 MiB/s", "3 MiB/s", "4 MiB/s", "5 MiB/s"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const ValueTick& t : valueTicks(c.lo, c.hi, c.unit)) got.push_back(t.label);
    EXPECT_EQ(got, c.want) << c.unit << " " << c.hi;
  }
  // A single value picks its own scale: 1536 / 1024 gives 1.5 KiB, and 0.0042 s becomes 4.2 ms.
  EXPECT_EQ(chartValueText(0.125, "ratio"), "12.5 %");
  EXPECT_EQ(chartValueText(1536, "bytes"), "1.5 KiB");
  EXPECT_EQ(chartValueText(0.0042, "seconds"), "4.2 ms");
  EXPECT_EQ(chartValueText(3.25, "count per second"), "3.25 /s");
}

TEST(PagesCharts, GapsDownsamplingAndTitles) {
  double from = kDay, to = kDay + 3600;
  Chart c{"cpu", "CPU use", "ratio", from, to, chartStep(from, to), {}, {}};
  // An hour over 640 columns is 5.625 s a column, taken up to whole seconds.
  EXPECT_EQ(c.step, 6);
  // Every three minutes, then the agent stops for twenty, then again.
  for (double t = from; t < from + 1200; t += 180) c.buckets.push_back({t, 0.5, 0.5, 0.5, 1});
  // Each run has seven buckets, the last ones at 18 and 58 minutes. Neighbours in a run are 180 s
  // apart, which is 30 steps with nothing between them, and must still be joined; only the 22
  // minutes from the first run to the second may break the line.
  for (double t = from + 2400; t < to; t += 180) c.buckets.push_back({t, 0.25, 0.25, 0.25, 1});
  std::string svg = drawChart(c, ClockZone{}).str();
  EXPECT_EQ(count(svg, "<polyline class=\"mean\""), 2u) << "one line each side of the gap";
  EXPECT_EQ(count(svg, "<polygon class=\"band\""), 0u) << "no band when each bucket holds one sample";
  EXPECT_EQ(count(svg, "<rect class=\"bucket\""), c.buckets.size());
  // With one sample in the bucket the title gives just its value, without the mean, minimum and
  // maximum that the weekly chart shows below.
  EXPECT_NE(svg.find("<title>2027-01-03 00:00:00 UTC: 50 %</title>"), std::string::npos) << svg;
  EXPECT_NE(svg.find("<title>2027-01-03 00:58:00 UTC: 25 %</title>"), std::string::npos);
  EXPECT_EQ(allMatches(svg, "class=\"tick-x\"[^>]*>([^<]*)<"),
            (std::vector<std::string>{"00:00", "00:10", "00:20", "00:30", "00:40", "00:50", "01:00"}));
  EXPECT_EQ(allMatches(svg, "class=\"tick-y\"[^>]*>([^<]*)<"),
            (std::vector<std::string>{"0 %", "10 %", "20 %", "30 %", "40 %", "50 %"}));

  // A week of three-minute samples bucketed for 640 columns: one bucket per
  // column at most, drawn as a band and a mean line with no gap.
  from = kDay - 7 * 86400;
  to = kDay;
  std::vector<SamplePoint> points;
  // The values alternate between 0.4 and 0.2, beginning with 0.4, so that a bucket of several
  // samples has a spread to draw as a band. All points carry the same key and therefore belong to
  // one series.
  for (double t = from; t < to; t += 180) points.push_back({t, "user_ratio\x1f{}", (static_cast<int>(t) / 180) % 2 ? 0.2 : 0.4});
  double step = chartStep(from, to);
  std::vector<SeriesAnswer> bucketed = bucketPoints(points, false, from, to, step);
  ASSERT_EQ(bucketed.size(), 1u);
  Chart week{"cpu", "CPU use", "ratio", from, to, step, bucketed[0].buckets, {{kDay - 86400, "failover: pg_replica role: REPLICA -> PRIMARY"}}};
  EXPECT_LE(week.buckets.size(), static_cast<size_t>(kChartColumns));
  // The lower bound catches a step that is too coarse, which would waste columns and still pass
  // the check above.
  EXPECT_GE(week.buckets.size(), static_cast<size_t>(kChartColumns) - 1);
  svg = drawChart(week, ClockZone{}).str();
  EXPECT_EQ(count(svg, "<polyline class=\"mean\""), 1u);
  EXPECT_EQ(count(svg, "<polygon class=\"band\""), 1u);
  std::vector<std::string> xs = allMatches(svg, "<rect class=\"bucket\" x=\"([0-9.]+)\"");
  // Positions are cut to whole pixels; if two buckets began in the same column, the set would be
  // smaller than the list.
  std::set<long> columns;
  for (const std::string& x : xs) columns.insert(static_cast<long>(std::stod(x)));
  EXPECT_EQ(columns.size(), xs.size()) << "two buckets in one pixel column";
  // 604800 s over 640 columns is 945 s a bucket, so the first one takes the samples at 0, 180 and
  // so on to 900 s: six of them, three at 40 % and three at 20 %, mean 30 %.
  EXPECT_NE(svg.find("<title>2026-12-27 00:00:00 UTC: mean 30 % (min 20 %, max 40 %, 6 samples)</title>"),
            std::string::npos);
  // The ">" of the event text must reach the SVG escaped, as event details come from reported
  // values.
  EXPECT_NE(svg.find("<title>2027-01-02 00:00:00 UTC: failover: pg_replica role: REPLICA -&gt; PRIMARY</title>"),
            std::string::npos);

  // No data: an empty frame saying so.
  Chart empty{"lag", "Replication lag", "seconds", from, to, step, {}, {}};
  EXPECT_NE(drawChart(empty, ClockZone{}).str().find("<small>no data in this range</small>"), std::string::npos);
}

TEST(PagesTimeRange, AddressesGiveRangesOrSayWhyNot) {
  // The half second shows that a preset range ends at the current time cut to whole seconds, which
  // is `t`.
  const double now = kDay + 12 * 3600 + 0.5;
  const double t = kDay + 12 * 3600;
  // Times may mix forms: 11:00 at +01:00 is 10:00 UTC, or kDay + 36000, and is paired here with
  // Unix seconds. Unrelated parameters such as code are passed over. 40000000 s is about 463 days
  // and so above the limit of 400, and a reversed range gets the same message as one that is too
  // short.
  struct Case {
    std::vector<std::pair<std::string, std::string>> query;
    double from, to;
    std::string preset;
    bool utc;
    std::string error;
  } cases[] = {
      {{}, t - 86400, t, "24h", false, ""},
      {{{"range", "1h"}}, t - 3600, t, "1h", false, ""},
      {{{"range", "6h"}, {"tz", "utc"}}, t - 6 * 3600, t, "6h", true, ""},
      {{{"range", "7d"}, {"tz", "server"}}, t - 7 * 86400, t, "7d", false, ""},
      {{{"range", "30d"}}, t - 30 * 86400, t, "30d", false, ""},
      {{{"from", "2027-01-03T10:00:00Z"}, {"to", "2027-01-03T11:00:00Z"}}, kDay + 36000, kDay + 39600, "", false, ""},
      {{{"from", "2027-01-03T11:00:00+01:00"}, {"to", std::to_string(static_cast<long>(kDay) + 39600)}},
       kDay + 36000, kDay + 39600, "", false, ""},
      {{{"code", "ABCD"}, {"range", "1h"}}, t - 3600, t, "1h", false, ""},
      {{{"range", "2h"}}, 0, 0, "", false, "range must be one of 1h, 6h, 24h, 7d, 30d"},
      {{{"range", "1h"}, {"from", "1"}, {"to", "100"}}, 0, 0, "", false, "give either a range or from and to"},
      {{{"from", "2027-01-03T10:00:00Z"}}, 0, 0, "", false, "from and to go together"},
      {{{"from", "yesterday"}, {"to", "now"}}, 0, 0, "", false, "from and to must be RFC 3339 times or Unix seconds"},
      {{{"from", "100"}, {"to", "130"}}, 0, 0, "", false, "to must be at least a minute after from"},
      {{{"from", "200"}, {"to", "100"}}, 0, 0, "", false, "to must be at least a minute after from"},
      {{{"from", "0"}, {"to", "40000000"}}, 0, 0, "", false, "the range may not exceed 400 days"},
      {{{"from", std::to_string(static_cast<long>(now))}, {"to", std::to_string(static_cast<long>(now) + 2 * 86400)}},
       0, 0, "", false, "to may not be more than a day from now"},
      {{{"tz", "Europe/Berlin"}}, 0, 0, "", false, "tz must be utc or server"},
  };
  for (const Case& c : cases) {
    // The history given starts 30 days back, long enough that an address without a range gets the
    // plain 24h default.
    auto r = parseTimeRange(c.query, now, t - 30 * 86400);
    std::string what = c.query.empty() ? "(none)" : c.query.front().first + "=" + c.query.front().second;
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << what;
      EXPECT_EQ(r.error().message, c.error) << what;
      // A refused address has no range to compare, so the checks below are for accepted ones only.
      continue;
    }
    ASSERT_TRUE(r) << what << ": " << r.error().message;
    EXPECT_EQ(r->from, c.from) << what;
    EXPECT_EQ(r->to, c.to) << what;
    EXPECT_EQ(r->preset, c.preset) << what;
    EXPECT_EQ(r->utc, c.utc) << what;
  }
}

TEST(PagesStatementOrder, AddressesGiveAnOrderOrSayWhyNot) {
  using Query = std::vector<std::pair<std::string, std::string>>;
  // Names must match exactly, so an empty or capitalised one is refused, and a second sort is
  // refused even when the first is valid. The default order gives an empty link query, and range
  // is not part of what this query carries.
  struct Case {
    Query query;
    std::optional<StatementOrder> order;  // none: refused
    Query again;                          // what the links carry
  } cases[] = {
      {{}, StatementOrder::kTotal, {}},
      {{{"range", "1h"}}, StatementOrder::kTotal, {}},
      {{{"sort", "total"}}, StatementOrder::kTotal, {}},
      {{{"sort", "calls"}, {"range", "1h"}}, StatementOrder::kCalls, {{"sort", "calls"}}},
      {{{"sort", "mean"}}, StatementOrder::kMean, {{"sort", "mean"}}},
      {{{"sort", ""}}, std::nullopt, {}},
      {{{"sort", "Calls"}}, std::nullopt, {}},
      {{{"sort", "rows"}}, std::nullopt, {}},
      {{{"sort", "calls"}, {"sort", "cpu"}}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const auto& [n, v] : c.query) what += n + "=" + v + " ";
    auto got = parseStatementOrder(c.query);
    if (!c.order) {
      ASSERT_FALSE(got) << what;
      EXPECT_EQ(got.error().message, "sort must be one of total, calls, mean") << what;
      continue;
    }
    ASSERT_TRUE(got) << what << got.error().message;
    EXPECT_EQ(*got, *c.order) << what;
    EXPECT_EQ(statementOrderQuery(*got), c.again) << what;
  }
}

TEST(PagesTimeRange, NamingNoneAYoungHistoryFillsTheCharts) {
  const double now = kDay + 12 * 3600;
  // The default is the shortest preset that covers the history: 3600 s still fits 1h and 3601 s
  // needs 6h. It stops at 24h even for three days of history, which is also the answer when the
  // start is unknown. A start in the future counts as young and gives 1h.
  struct Case {
    std::optional<double> history_from;
    std::string preset;
  } cases[] = {
      {std::nullopt, "24h"},     {now - 120, "1h"},       {now - 3600, "1h"},         {now - 3601, "6h"},
      {now - 7 * 3600, "24h"},   {now - 3 * 86400, "24h"}, {now + 60, "1h"},
  };
  for (const Case& c : cases) {
    auto r = parseTimeRange({}, now, c.history_from);
    ASSERT_TRUE(r);
    // On failure this prints the age of the history in seconds, or -1 where there is none.
    EXPECT_EQ(r->preset, c.preset) << (c.history_from ? now - *c.history_from : -1);
  }
  // A range asked for is kept, however young the history.
  auto asked = parseTimeRange({{"range", "7d"}}, now, now - 60);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->preset, "7d");
}

TEST(PagesTimeRange, LinksZoomAndStepAndNeverPassNow) {
  const double now = kDay + 12 * 3600;
  TimeRange last_hour{now - 3600, now, "1h", false};
  EXPECT_EQ(rangeQuery(last_hour), "?range=1h");
  // Zooming in keeps the middle half, 11:15 to 11:45. Zooming out doubles the hour around 11:30,
  // but 10:30 to 12:30 would pass now, so the window slides back to end at 12:00. Stepping back
  // moves by one full width, and switching the zone keeps the preset.
  RangeMoves m = rangeMoves(last_hour, now);
  EXPECT_EQ(rangeQuery(m.zoom_in), "?from=2027-01-03T11:15:00Z&to=2027-01-03T11:45:00Z");
  EXPECT_EQ(rangeQuery(m.zoom_out), "?from=2027-01-03T10:00:00Z&to=2027-01-03T12:00:00Z");
  EXPECT_EQ(rangeQuery(m.back), "?from=2027-01-03T10:00:00Z&to=2027-01-03T11:00:00Z");
  EXPECT_FALSE(m.can_forward);
  EXPECT_EQ(rangeQuery(m.other_zone), "?range=1h&tz=utc");

  // Two hours before now there is room on both sides, so zooming out stays centred (08:30 to
  // 10:30) and a step forward is allowed. The links keep tz=utc, except the zone switch, which
  // drops it to return to the server's zone.
  TimeRange earlier{now - 3 * 3600, now - 2 * 3600, "", true};
  m = rangeMoves(earlier, now);
  EXPECT_TRUE(m.can_forward);
  EXPECT_EQ(rangeQuery(m.forward), "?from=2027-01-03T10:00:00Z&to=2027-01-03T11:00:00Z&tz=utc");
  EXPECT_EQ(rangeQuery(m.zoom_out), "?from=2027-01-03T08:30:00Z&to=2027-01-03T10:30:00Z&tz=utc");
  EXPECT_EQ(rangeQuery(m.other_zone), "?from=2027-01-03T09:00:00Z&to=2027-01-03T10:00:00Z");

  // Zooming in stops at a minute.
  TimeRange minute{now - 60, now, "", false};
  // Half of this range would be 30 s, which parseTimeRange refuses as shorter than a minute, so
  // the link would lead to an error.
  EXPECT_EQ(rangeMoves(minute, now).zoom_in.to - rangeMoves(minute, now).zoom_in.from, kMinRangeSeconds);
}

TEST(PagesEvents, TextFactsBecomeEvents) {
  EXPECT_EQ(intervalSeconds("3 days 04:05:06.5"), 3 * 86400 + 4 * 3600 + 5 * 60 + 6.5);
  EXPECT_EQ(intervalSeconds("1 day 00:00:01"), 86401);
  EXPECT_EQ(intervalSeconds("00:05:06"), 306);
  // Only a count of days and a clock time are understood; other interval spellings give no value
  // instead of a wrong one.
  EXPECT_EQ(intervalSeconds("5 minutes"), std::nullopt);
  std::string role = seriesKey("role", {}), uptime = seriesKey("uptime", {}), ssl = seriesKey("ssl", {});
  std::string version = seriesKey("version", {});
  // A change needs an earlier value of the same series. The REPLICA row from the day before is no
  // event itself, but it is what makes PRIMARY a failover. For uptime the implied start is
  // compared: at 180 s an uptime of 1 day 00:03:00 points to the same start as before, while one
  // minute at 360 s points to a new start at 300 s.
  std::vector<TextFactRow> facts = {
      {"pg_replica", role, "REPLICA", kDay - 86400},  // before the range: where its history starts
      {"pg_uptime", uptime, "1 day 00:00:00", kDay},
      {"agent", version, "313249", kDay},
      {"pg_uptime", uptime, "1 day 00:03:00", kDay + 180},  // same start
      {"pg_uptime", uptime, "00:01:00", kDay + 360},         // started at kDay + 300
      {"pg_replica", role, "PRIMARY", kDay + 540},
      {"security_audit", ssl, "on", kDay + 600},              // first seen: no change
      {"security_audit", ssl, "off", kDay + 720},
      {"agent", version, "313250", kDay + 900},
      {"kernel_version", seriesKey("release", {}), "6.1.0", kDay + 960},
      {"active_queries_now", seriesKey("duration", {{"pid", "7"}}), "5 s", kDay + 960},  // no event of its own
  };
  std::vector<std::string> got;
  for (const ServerEvent& e : eventsOf(facts, kDay, kDay + 3600)) {
    got.push_back(std::to_string(static_cast<long>(e.t - kDay)) + " " + e.kind + ": " + e.detail);
  }
  // The restart is dated by when the server came up, 300, and not by the row at 360 that revealed
  // it.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "300 PostgreSQL restart: pg_uptime uptime: up 00:01:00",
                     "540 failover: pg_replica role: REPLICA -> PRIMARY",
                     "720 setting change: security_audit ssl: on -> off",
                     "900 agent update: agent version: 313249 -> 313250",
                 }));
  // All the changes lie before this range, so the rows serve only as starting values.
  EXPECT_TRUE(eventsOf(facts, kDay + 1000, kDay + 3600).empty());
}

TEST(PagesEvents, CounterRisesOverARange) {
  std::string a = seriesKey("calls_total", {{"query", "SELECT 1"}}), b = seriesKey("calls_total", {{"query", "SELECT 2"}});
  std::vector<SamplePoint> points = {{100, a, 10}, {280, a, 15}, {460, a, 3}, {640, a, 7},  // reset after 15
                                     {100, b, 5},  {280, b, 5}};
  // A fall means the counter was reset, and the first value after it only sets a new base: 10 to
  // 15 adds 5, 15 to 3 adds nothing, 3 to 7 adds 4, which makes 9.
  auto rises = counterIncreases(points);
  EXPECT_EQ(rises.at({{"query", "SELECT 1"}}), 9);
  // A series that did not move must still be in the result with 0, since at() throws for a missing
  // key.
  EXPECT_EQ(rises.at({{"query", "SELECT 2"}}), 0);
}

}  // namespace
