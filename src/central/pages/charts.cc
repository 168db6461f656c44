/*
 * Turns a chart's buckets and events into one SVG figure and does the arithmetic of its axes.
 * drawChart fixes the value axis first, through valueTicks, because the first and last tick set
 * the bounds from which y positions are computed; time ticks, series, markers and hover titles
 * follow. Value texts go through scaleFor and trimmed, printed times through civil, which applies
 * the zone's offset. No state is kept between calls.
 */
#include "central/pages/charts.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

namespace {

// The drawing's frame: the plot's columns start at kLeft, the value labels
// sit left of it and the time labels under it.
constexpr double kLeft = 64, kTop = 10, kPlotHeight = 160, kWidth = kLeft + kChartColumns + 16, kHeight = 196;
constexpr size_t kMaxTimeTicks = 8;

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The offset is added first and gmtime_r then splits the sum as if it were UTC, so the process's
// own time zone plays no part. The floor takes a fraction before 1970 to the earlier second, where
// a bare cast would round towards zero.
std::tm civil(double t, const ClockZone& zone) {
  std::time_t s = static_cast<std::time_t>(std::floor(t)) + zone.offsetAt(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  return tm;
}

// A number with at most `decimals` decimals, trailing zeros dropped.
std::string trimmed(double x, int decimals) {
  if (std::fabs(x) < 0.5 * std::pow(10.0, -decimals)) x = 0;  // no "-0"
  std::string t = fmt::format("{:.{}f}", x, std::max(0, decimals));
  // Zeros are dropped only behind a point: "100" printed with 0 decimals must keep its own.
  if (t.find('.') != std::string::npos) {
    while (t.back() == '0') t.pop_back();
    if (t.back() == '.') t.pop_back();
  }
  return t;
}

// How a unit's values are shown: multiplied by `factor`, followed by `suffix`.
struct Scale {
  double factor = 1;
  std::string suffix;
};

// The scale that suits values up to `magnitude` in `unit`.
Scale scaleFor(std::string unit, double magnitude) {
  std::string per;
  // A rate is scaled like its base unit: "bytes per second" loses its last 11 characters and may
  // end as " KiB/s". Bits per second stay whole, having their own case below.
  if (unit.ends_with(" per second") && unit != "bits per second") {
    unit = unit.substr(0, unit.size() - 11);
    per = "/s";
  }
  magnitude = std::fabs(magnitude);
  if (unit == "bytes") {
    static constexpr const char* kUnits[] = {" B", " KiB", " MiB", " GiB", " TiB", " PiB"};
    int i = 0;
    double f = 1;
    // 1536 bytes take one turn: f is 1/1024, the value 1.5 and the suffix " KiB". The bound on i
    // keeps huge values in PiB instead of running past the table.
    while (magnitude * f >= 1024 && i < 5) {
      f /= 1024;
      ++i;
    }
    return {f, kUnits[i] + per};
  }
  if (unit == "ratio") return {100, " %" + per};
  if (unit == "seconds") return magnitude > 0 && magnitude < 1 ? Scale{1000, " ms" + per} : Scale{1, " s" + per};
  if (unit == "bits per second") return {1e-6, " Mbit/s"};
  if (unit == "hertz") return {1e-6, " MHz"};
  if (unit == "degrees Celsius") return {1, " °C"};
  // Other units are shortened but not named: 25000 gives 25 k, 9999 stays in full.
  if (magnitude >= 1e6) return {1e-6, " M" + per};
  if (magnitude >= 1e4) return {1e-3, " k" + per};
  return {1, per.empty() ? "" : " " + per};
}

// 1, 2 or 5 times a power of ten, at least `raw`.
double niceStep(double raw) {
  // Written as a negation so that NaN ends here too, along with zero and negatives.
  if (!(raw > 0)) return 1;
  double mag = std::pow(10.0, std::floor(std::log10(raw)));
  // For raw 30 the power is 10 and the tries are 10, 20 and 50, so 50 is taken; 70 needs the last
  // factor and gives 100. The tolerance keeps a value that rounding left a hair above 0.2 at 0.2.
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * mag >= raw * (1 - 1e-9)) return m * mag;
  }
  return 10 * mag;
}

// Decimals that tell ticks of this step apart: 0.05 gives 1.3, rounded up to 2. The small
// subtraction absorbs rounding in the logarithm of exact powers such as 0.01.
int decimalsFor(double step) { return step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9)); }

}  // namespace

// An hour gives 3600 / 640 = 5.6, rounded up to 6 seconds and so 600 buckets. An empty or reversed
// range gives 1, which is still fit to divide by.
double chartStep(double from, double to) { return std::max(1.0, std::ceil((to - from) / kChartColumns)); }

// Times outside the table take the offset of its first or last hour. The clamp works on the
// double, before the cast, because converting a negative number to size_t is undefined.
int ClockZone::offsetAt(double t) const {
  if (offsets.empty()) return 0;
  double i = std::floor((t - first_hour) / 3600);
  return offsets[static_cast<size_t>(std::clamp(i, 0.0, static_cast<double>(offsets.size() - 1)))];
}

std::string clockText(double t, const ClockZone& zone) {
  std::tm tm = civil(t, zone);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} {}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, zone.name);
}

// Walks multiples of the step in local seconds and turns each back to Unix time, so ticks fall on
// the zone's own midnights and full hours. With an offset of 3600, a range from 0 and a step of
// 21600, the first tick is local 21600, that is t = 18000, labelled 06:00.
std::vector<TimeTick> timeTicks(double from, double to, const ClockZone& zone) {
  static constexpr double kSteps[] = {60,    120,   300,   600,   900,    1800,   3600,   7200,
                                      10800, 21600, 43200, 86400, 172800, 604800, 1209600, 2592000};
  double span = std::max(1.0, to - from);
  double step = kSteps[std::size(kSteps) - 1];
  for (double s : kSteps) {
    if (span / s <= kMaxTimeTicks) {
      step = s;
      break;
    }
  }
  std::vector<TimeTick> out;
  double off0 = zone.offsetAt(from);
  for (double local = std::ceil((from + off0) / step) * step; out.size() <= kMaxTimeTicks; local += step) {
    // Round in the zone's own time: the offset where the tick falls.
    double t = local - zone.offsetAt(local - off0);
    if (t > to) break;
    // An offset larger than the one at the start moves a tick back, possibly to before the range.
    if (t < from) continue;
    std::tm tm = civil(t, zone);
    // In a range of a day or more, midnight shows its date instead of 00:00.
    bool day = step >= 86400 || (span >= 86400 && tm.tm_hour == 0 && tm.tm_min == 0);
    std::string label = day ? fmt::format("{} {:02}", kMonths[tm.tm_mon], tm.tm_mday)
                            : fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min);
    out.push_back({t, label});
  }
  return out;
}

std::vector<ValueTick> valueTicks(double lo, double hi, const std::string& unit) {
  Scale sc = scaleFor(unit, std::max(std::fabs(lo), std::fabs(hi)));
  double a = lo * sc.factor, b = hi * sc.factor;
  // A flat range, such as a series of zeros, still gets an axis one shown unit high.
  if (b <= a) b = a + 1;
  double step = niceStep((b - a) / 5);
  int decimals = decimalsFor(step);
  std::vector<ValueTick> out;
  for (double v = std::floor(a / step + 1e-9) * step; out.size() < 12; v += step) {
    out.push_back({v / sc.factor, trimmed(v, decimals) + sc.suffix});
    if (v >= b - step * 1e-9) break;
  }
  return out;
}

std::string chartValueText(double v, const std::string& unit) {
  Scale sc = scaleFor(unit, v);
  double x = v * sc.factor;
  // About three digits in all: 123.4 gives 123, 12.34 gives 12.3 and 1.234 gives 1.23.
  int decimals = std::fabs(x) >= 100 ? 0 : std::fabs(x) >= 10 ? 1 : 2;
  return trimmed(x, decimals) + sc.suffix;
}

Html drawChart(const Chart& c, const ClockZone& zone) {
  double span = std::max(1.0, c.to - c.from);
  double step = c.step > 0 ? c.step : chartStep(c.from, c.to);
  double lo = 0, hi = 0;
  for (const Bucket& b : c.buckets) {
    lo = std::min(lo, b.min);
    hi = std::max(hi, b.max);
  }
  std::vector<ValueTick> vticks = valueTicks(lo, hi, c.unit);
  // valueTicks returns at least one tick, so front and back exist. hi is kept above lo because y
  // divides by their difference.
  lo = vticks.front().v;
  hi = std::max(vticks.back().v, lo + 1e-12);
  auto x = [&](double t) { return kLeft + std::clamp((t - c.from) / span, 0.0, 1.0) * kChartColumns; };
  auto y = [&](double v) { return kTop + kPlotHeight - (v - lo) / (hi - lo) * kPlotHeight; };
  double bottom = kTop + kPlotHeight;

  Html axes;
  for (const ValueTick& t : vticks) {
    axes += Html::fill("<line class=\"grid\" x1=\"{{x1}}\" y1=\"{{y}}\" x2=\"{{x2}}\" y2=\"{{y}}\"/>"
                       "<text class=\"tick-y\" x=\"{{lx}}\" y=\"{{ly}}\" text-anchor=\"end\">{{l}}</text>",
                       {{"x1", svgNumber(kLeft)}, {"x2", svgNumber(kLeft + kChartColumns)}, {"y", svgNumber(y(t.v))},
                        {"lx", svgNumber(kLeft - 4)}, {"ly", svgNumber(y(t.v) + 3.5)}, {"l", Html::text(t.label)}});
  }
  for (const TimeTick& t : timeTicks(c.from, c.to, zone)) {
    axes += Html::fill("<line class=\"tick\" x1=\"{{x}}\" y1=\"{{y1}}\" x2=\"{{x}}\" y2=\"{{y2}}\"/>"
                       "<text class=\"tick-x\" x=\"{{x}}\" y=\"{{ly}}\" text-anchor=\"middle\">{{l}}</text>",
                       {{"x", svgNumber(x(t.t))}, {"y1", svgNumber(bottom)}, {"y2", svgNumber(bottom + 4)},
                        {"ly", svgNumber(bottom + 16)}, {"l", Html::text(t.label)}});
  }

  // Runs of buckets with no gap between them: a gap is a step between
  // buckets three times the usual one (and over two buckets wide).
  std::vector<double> diffs;
  for (size_t i = 1; i < c.buckets.size(); ++i) diffs.push_back(c.buckets[i].t - c.buckets[i - 1].t);
  double usual = step;
  if (!diffs.empty()) {
    // The median, which a few long holes do not shift. With a step of 6 s and samples every 60 s
    // the gap limit is max(12, 180) = 180: one missed sample is bridged, a hole of 240 s breaks
    // the line.
    std::nth_element(diffs.begin(), diffs.begin() + diffs.size() / 2, diffs.end());
    usual = diffs[diffs.size() / 2];
  }
  double gap = std::max(2 * step, 3 * usual);
  Html series, hover;
  // The last bucket may reach past the range, so its middle is held at the range's end.
  auto center = [&](const Bucket& b) { return x(std::min(b.t + step / 2, c.to)); };
  for (size_t start = 0; start < c.buckets.size();) {
    size_t end = start + 1;
    while (end < c.buckets.size() && c.buckets[end].t - c.buckets[end - 1].t <= gap) ++end;
    bool banded = false;
    Html upper, lower, mean;
    for (size_t i = start; i < end; ++i) {
      const Bucket& b = c.buckets[i];
      banded |= b.count > 1 && b.max > b.min;
      upper += Html::fill("{{x}},{{y}} ", {{"x", svgNumber(center(b))}, {"y", svgNumber(y(b.max))}});
      mean += Html::fill("{{x}},{{y}} ", {{"x", svgNumber(center(b))}, {"y", svgNumber(y(b.mean))}});
    }
    // Backwards, so that the upper edge followed by the lower one goes round the band as one
    // outline.
    for (size_t i = end; i-- > start;) {
      const Bucket& b = c.buckets[i];
      lower += Html::fill("{{x}},{{y}} ", {{"x", svgNumber(center(b))}, {"y", svgNumber(y(b.min))}});
    }
    if (banded) series += Html::fill("<polygon class=\"band\" points=\"{{u}}{{l}}\"/>", {{"u", upper}, {"l", lower}});
    if (end - start == 1) {
      // One bucket alone is no line: a dot.
      const Bucket& b = c.buckets[start];
      series += Html::fill("<circle class=\"point\" cx=\"{{x}}\" cy=\"{{y}}\" r=\"2\"/>",
                           {{"x", svgNumber(center(b))}, {"y", svgNumber(y(b.mean))}});
    } else {
      series += Html::fill("<polyline class=\"mean\" points=\"{{p}}\"/>", {{"p", mean}});
    }
    start = end;
  }
  double column = std::max(1.0, step / span * kChartColumns);
  for (const Bucket& b : c.buckets) {
    std::string value = b.count > 1 ? fmt::format("mean {} (min {}, max {}, {} samples)",
                                                  chartValueText(b.mean, c.unit), chartValueText(b.min, c.unit),
                                                  chartValueText(b.max, c.unit), b.count)
                                    : chartValueText(b.mean, c.unit);
    hover += Html::fill("<rect class=\"bucket\" x=\"{{x}}\" y=\"{{y}}\" width=\"{{w}}\" height=\"{{h}}\">"
                        "<title>{{t}}</title></rect>",
                        {{"x", svgNumber(x(b.t))}, {"y", svgNumber(kTop)}, {"w", svgNumber(column)},
                         {"h", svgNumber(kPlotHeight)}, {"t", Html::text(clockText(b.t, zone) + ": " + value)}});
  }
  Html events;
  for (const ChartEvent& e : c.events) {
    // x clamps to the plot, so an event outside the range would be drawn at its edge, at a wrong
    // time.
    if (e.t < c.from || e.t > c.to) continue;
    events += Html::fill("<g class=\"event\"><title>{{t}}</title><line x1=\"{{x}}\" y1=\"{{y1}}\" x2=\"{{x}}\" "
                         "y2=\"{{y2}}\"/><path d=\"M{{xl}},{{y1}}L{{xr}},{{y1}}L{{x}},{{yt}}Z\"/></g>",
                         {{"t", Html::text(clockText(e.t, zone) + ": " + e.text)}, {"x", svgNumber(x(e.t))},
                          {"xl", svgNumber(x(e.t) - 4)}, {"xr", svgNumber(x(e.t) + 4)}, {"y1", svgNumber(kTop)},
                          {"yt", svgNumber(kTop + 6)}, {"y2", svgNumber(bottom)}});
  }
  std::string last = c.buckets.empty() ? "no data in this range"
                                       : "last " + chartValueText(c.buckets.back().mean, c.unit);
  return Html::fill(
      "<figure class=\"plot\" id=\"plot-{{id}}\"><figcaption>{{title}} <small>{{last}}</small></figcaption>"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart\" width=\"{{w}}\" height=\"{{h}}\" "
      "viewBox=\"0 0 {{w}} {{h}}\" role=\"img\" aria-label=\"{{title}}\">"
      "<rect class=\"frame\" x=\"{{l}}\" y=\"{{top}}\" width=\"{{pw}}\" height=\"{{ph}}\"/>{{axes}}{{series}}"
      "{{events}}{{hover}}</svg></figure>",
      {{"id", Html::text(c.id)}, {"title", Html::text(c.title)}, {"last", Html::text(last)},
       {"w", svgNumber(kWidth)}, {"h", svgNumber(kHeight)}, {"l", svgNumber(kLeft)}, {"top", svgNumber(kTop)},
       {"pw", svgNumber(kChartColumns)}, {"ph", svgNumber(kPlotHeight)}, {"axes", axes}, {"series", series},
       {"events", events}, {"hover", hover}});
}
