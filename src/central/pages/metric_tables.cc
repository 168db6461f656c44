/*
 * Turns a server's newest decoded metrics into HTML tables for people to read. metricTables walks
 * the catalogue families and calls metricTable for each metric with a definition; that decodes
 * each stored line against the metric's fields and formats the numbers through valueText, under
 * headings from unitHeading. failedTable works from the same view but looks at failures instead of
 * values. The functions share no state, and ages are measured against the `now` the caller passes.
 */
#include "central/pages/metric_tables.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "protocol/failure_hints.h"

// Rounds to whole seconds first, then cuts down to whole units, so 119.6 becomes 120 and reads "2
// min", and 7199 reads "119 min". Each unit lasts until two of the next are reached, which keeps
// at least two digits of detail just before the change. A time after `now` gives a negative number
// of seconds.
std::string durationText(double seconds) {
  long s = std::lround(seconds);
  if (s < 120) return fmt::format("{} s", s);
  if (s < 7200) return fmt::format("{} min", s / 60);
  if (s < 172800) return fmt::format("{} h", s / 3600);
  return fmt::format("{} d", s / 86400);
}

Html factRows(const std::vector<std::pair<std::string, std::string>>& facts) {
  Html out;
  for (const auto& [k, v] : facts) {
    out += Html::fill("<tr><th>{{k}}</th><td>{{v}}</td></tr>", {{"k", Html::text(k)}, {"v", Html::text(v)}});
  }
  return out;
}

std::string valueText(double v, const std::string& unit) {
  // Drops trailing zeros of the fraction, then a bare point: 2.50 becomes "2.5" and 3.000 becomes
  // "3". The search for a point matters, as without it a whole number such as "2400" would lose
  // its own zeros.
  auto trimmed = [](double x, int decimals) {
    std::string t = fmt::format("{:.{}f}", x, decimals);
    if (t.find('.') != std::string::npos) {
      while (t.back() == '0') t.pop_back();
      if (t.back() == '.') t.pop_back();
    }
    return t;
  };
  if (unit == "bytes") {
    static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    int i = 0;
    double x = v;
    // The absolute value lets negative sizes scale too, and the bound on `i` stops at the last
    // unit, so larger sizes stay in PiB. 1536 takes one step and reads "1.5 KiB"; a size below
    // 1024 is shown without decimals.
    while (std::fabs(x) >= 1024 && i < 5) {
      x /= 1024;
      ++i;
    }
    return trimmed(x, i == 0 ? 0 : 1) + " " + kUnits[i];
  }
  // A ratio is stored as a fraction: 0.1234 reads "12.3 %". The scaled units here have to agree
  // with the ones unitHeading names.
  if (unit == "ratio") return trimmed(v * 100, 1) + " %";
  if (unit == "seconds") return trimmed(v, 3) + " s";
  if (unit == "per second") return trimmed(v, 2) + " /s";
  if (unit == "bits per second") return trimmed(v / 1e6, 2) + " Mbit/s";
  if (unit == "degrees Celsius") return trimmed(v, 1) + " °C";
  if (unit == "hertz") return trimmed(v / 1e6, 0) + " MHz";
  return trimmed(v, 3);
}

std::string unitHeading(const FieldDef& f) {
  // Units that valueText rescales are named by their displayed form; others, such as "seconds",
  // head the column under their catalogue name.
  if (f.unit == "bytes" || f.unit == "count" || f.unit.empty()) return "";
  if (f.unit == "ratio") return "%";
  if (f.unit == "bits per second") return "Mbit/s";
  if (f.unit == "hertz") return "MHz";
  if (f.unit == "degrees Celsius") return "°C";
  return f.unit;
}

// `m.def` must not be null here; metricTables checks it before calling.
Html metricTable(const LatestMetric& m, double now) {
  const std::vector<FieldDef>& fields = fieldsOf(*m.def);
  std::string name(m.def->name);
  Html head, rows;
  for (const FieldDef& f : fields) {
    // Literals and the rest of a line get no column. The loop over the cells below skips the same
    // kinds, or headings and cells would drift apart.
    if (f.kind == FieldKind::kLiteral || f.kind == FieldKind::kRest) continue;
    std::string title = f.name.empty() ? "value" : f.name;
    for (char& c : title) c = c == '_' ? ' ' : c;
    std::string unit = unitHeading(f);
    // Marks a running total as such: a counter in bytes gets "(total)", one in seconds "(seconds,
    // total)".
    if (f.kind == FieldKind::kCounter) unit = unit.empty() ? "total" : unit + ", total";
    head += Html::fill("<th scope=\"col\">{{t}}{{u}}</th>",
                       {{"t", Html::text(title)}, {"u", Html::text(unit.empty() ? "" : " (" + unit + ")")}});
  }
  size_t shown = 0;
  for (const std::string& line : m.lines) {
    // Counts before the limit is tested, so a list that is too long leaves `shown` one above the
    // limit; the summary below brings it back down.
    if (++shown > kMaxLinesPerMetric) break;
    auto d = decodeLine(fields, line);
    Html cells;
    // A line that does not fit the catalogue's fields is shown raw across the table instead of
    // being dropped.
    if (!d) {
      rows += Html::fill("<tr><td class=\"odd\" colspan=\"{{n}}\">{{l}}</td></tr>",
                         {{"n", Html::text(std::to_string(std::max<size_t>(1, fields.size())))}, {"l", Html::text(line)}});
      continue;
    }
    // decodeLine gives labels, numbers and texts as separate lists, so each kind has its own
    // index, moved on in field order to put every value back under its heading.
    size_t label = 0, number = 0, text = 0;
    for (const FieldDef& f : fields) {
      if (f.kind == FieldKind::kLiteral || f.kind == FieldKind::kRest) continue;
      std::string field = f.name.empty() ? "value" : f.name;
      if (f.kind == FieldKind::kLabel) {
        cells += Html::fill("<th scope=\"row\">{{v}}</th>", {{"v", Html::text(d->labels[label++].second)}});
      } else if (f.kind == FieldKind::kText) {
        cells += Html::fill("<td class=\"text\" data-metric=\"{{m}}\" data-field=\"{{f}}\">{{v}}</td>",
                            {{"m", Html::text(name)}, {"f", Html::text(field)}, {"v", Html::text(d->texts[text++].second)}});
      } else {
        // The cell shows the rounded text, while `data-value` keeps the number unrounded.
        double v = d->numbers[number++].second;
        cells += Html::fill("<td class=\"num\" data-metric=\"{{m}}\" data-field=\"{{f}}\" data-value=\"{{r}}\">{{v}}</td>",
                            {{"m", Html::text(name)}, {"f", Html::text(field)},
                             {"r", Html::text(fmt::format("{}", v))}, {"v", Html::text(valueText(v, f.unit))}});
      }
    }
    rows += Html::fill("<tr>{{c}}</tr>", {{"c", cells}});
  }
  std::string when = m.has_value ? fmt::format("{} ago, {} run", durationText(now - m.collected_unix), m.frequency)
                                  : "no value yet";
  Html failure;
  if (m.failed_unix) {
    failure = Html::fill("<p class=\"bad\">Failed {{a}} ago ({{f}} run): {{h}}</p>",
                         {{"a", Html::text(durationText(now - *m.failed_unix))}, {"f", Html::text(m.failed_frequency)},
                          {"h", Html::text(failureHint(name))}});
  }
  // With no lines there is no table, and the section still shows the heading and any failure.
  Html table = rows.empty() ? Html()
                            : Html::fill("<div class=\"scroll\" tabindex=\"0\"><table class=\"metric\"><thead><tr>{{h}}</tr></thead>"
                                         "<tbody>{{r}}</tbody></table></div>",
                                         {{"h", head}, {"r", rows}});
  // A long list (process ids, tables, queries) is folded so the page stays short.
  if (shown > kUnfoldedLines) {
    table = Html::fill("<details class=\"lines\"><summary>{{n}} lines</summary>{{t}}</details>",
                       {{"n", Html::text(std::to_string(std::min(shown, kMaxLinesPerMetric)))}, {"t", table}});
  }
  return Html::fill("<section class=\"metric\" id=\"m-{{n}}\"><h4>{{n}} <small>{{help}}; {{w}}</small></h4>{{f}}{{t}}</section>",
                    {{"n", Html::text(name)}, {"help", Html::text(m.def->help)}, {"w", Html::text(when)},
                     {"f", failure}, {"t", table}});
}

// Families come in catalogue order and metrics in the view's order within them. A metric without a
// definition belongs to no family and is left out, and a family with no metrics gets no heading.
Html metricTables(const LatestView& v, double now) {
  Html out;
  for (std::string_view family : catalogueFamilies()) {
    Html metrics;
    for (const LatestMetric& m : v.metrics) {
      if (m.def && m.def->family == family) metrics += metricTable(m, now);
    }
    if (metrics.empty()) continue;
    out += Html::fill("<h3>{{f}}</h3>{{m}}", {{"f", Html::text(family)}, {"m", metrics}});
  }
  return out;
}

// Uses the metric's key rather than its definition, so a failed metric that has no definition is
// listed here as well.
Html failedTable(const LatestView& v, double now) {
  Html rows;
  for (const LatestMetric& m : v.metrics) {
    if (!m.failed_unix) continue;
    std::string last = m.has_value ? fmt::format("{} ago", durationText(now - m.collected_unix)) : "never";
    rows += Html::fill("<tr><td>{{n}}</td><td>{{a}} ago ({{f}})</td><td>{{l}}</td><td>{{h}}</td></tr>",
                       {{"n", Html::text(m.key)}, {"a", Html::text(durationText(now - *m.failed_unix))},
                        {"f", Html::text(m.failed_frequency)}, {"l", Html::text(last)},
                        {"h", Html::text(failureHint(m.key))}});
  }
  if (rows.empty()) return Html::markup("<p>None.</p>");
  return Html::fill("<table id=\"failed\"><thead><tr><th>Metric</th><th>Failed</th><th>Last good value</th>"
                    "<th>Hint</th></tr></thead><tbody>{{r}}</tbody></table>",
                    {{"r", rows}});
}
