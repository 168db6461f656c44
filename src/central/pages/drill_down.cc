/*
 * Builds the detail pages of one server, each about one concern, and reads the range and row order
 * that their addresses carry. drillDownBody checks that the server is the tenant's, reads the
 * address, loads the undecoded samples and the newest values once, and hands them to databasesPage
 * or familyPage. Those two turn metrics into charts, tables of counter rises and tables of newest
 * values, guided by the catalogue's field kinds and labels rather than by code per metric. Store
 * errors travel up as unexpected results, while a bad query becomes a page with status 400.
 */
#include "central/pages/drill_down.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "central/history/events.h"
#include "protocol/wire.h"
#include "central/history/latest.h"
#include "central/history/samples.h"
#include "central/pages/charts.h"
#include "central/pages/metric_tables.h"
#include "central/pages/range_nav.h"
#include "central/pages/server_page.h"
#include "protocol/metric_catalogue.h"

namespace {

// One page. The views point at string literals in drillDowns, so copies of them stay valid for the
// whole run.
struct DrillDown {
  std::string_view slug, title;
  std::vector<std::string_view> families;  // none: the page of databases
  std::string_view name_has;               // "": every metric of the families
};

// The single list of pages: links are drawn in this order, and a slug is the last part of a page's
// address. Two entries share a family and are told apart by a piece of the metric's name, so a
// metric of that family with neither "backup" nor "bouncer" in its name is on neither page.
const std::vector<DrillDown>& drillDowns() {
  static const std::vector<DrillDown> kPages = {
      {"databases", "Databases", {}, ""},
      {"statements", "Statements", {"Queries and statements"}, ""},
      {"locks", "Locks and blocking", {"Locks and waits"}, ""},
      {"replication", "Replication", {"Replication", "Patroni"}, ""},
      {"backups", "Backups", {"Backup and pooler"}, "backup"},
      {"pooler", "Pooler", {"Backup and pooler"}, "bouncer"},
  };
  return kPages;
}

// Rows a table of counter rises shows, the largest first.
constexpr size_t kTopRows = 50;
// Charts a drill-down page draws at most.
constexpr size_t kMaxCharts = 16;

// False for the databases page, which names no families: databasesPage picks its metrics by their
// labels instead.
bool shows(const DrillDown& d, const MetricDef& m) {
  if (d.families.empty()) return false;
  return std::find(d.families.begin(), d.families.end(), m.family) != d.families.end() &&
         (d.name_has.empty() || m.name.find(d.name_has) != std::string_view::npos);
}

// In the order of the metric's fields, which is also the order of the label columns in risesTable.
// databasesPage compares the whole list, so order and count matter there.
std::vector<std::string> labelNames(const MetricDef& m) {
  std::vector<std::string> out;
  for (const FieldDef& f : fieldsOf(m)) {
    if (f.kind == FieldKind::kLabel) out.push_back(f.name);
  }
  return out;
}

// "calls_total" reads "calls", "blocked_pid" would read "blocked pid", and a field with no name
// reads "value".
std::string fieldTitle(const FieldDef& f) {
  std::string t = f.name.empty() ? "value" : f.name;
  if (t.ends_with("_total")) t.resize(t.size() - 6);
  for (char& c : t) c = c == '_' ? ' ' : c;
  return t;
}

// How much each counter field of a metric rose over the range, per label set.
using Rises = std::map<std::string, std::map<std::map<std::string, std::string>, double>>;
// One read brings the points of all counters mixed together; they are sorted by field and
// counterIncreases then works on each field's share. The result has an entry for each counter of
// the metric, even one with no points in the range.
Step<Rises> risesOf(TenantStore& store, const std::string& sid, const MetricDef& m, const TimeRange& r,
                    const DecodedHour& recent) {
  // Every counter at once: the metric's rows are read once, not once a
  // field, and only the counters' series of them.
  std::vector<std::string> counters;
  for (const FieldDef& f : fieldsOf(m)) {
    if (f.kind == FieldKind::kCounter) counters.push_back(f.name);
  }
  if (counters.empty()) return Rises{};
  auto points = store.seriesPointsOf(sid, std::string(m.name), counters, r.from, r.to, recent);
  if (!points) return std::unexpected(points.error());
  std::map<std::string, KeyPoints> by_field;
  // Nodes are moved from map to map, so the points are not copied. The field's name is the part of
  // the key before the \x1f separator, and the key itself stays whole for counterIncreases. The
  // name is copied out before the node is given away.
  while (!points->empty()) {
    auto node = points->extract(points->begin());
    std::string field = node.key().substr(0, node.key().find('\x1f'));
    by_field[field].insert(std::move(node));
  }
  Rises out;
  for (const FieldDef& f : fieldsOf(m)) {
    if (f.kind == FieldKind::kCounter) out[f.name] = counterIncreases(std::move(by_field[f.name]));
  }
  return out;
}

// How each order is named in the address and said in a table's heading.
struct OrderName {
  // value is what stands in the address and in the heading's id; said is the wording in the
  // table's title.
  StatementOrder order;
  std::string_view value, said;
};
// The first entry doubles as the fallback of orderName. A new order also needs a case in the
// switch of risesTable and a place in the error text of parseStatementOrder, which lists the
// values by hand.
constexpr OrderName kOrders[] = {
    {StatementOrder::kTotal, "total", "total time"},
    {StatementOrder::kCalls, "calls", "calls"},
    {StatementOrder::kMean, "mean", "mean time per call"},
};
const OrderName& orderName(StatementOrder o) {
  for (const OrderName& n : kOrders) {
    if (n.order == o) return n;
  }
  return kOrders[0];
}

// Where a table's heading links to order it otherwise: the page, its range
// and the order chosen.
struct SortLinks {
  // Must not hold an order already: risesTable appends the one that each heading stands for.
  std::string page;  // path and range query
  StatementOrder order = StatementOrder::kTotal;
};

// A metric's counters over the range: a row per label set, the one that
// rose most in time (else in its first counter) first; where the metric
// counts calls and their time, the mean per call too, and the heads of
// those three columns order the rows by calls or by mean time instead.
Html risesTable(const MetricDef& m, const Rises& rises, const SortLinks& sort) {
  const std::vector<FieldDef>& fields = fieldsOf(m);
  std::vector<const FieldDef*> counters;
  // These point into the list that fieldsOf refers to, and are compared by address further down to
  // find the two special columns.
  const FieldDef *calls = nullptr, *time = nullptr;
  for (const FieldDef& f : fields) {
    if (f.kind != FieldKind::kCounter) continue;
    counters.push_back(&f);
    if (f.name == "calls_total") calls = &f;
    // The first counter in seconds is taken as the time that goes with the calls; later ones in
    // seconds are ordinary columns.
    if (!time && f.unit == "seconds") time = &f;
  }
  if (counters.empty()) return {};
  const bool sortable = calls && time;
  // An order asked for in the address is ignored by a table that lacks calls or time, since it
  // could not compute it.
  const StatementOrder order = sortable ? sort.order : StatementOrder::kTotal;
  // The union over all counters: a label set known to just one of them still gets a row, with 0 in
  // the other columns.
  std::set<std::map<std::string, std::string>> keys;
  for (const auto& [field, by] : rises) {
    for (const auto& [labels, v] : by) keys.insert(labels);
  }
  auto rise = [&](const FieldDef* f, const std::map<std::string, std::string>& k) {
    auto it = rises.find(f->name);
    if (it == rises.end()) return 0.0;
    auto jt = it->second.find(k);
    return jt == it->second.end() ? 0.0 : jt->second;
  };
  // A statement not called in the range has no mean: it goes last.
  auto figure = [&](const std::map<std::string, std::string>& k) {
    switch (order) {
      case StatementOrder::kCalls: return rise(calls, k);
      case StatementOrder::kMean: {
        double n = rise(calls, k);
        // 12 seconds over 4 calls give 3. The -1 puts a statement without calls below one whose
        // mean is a true 0, and avoids dividing by zero.
        return n > 0 ? rise(time, k) / n : -1.0;
      }
      case StatementOrder::kTotal: break;
    }
    // The total order: by time where the metric has it, else by its first counter, which exists
    // because a metric without counters returned above.
    return rise(time ? time : counters.front(), k);
  };
  std::vector<std::map<std::string, std::string>> rows(keys.begin(), keys.end());
  // Stable, so rows with equal figures keep the label order of the set and do not jump between
  // page loads.
  std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) { return figure(a) > figure(b); });
  // Cut only after sorting: the chosen order decides which rows are shown, not just how they are
  // arranged.
  if (rows.size() > kTopRows) rows.resize(kTopRows);
  std::string name(m.name);
  Html head;
  std::vector<std::string> labels = labelNames(m);
  for (const std::string& l : labels) head += Html::fill("<th scope=\"col\">{{l}}</th>", {{"l", Html::text(l)}});
  // A column that orders the rows links to that order; the chosen one is
  // marked as the order the rows are in.
  auto sortHead = [&](StatementOrder o, const std::string& text) {
    // The total order adds nothing to the address, as statementOrderQuery returns no parameter for
    // it.
    const OrderName& n = orderName(o);
    std::string href = sort.page + keptQueryText(statementOrderQuery(o));
    return Html::fill("<th scope=\"col\"{{aria}}><a id=\"{{m}}-by-{{v}}\" href=\"{{href}}\">{{t}}</a></th>",
                      {{"aria", o == order ? Html::markup(" aria-sort=\"descending\"") : Html()},
                       {"m", Html::text(name)}, {"v", Html::text(n.value)}, {"href", Html::text(href)},
                       {"t", Html::text(text)}});
  };
  for (const FieldDef* f : counters) {
    std::string unit = unitHeading(*f);
    std::string text = fieldTitle(*f) + (unit.empty() ? "" : " (" + unit + ")") + ", rise";
    if (sortable && (f == calls || f == time)) {
      // The time column's heading leads to the total order, since that order ranks by the same
      // counter.
      head += sortHead(f == calls ? StatementOrder::kCalls : StatementOrder::kTotal, text);
    } else {
      head += Html::fill("<th scope=\"col\">{{t}}</th>", {{"t", Html::text(text)}});
    }
  }
  if (sortable) head += sortHead(StatementOrder::kMean, "mean per call");
  Html body;
  for (const auto& k : rows) {
    Html cells;
    for (const std::string& l : labels) {
      auto it = k.find(l);
      cells += Html::fill("<td class=\"text\">{{v}}</td>", {{"v", Html::text(it == k.end() ? "" : it->second)}});
    }
    for (const FieldDef* f : counters) {
      double v = rise(f, k);
      // data-rise carries the unrounded number beside the text formatted for reading.
      cells += Html::fill("<td class=\"num\" data-metric=\"{{m}}\" data-field=\"{{f}}\" data-rise=\"{{r}}\">{{v}}</td>",
                          {{"m", Html::text(name)}, {"f", Html::text(f->name)}, {"r", Html::text(fmt::format("{}", v))},
                           {"v", Html::text(valueText(v, f->unit))}});
    }
    if (sortable) {
      double n = rise(calls, k);
      cells += Html::fill("<td class=\"num\">{{v}}</td>",
                          {{"v", Html::text(n > 0 ? valueText(rise(time, k) / n, "seconds") : "-")}});
    }
    body += Html::fill("<tr>{{c}}</tr>", {{"c", cells}});
  }
  // One cell wide enough for whatever number of columns the metric has.
  if (body.empty()) body = Html::markup("<tr><td colspan=\"99\">No rise in this range.</td></tr>");
  std::string top = std::to_string(kTopRows);
  if (sortable) top += " by " + std::string(orderName(order).said);
  return Html::fill("<section class=\"rises\" id=\"rises-{{n}}\"><h4>{{n}} <small>{{help}}: over the range, "
                    "top {{top}}</small></h4><div class=\"scroll\" tabindex=\"0\"><table class=\"metric\"><thead><tr>{{h}}</tr>"
                    "</thead><tbody>{{b}}</tbody></table></div></section>",
                    {{"n", Html::text(name)}, {"help", Html::text(m.help)},
                     {"top", Html::text(top)}, {"h", head}, {"b", body}});
}

// Who blocks whom, from the metrics whose lines pair a blocked process with
// the one it waits for.
Html blockingList(const LatestView& v) {
  // A metric takes part by having both pid labels, whatever its name or family, so the whole view
  // is searched.
  Html out;
  for (const LatestMetric& m : v.metrics) {
    if (!m.def || !m.has_value) continue;
    std::vector<std::string> labels = labelNames(*m.def);
    auto has = [&](const char* l) { return std::find(labels.begin(), labels.end(), l) != labels.end(); };
    if (!has("blocked_pid") || !has("blocking_pid")) continue;
    std::map<std::string, std::vector<std::string>> blocks;  // blocking -> blocked
    std::map<std::string, std::string> user;
    // Pairs are grouped under the blocking process. In a chain where 1 blocks 2 and 2 blocks 3,
    // process 2 is listed under 1 and again as a blocker of its own. Pids are text here, so 1000
    // comes before 200.
    for (const std::string& line : m.lines) {
      auto d = decodeLine(fieldsOf(*m.def), line);
      if (!d) continue;
      std::map<std::string, std::string> l(d->labels.begin(), d->labels.end());
      // A label missing from the line reads as empty text, because operator[] adds it.
      blocks[l["blocking_pid"]].push_back(l["blocked_pid"]);
      user[l["blocking_pid"]] = l["blocking_user"];
      user[l["blocked_pid"]] = l["blocked_user"];
    }
    Html items;
    for (const auto& [blocker, blocked] : blocks) {
      Html waiting;
      for (const std::string& pid : blocked) {
        waiting += Html::fill("<li>{{p}} ({{u}})</li>", {{"p", Html::text(pid)}, {"u", Html::text(user[pid])}});
      }
      items += Html::fill("<li class=\"blocker\">process {{p}} ({{u}}) blocks<ul>{{w}}</ul></li>",
                          {{"p", Html::text(blocker)}, {"u", Html::text(user[blocker])}, {"w", waiting}});
    }
    // The metric has been collected but no line of it gave a pair, which is good news and not
    // missing data.
    if (items.empty()) items = Html::markup("<li>Nobody waits.</li>");
    out += Html::fill("<section class=\"blocking\" id=\"blocking-{{n}}\"><h4>{{n}} <small>{{help}}</small></h4>"
                      "<ul>{{i}}</ul></section>",
                      {{"n", Html::text(std::string(m.def->name))}, {"help", Html::text(m.def->help)}, {"i", items}});
  }
  return out;
}

// The page of one concern: charts of the metrics with one value line, the
// rises of labelled counters, who blocks whom, and the newest values.
Step<Html> familyPage(TenantStore& store, const std::string& sid, const DrillDown& d, const LatestView& v, double now,
                      const TimeRange& r, const PageClock& clock, const DecodedHour& recent,
                      const std::vector<ServerEvent>& events, const SortLinks& sort) {
  // Three parts are filled in one pass over the metrics and put together at the end, so charts
  // come first on the page whatever the order of the metrics.
  Html plots, rises, tables;
  size_t charts = 0;
  for (const LatestMetric& m : v.metrics) {
    if (!m.def || !shows(d, *m.def)) continue;
    // A metric that has failed and never had a value still gets its table, so the failure can be
    // seen; the steps below need a value.
    if (m.has_value || m.failed_unix) tables += metricTable(m, now);
    if (!m.has_value) continue;
    bool labelled = !labelNames(*m.def).empty();
    bool counters = std::any_of(fieldsOf(*m.def).begin(), fieldsOf(*m.def).end(),
                                [](const FieldDef& f) { return f.kind == FieldKind::kCounter; });
    // Labels decide the form: a labelled metric may have many series, so its counters become a
    // ranked table, while one without labels gets a chart per number.
    if (labelled) {
      // A labelled table of gauges is read from its newest values alone.
      if (!counters) continue;
      auto got = risesOf(store, sid, *m.def, r, recent);
      if (!got) return std::unexpected(got.error());
      rises += risesTable(*m.def, *got, sort);
      continue;
    }
    for (const FieldDef& f : fieldsOf(*m.def)) {
      // The cap counts over the whole page, not per metric. Fields past it lose only their chart:
      // the table of newest values was added above.
      if ((f.kind != FieldKind::kGauge && f.kind != FieldKind::kCounter) || charts >= kMaxCharts) continue;
      std::string id = std::string(m.def->name) + "-" + (f.name.empty() ? "value" : f.name);
      std::string title = std::string(m.def->name) + ": " + fieldTitle(f) + (f.kind == FieldKind::kCounter ? " per second" : "");
      // The metric's name is handed over as a bare pointer with no length, so names in the
      // catalogue must end in a null character, as string literals do.
      auto chart = seriesChart(store, sid, id, title, {{m.def->name.data(), f.name.c_str()}}, r, recent);
      if (!chart) return std::unexpected(chart.error());
      chart->events = chartEvents(events);
      plots += drawChart(*chart, clock.zone);
      ++charts;
    }
  }
  Html out;
  if (!plots.empty()) out += Html::fill("<h3>Over the range</h3><div class=\"plots\">{{p}}</div>", {{"p", plots}});
  if (!rises.empty()) out += Html::fill("<h3>Rises over the range</h3>{{r}}", {{"r", rises}});
  Html blocking = blockingList(v);
  // The list is built from the whole view but shown on the locks page alone.
  if (!blocking.empty() && d.slug == "locks") out += Html::fill("<h3>Who blocks whom</h3>{{b}}", {{"b", blocking}});
  out += tables.empty() ? Html::markup("<h3>Newest values</h3><p id=\"no-values\">No metric of this page collected yet.</p>")
                        : Html::fill("<h3>Newest values</h3>{{t}}", {{"t", tables}});
  return out;
}

// Every metric whose lines are one per database as one table, a row per
// database and a column per number (gauges as their newest value, counters
// as their rate over the range); then the metrics that list tables.
Step<Html> databasesPage(TenantStore& store, const std::string& sid, const LatestView& v, double now,
                         const TimeRange& r, const DecodedHour& recent) {
  struct Column {
    std::string metric;
    // Kept until the table is finished, so the list behind fieldsOf must stay in place while the
    // page is built.
    const FieldDef* field;
  };
  std::vector<Column> columns;
  // Sparse on purpose: a database that a metric does not mention has no entry for that column and
  // gets an empty cell when the rows are written.
  std::map<std::string, std::map<size_t, Html>> rows;  // database -> column -> cell
  Html metric_heads, field_heads, tables;
  // Counters are divided by this, so an empty range must not make it zero.
  double span = std::max(1.0, r.to - r.from);
  for (const LatestMetric& m : v.metrics) {
    if (!m.def || !m.has_value) continue;
    std::vector<std::string> labels = labelNames(*m.def);
    if (std::find(labels.begin(), labels.end(), "table") != labels.end()) tables += metricTable(m, now);
    // Exactly one label, named "database". A metric with a second label would give several lines
    // per database, which one cell cannot hold.
    if (labels != std::vector<std::string>{"database"}) continue;
    std::string name(m.def->name);
    bool counters = false;
    // The metric's columns run from here to the end of the list, which gives the width of its
    // group heading and the cells to fill below.
    size_t first = columns.size();
    for (const FieldDef& f : fieldsOf(*m.def)) {
      if (f.kind != FieldKind::kGauge && f.kind != FieldKind::kCounter) continue;
      counters |= f.kind == FieldKind::kCounter;
      columns.push_back({name, &f});
      std::string unit = f.kind == FieldKind::kCounter ? "/s" : unitHeading(f);
      field_heads += Html::fill("<th scope=\"col\">{{t}}{{u}}</th>",
                                {{"t", Html::text(fieldTitle(f))}, {"u", Html::text(unit.empty() ? "" : " (" + unit + ")")}});
    }
    // No gauge or counter was added, so a group heading would span no columns.
    if (columns.size() == first) continue;
    metric_heads += Html::fill("<th scope=\"colgroup\" colspan=\"{{n}}\" title=\"{{help}}\">{{m}}</th>",
                               {{"n", Html::text(std::to_string(columns.size() - first))},
                                {"help", Html::text(m.def->help)}, {"m", Html::text(name)}});
    Rises rises;
    if (counters) {
      auto got = risesOf(store, sid, *m.def, r, recent);
      if (!got) return std::unexpected(got.error());
      rises = std::move(*got);
    }
    for (const std::string& line : m.lines) {
      auto d = decodeLine(fieldsOf(*m.def), line);
      if (!d || d->labels.empty()) continue;
      const std::string& database = d->labels.front().second;
      // Walks the line's numbers in step with the metric's columns. This relies on decodeLine
      // giving one number per gauge or counter field, in the order of the fields.
      size_t number = 0;
      for (size_t c = first; c < columns.size(); ++c) {
        const FieldDef& f = *columns[c].field;
        double newest = d->numbers[number++].second;
        Html cell;
        if (f.kind == FieldKind::kGauge) {
          cell = Html::fill("<td class=\"num\" data-database=\"{{d}}\" data-metric=\"{{m}}\" data-field=\"{{f}}\" "
                            "data-value=\"{{v}}\">{{t}}</td>",
                            {{"d", Html::text(database)}, {"m", Html::text(name)}, {"f", Html::text(f.name)},
                             {"v", Html::text(fmt::format("{}", newest))}, {"t", Html::text(valueText(newest, f.unit))}});
        } else {
          // A database with no points in the range gets 0 here, as operator[] adds the missing
          // entry. The cell shows the rate and its title the rise: 7200 over an hour reads as 2
          // per second.
          double rise = rises[f.name][{{"database", database}}];
          cell = Html::fill("<td class=\"num\" data-database=\"{{d}}\" data-metric=\"{{m}}\" data-field=\"{{f}}\" "
                            "data-rise=\"{{v}}\" title=\"{{r}} over the range\">{{t}}</td>",
                            {{"d", Html::text(database)}, {"m", Html::text(name)}, {"f", Html::text(f.name)},
                             {"v", Html::text(fmt::format("{}", rise))}, {"r", Html::text(valueText(rise, f.unit))},
                             {"t", Html::text(valueText(rise / span, ""))}});
        }
        // If two lines name the same database, the later one stays.
        rows[database][c] = cell;
      }
    }
  }
  Html out;
  if (rows.empty()) {
    out = Html::markup("<p id=\"no-values\">No metric per database collected yet.</p>");
  } else {
    Html body;
    for (const auto& [database, cells] : rows) {
      Html row = Html::fill("<th scope=\"row\">{{d}}</th>", {{"d", Html::text(database)}});
      // Goes over all columns rather than the cells present, so that each row lines up with the
      // headings.
      for (size_t c = 0; c < columns.size(); ++c) {
        auto it = cells.find(c);
        row += it == cells.end() ? Html::markup("<td></td>") : it->second;
      }
      body += Html::fill("<tr>{{r}}</tr>", {{"r", row}});
    }
    out = Html::fill("<p>Gauges as their newest value, counters as their rate per second over the range.</p>"
                     "<div class=\"scroll\" tabindex=\"0\"><table class=\"metric\" id=\"databases\"><thead><tr>"
                     "<th scope=\"col\" rowspan=\"2\">database</th>{{mh}}</tr><tr>{{fh}}</tr></thead>"
                     "<tbody>{{b}}</tbody></table></div>",
                     {{"mh", metric_heads}, {"fh", field_heads}, {"b", body}});
  }
  if (!tables.empty()) out += Html::fill("<h3>Tables</h3>{{t}}", {{"t", tables}});
  return out;
}

// The pointer leads into the static list, so it stays valid; null means that no page has this
// slug.
const DrillDown* drillDownOf(std::string_view slug) {
  for (const DrillDown& d : drillDowns()) {
    if (d.slug == slug) return &d;
  }
  return nullptr;
}

}  // namespace

bool isDrillDown(std::string_view tail) { return drillDownOf(tail) != nullptr; }

// No sort gives the total order, and of several the last one counts. An unknown or empty value is
// an error and does not fall back, so a mistyped address is noticed.
Result<StatementOrder> parseStatementOrder(const std::vector<std::pair<std::string, std::string>>& query) {
  std::optional<std::string> asked;
  for (const auto& [name, value] : query) {
    if (name == "sort") asked = value;
  }
  if (!asked) return StatementOrder::kTotal;
  for (const OrderName& n : kOrders) {
    if (n.value == *asked) return n.order;
  }
  return fail("sort must be one of total, calls, mean");
}

// The default order gives no parameter, which keeps plain addresses short and leaves one form for
// each order.
std::vector<std::pair<std::string, std::string>> statementOrderQuery(StatementOrder o) {
  if (o == StatementOrder::kTotal) return {};
  return {{"sort", std::string(orderName(o).value)}};
}

// Each link carries the range and the kept parameters, so moving between pages keeps the period
// being looked at. The range's query comes first and the kept ones are appended to it.
Html drillDownLinks(const std::string& sid, const TimeRange& r,
                    const std::vector<std::pair<std::string, std::string>>& keep) {
  Html links;
  std::string query = rangeQuery(r) + keptQueryText(keep);
  for (const DrillDown& d : drillDowns()) {
    links += Html::fill("<a id=\"drill-{{s}}\" href=\"{{href}}\">{{t}}</a> ",
                        {{"s", Html::text(d.slug)},
                         {"href", Html::text(std::string(kServerPagePath) + sid + "/" + std::string(d.slug) + query)},
                         {"t", Html::text(d.title)}});
  }
  return Html::fill("<nav class=\"drill\" id=\"drill\" aria-label=\"Details\">{{l}}</nav>", {{"l", links}});
}

// There are two ways to fail: a store error is the unexpected result, while a query that cannot be
// read comes back as a value with refused set. Callers must test refused before using the range,
// order or clock, which are not filled in then.
Step<PageAddress> readPageAddress(TenantStore& store, const std::string& sid,
                                  const std::vector<std::pair<std::string, std::string>>& query, double now) {
  auto refusal = [](const char* what, const std::string& why) {
    PageAddress a;
    a.refused = PageBody{400, what,
                         Html::fill("<h1>{{w}}</h1><p class=\"msg\" id=\"message\">{{m}}</p>",
                                    {{"w", Html::text(what)}, {"m", Html::text(why)}})};
    return a;
  };
  // Read before the range, because parseTimeRange takes the time of the server's first payload.
  auto first = store.firstPayloadAt(sid);
  if (!first) return std::unexpected(first.error());
  auto range = parseTimeRange(query, now, *first);
  if (!range) return refusal("Bad time range", range.error().message);
  auto order = parseStatementOrder(query);
  if (!order) return refusal("Bad order", order.error().message);
  auto clock = pageClock(store, sid, *range);
  if (!clock) return std::unexpected(clock.error());
  return PageAddress{std::nullopt, *range, *order, *clock};
}

Step<PageBody> drillDownBody(TenantStore& store, const PageSession& s, const std::string& sid, std::string_view tail,
                             const PageQuery& query) {
  const DrillDown* d = drillDownOf(tail);
  auto host = store.tenantServerHost(sid, s.email);
  if (!host) return std::unexpected(host.error());
  // An unknown page and a server that is not this tenant's get the same answer, so the reply does
  // not tell whether the server exists. This check has to stay ahead of the reads below, which
  // name the server but not the tenant.
  if (!d || !*host) return PageBody{404, "No such server", Html::markup("<h1>No such server</h1>")};
  double now = static_cast<double>(std::time(nullptr));
  auto address = readPageAddress(store, sid, query, now);
  if (!address) return std::unexpected(address.error());
  if (address->refused) return std::move(*address->refused);
  // These three point into address, which therefore has to outlive the rest of the function.
  const TimeRange* range = &address->range;
  const StatementOrder* order = &address->order;
  const PageClock* clock = &address->clock;
  // Loaded once, from an hour before the range, and shared by the charts, rises and events below.
  auto recent = store.undecodedSince(sid, range->from - 3600);
  if (!recent) return std::unexpected(recent.error());
  auto newest = store.serverLatest(sid);
  if (!newest) return std::unexpected(newest.error());
  // A server with no payload yet gets an empty view, and the page then says that nothing has been
  // collected instead of failing.
  LatestView view = *newest ? parseLatest((*newest)->runs, (*newest)->metrics) : LatestView{};
  // Newest values are dated against the time stored with them, while the range and its navigation
  // use the clock of this process.
  double at = *newest ? (*newest)->now_unix : now;
  std::string path = std::string(kServerPagePath) + sid + "/" + std::string(d->slug);
  KeptQuery keep = statementOrderQuery(*order);
  Step<Html> content;
  if (d->families.empty()) {
    content = databasesPage(store, sid, view, at, *range, *recent);
  } else {
    auto events = store.serverEvents(sid, range->from, range->to, *recent);
    if (!events) return std::unexpected(events.error());
    // The page address goes in without the order, since each sortable heading adds its own;
    // passing the kept query here would put sort in the link twice.
    content =
        familyPage(store, sid, *d, view, at, *range, *clock, *recent, *events, {path + rangeQuery(*range), *order});
  }
  if (!content) return std::unexpected(content.error());
  std::string title = **host + ": " + std::string(d->title);
  // The order is kept in the back link, the links to the other pages and the range navigation, so
  // a chosen order survives all three.
  return PageBody{200, title,
                  Html::fill("<h1 id=\"host\">{{host}}</h1><p><a id=\"back\" href=\"{{back}}\">Server page</a></p>"
                             "{{drill}}<h2 id=\"drill-title\">{{t}}</h2>{{range}}{{content}}",
                             {{"host", Html::text(**host)},
                              {"back", Html::text(std::string(kServerPagePath) + sid + rangeQuery(*range) +
                                                  keptQueryText(keep))},
                              {"drill", drillDownLinks(sid, *range, keep)},
                              {"t", Html::text(std::string(d->title))},
                              {"range", rangeNav(path, *range, *clock, now, keep)},
                              {"content", *content}})};
}
