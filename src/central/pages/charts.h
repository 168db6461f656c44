#pragma once
// Charts drawn on the server as SVG, readable with no script: a time axis
// with ticks fit for the range, a value axis in the series' unit, a gap
// where samples are missing, at most one bucket per pixel column (a min-max
// band and the mean line once buckets hold several samples), a hover title
// per bucket, and markers for events.

#include <string>
#include <vector>

#include "central/history/samples.h"
#include "central/http/html.h"

// The plot's pixel columns: a range is cut into at most this many buckets.
inline constexpr int kChartColumns = 640;

// Seconds per bucket for a range: whole seconds, at most kChartColumns buckets.
double chartStep(double from, double to);

// How the times of one server are printed: UTC, or its zone's offsets
// hour by hour (from the database, which knows the zone rules).
struct ClockZone {
  std::string name = "UTC";
  double first_hour = 0;      // Unix seconds of offsets[0]
  std::vector<int> offsets;   // seconds east of UTC, one per hour
  int offsetAt(double t) const;
};

// "2027-01-03 22:15:00 UTC" in the zone ("... Europe/Berlin").
std::string clockText(double t, const ClockZone& zone);

struct TimeTick {
  double t = 0;
  std::string label;
};
// Ticks at round times of the zone: minutes or hours ("22:15"), days
// ("Jan 03") where the range is longer; eight at most.
std::vector<TimeTick> timeTicks(double from, double to, const ClockZone& zone);

struct ValueTick {
  double v = 0;
  std::string label;
};
// Ticks at round values of the unit as people read it (bytes in KiB, MiB
// or GiB, ratios in percent, seconds or milliseconds), from lo to past hi.
std::vector<ValueTick> valueTicks(double lo, double hi, const std::string& unit);

// A value with its unit, as the axis and the titles write it.
std::string chartValueText(double v, const std::string& unit);

struct ChartEvent {
  double t = 0;
  std::string text;  // what happened
};

struct Chart {
  std::string id, title;
  std::string unit;  // as the catalogue names it, "... per second" for a rate
  double from = 0, to = 0, step = 0;
  std::vector<Bucket> buckets;  // oldest first
  std::vector<ChartEvent> events;
};

// The figure: caption, axes, series and markers.
Html drawChart(const Chart& c, const ClockZone& zone);
