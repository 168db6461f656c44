/*
 * Turns the address of the fleet table into a view, asks the store for one page of servers, and
 * writes the filter form, sortable table and paging links. fleetPage drives it: parseFleetView
 * checks the query, fleetViewQuery writes the view back in its short form, and a query that
 * differs from that form is redirected before the store is read. The sort headings and paging
 * links are copies of the current view with a field or two changed, written by fleetLink, so they
 * land on the short form directly. Parsing and writing must therefore stay inverses: a view that
 * did not come back as the same text would redirect forever.
 */
#include "central/pages/fleet_page.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "central/http/html.h"
#include "central/http/http_types.h"
#include "central/pages/metric_tables.h"
#include "central/pages/server_labels.h"

namespace {

// The form's action, the Clear link and the 400 page spell this path out in their own markup, so a
// change here has to be made there too.
constexpr const char* kFleetPath = "/tvx/fleet";
// Regions and tags offered by the filters.
constexpr int kMaxChoices = 200;

// One table serves the parser, the writer of addresses and the filter's options, so a state added
// here reaches all three. The options appear in this order.
struct NamedState {
  FleetState state;
  const char* name;   // in the address
  const char* label;  // in the filter
};
// The empty name of kAny is what makes a missing "state" parse as any state, and what makes
// fleetViewQuery leave the parameter out.
constexpr NamedState kStates[] = {
    {FleetState::kAny, "", "Any"},
    {FleetState::kStale, "stale", "Stale"},
    {FleetState::kFailing, "failing", "Failing metrics"},
    {FleetState::kAlerting, "alerting", "Firing alerts"},
};

// The table's columns in order: name in the address, heading, and whether
// the first click sorts it highest first (figures) or A to Z (names).
struct Column {
  FleetSort sort;
  const char* name;
  const char* heading;
  bool first_descending;
};
// The headings are generated from this table, but the cells of kRowTemplate are written by hand in
// the same order with the same labels. Adding, moving or renaming a column means changing both, or
// figures end up under the wrong heading.
constexpr Column kColumns[] = {
    {FleetSort::kHost, "host", "Host", false},
    {FleetSort::kAlias, "alias", "Alias", false},
    {FleetSort::kId, "id", "Server ID", false},
    {FleetSort::kRegion, "region", "Region", false},
    {FleetSort::kTags, "tags", "Tags", false},
    {FleetSort::kAge, "age", "Last payload", true},
    {FleetSort::kFailed, "failed", "Failed metrics", true},
    {FleetSort::kCpu, "cpu", "CPU", true},
    {FleetSort::kMemory, "memory", "Memory", true},
    {FleetSort::kConnections, "connections", "Connections", true},
    {FleetSort::kLag, "lag", "Replication lag", true},
    {FleetSort::kDisk, "disk", "Fullest file system", true},
};
// The order that belongs to no column: the parser accepts the name, while fleetViewQuery omits it,
// so "sort=worst" is redirected to an address without it.
constexpr const char* kWorstName = "worst";

// The maxlength only limits typing in the form; an address written by hand is checked by
// parseFleetView against kMaxFleetSearch.
constexpr char kFleetTemplate[] =
    "<h1>Fleet</h1><p class=\"actions\"><a href=\"/tvx/claim\" id=\"claim-link\">Claim a server</a></p>"
    "<form method=\"get\" action=\"/tvx/fleet\" id=\"fleet-filter\" class=\"filters\" role=\"search\">"
    "<p><label for=\"q\">Search</label><input type=\"search\" id=\"q\" name=\"q\" value=\"{{q}}\" "
    "maxlength=\"100\" placeholder=\"host, alias, id or tag\"></p>"
    "<p><label for=\"region\">Region</label><select id=\"region\" name=\"region\">{{regions}}</select></p>"
    "<p><label for=\"tag\">Tag</label><select id=\"tag\" name=\"tag\">{{tags}}</select></p>"
    "<p><label for=\"state\">State</label><select id=\"state\" name=\"state\">{{states}}</select></p>"
    "{{keep}}<p class=\"buttons\"><button type=\"submit\" id=\"apply\">Apply</button> "
    "<a href=\"/tvx/fleet\" id=\"clear\">Clear</a></p></form>"
    "<p id=\"fleet-count\">{{count}}</p>"
    "<table id=\"fleet\" class=\"fleet\"><thead><tr>{{headings}}</tr></thead><tbody>{{rows}}</tbody></table>"
    "{{empty}}{{paging}}";

// The sid placeholder stands twice, in the link and in its own cell, and is filled from one value.
constexpr char kRowTemplate[] =
    "<tr class=\"server\"><td data-label=\"Host\"><a href=\"/tvx/server/{{sid}}\">{{host}}</a>{{which}}{{alerts}}</td>"
    "<td data-label=\"Alias\" class=\"alias\">{{alias}}</td><td data-label=\"Server ID\" class=\"sid\">{{sid}}</td>"
    "<td data-label=\"Region\">{{region}}</td><td data-label=\"Tags\" class=\"tags\">{{tags}}</td>"
    "<td data-label=\"Last payload\" class=\"{{age_class}}\">{{age}}</td>"
    "<td data-label=\"Failed metrics\" class=\"num\">{{failed}}</td><td data-label=\"CPU\" class=\"num\">{{cpu}}</td>"
    "<td data-label=\"Memory\" class=\"num\">{{memory}}</td>"
    "<td data-label=\"Connections\" class=\"num\">{{connections}}</td>"
    "<td data-label=\"Replication lag\" class=\"num\">{{lag}}</td>"
    "<td data-label=\"Fullest file system\">{{disk}}</td></tr>";

constexpr char kPagingTemplate[] =
    "<nav class=\"paging\" aria-label=\"Pages of the fleet\">{{first}} {{prev}} "
    "<span id=\"page-of\">Page {{page}} of {{pages}}</span> {{next}} {{last}}</nav>";

// ---- reading the address ----

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, the bytes of a UTF-8 letter are negative and would count as below
    // 0x20; the cast keeps accented and non-Latin searches from being refused.
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Counts the bytes that do not continue a UTF-8 character (continuation bytes have the form
// 10xxxxxx). An "é" is the bytes C3 A9 and counts once, so the search limit is in characters, not
// bytes.
size_t codePoints(std::string_view s) {
  return std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

// An empty text is page 1; zero, signs, spaces and letters fail. A number that is merely too high
// is lowered to kMaxFleetPage instead of failing.
Result<int> parsePage(const std::string& text) {
  if (text.empty()) return 1;
  // Twelve digits always fit a long long, so std::stoll below cannot throw. The test for digits
  // alone also keeps out the sign and leading blanks that std::stoll would accept.
  if (text.size() > 12 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail("The page is a whole number from 1.");
  }
  long long n = std::stoll(text);
  if (n < 1) return fail("The page is a whole number from 1.");
  // The minimum is taken before narrowing: 999999999999 does not fit an int.
  return static_cast<int>(std::min<long long>(n, kMaxFleetPage));
}

// ---- writing it ----

std::string columnName(FleetSort sort) {
  for (const Column& c : kColumns) {
    if (c.sort == sort) return c.name;
  }
  // Reached for FleetSort::kWorst, which has no row in kColumns.
  return kWorstName;
}

std::string stateName(FleetState state) {
  for (const NamedState& s : kStates) {
    if (s.state == state) return s.name;
  }
  return "";
}

// A view with every field at its default gives the bare path, without a trailing "?".
std::string fleetLink(const FleetView& v) {
  std::string q = fleetViewQuery(v);
  return q.empty() ? kFleetPath : std::string(kFleetPath) + "?" + q;
}

// ---- the table ----

std::string fixed(std::optional<double> v, const char* unit, int decimals = 1) {
  if (!v) return "-";
  // The inner braces take the precision from the second argument: 12.34 with "%" and one decimal
  // gives "12.3%". A missing value is "-", which keeps it apart from a measured zero.
  return fmt::format("{:.{}f}{}", *v, decimals, unit);
}

// Values and labels can come from stored data or the address, so they go through Html::text;
// Html::markup is given fixed literals only.
Html options(const std::vector<std::pair<std::string, std::string>>& values, const std::string& chosen) {
  Html out;
  for (const auto& [value, label] : values) {
    out += Html::fill("<option value=\"{{v}}\"{{sel}}>{{l}}</option>",
                      {{"v", Html::text(value)},
                       {"sel", value == chosen ? Html::markup(" selected") : Html()},
                       {"l", Html::text(label)}});
  }
  return out;
}

// Choices of a filter: "All", those in use, and the address's own when it
// is not among them (a shared link to a region since emptied).
Html choiceOptions(const std::vector<std::string>& in_use, const std::string& chosen) {
  std::vector<std::pair<std::string, std::string>> values = {{"", "All"}};
  for (const std::string& v : in_use) values.emplace_back(v, v);
  // Without this option nothing would be selected and the browser would show "All" over a filtered
  // table; the next Apply would then silently drop the filter. It also covers a value in use that
  // fell beyond kMaxChoices.
  if (!chosen.empty() && std::find(in_use.begin(), in_use.end(), chosen) == in_use.end()) {
    values.emplace_back(chosen, chosen);
  }
  return options(values, chosen);
}

// Each heading links to the same filters sorted by its column. With CPU sorted descending, the CPU
// link turns to ascending, while Host starts from its own first direction, A to Z. Under the
// worst-first order no column is current, so none carries an arrow or aria-sort.
Html headings(const FleetView& v) {
  Html out;
  for (const Column& c : kColumns) {
    FleetView next = v;
    // A page number means nothing in another order, so a new sort starts from the first page.
    next.page = 1;
    next.sort = c.sort;
    bool current = v.sort == c.sort;
    next.descending = current ? !v.descending : c.first_descending;
    Html mark, aria;
    if (current) {
      if (v.descending) {
        mark = Html::markup(" <span aria-hidden=\"true\">&#9660;</span>");
        aria = Html::markup(" aria-sort=\"descending\"");
      } else {
        mark = Html::markup(" <span aria-hidden=\"true\">&#9650;</span>");
        aria = Html::markup(" aria-sort=\"ascending\"");
      }
    }
    out += Html::fill("<th scope=\"col\"{{aria}}><a href=\"{{href}}\" id=\"sort-{{name}}\">{{h}}</a>{{mark}}</th>",
                      {{"aria", aria},
                       {"href", Html::text(fleetLink(next))},
                       {"name", Html::text(c.name)},
                       {"h", Html::text(c.heading)},
                       {"mark", mark}});
  }
  return out;
}

Html row(const FleetEntry& e) {
  // The text depends on has_payload first, but the cell's class below depends on stale alone, so a
  // server without a payload can still be styled as stale.
  std::string age = e.has_payload ? durationText(e.age_s) + (e.stale ? " (stale)" : "") : "no payload";
  // The limit may be missing while the count is known: 40 connections of 100 read "40 / 100", and
  // without a limit "40 / -".
  std::string conn =
      e.connections ? fmt::format("{:.0f} / {}", *e.connections, fixed(e.max_connections, "", 0)) : "-";
  std::string disk = e.disk_pct ? fmt::format("{:.0f}% {}", *e.disk_pct, e.disk_mount) : "-";
  // Two servers of one host name are told apart by alias, or identifier.
  Html which;
  if (e.duplicate_host) {
    which = Html::fill(" <small class=\"which\">({{w}})</small>",
                       {{"w", Html::text(e.alias.empty() ? e.server_id : e.alias)}});
  }
  Html alerts;
  if (e.firing_alerts > 0) {
    alerts = Html::fill(" <a class=\"alert-badge {{sev}}\" href=\"/tvx/alerts\">{{n}} firing ({{sev}})</a>",
                        {{"n", Html::text(std::to_string(e.firing_alerts))}, {"sev", Html::text(e.worst_severity)}});
  }
  Html tags;
  for (const std::string& t : e.tags) tags += Html::fill("<span class=\"tag\">{{t}}</span> ", {{"t", Html::text(t)}});
  return Html::fill(kRowTemplate, {{"sid", Html::text(e.server_id)},
                                   {"host", Html::text(e.hostname)},
                                   {"which", which},
                                   {"alerts", alerts},
                                   {"alias", Html::text(e.alias)},
                                   {"region", Html::text(e.region)},
                                   {"tags", tags},
                                   {"age_class", Html::text(e.stale ? "stale" : "ok")},
                                   {"age", Html::text(age)},
                                   {"failed", Html::text(std::to_string(e.failed_metrics))},
                                   {"cpu", Html::text(fixed(e.cpu_pct, "%"))},
                                   {"memory", Html::text(fixed(e.memory_pct, "%"))},
                                   {"connections", Html::text(conn)},
                                   {"lag", Html::text(fixed(e.lag_s, " s"))},
                                   {"disk", Html::text(disk)}});
}

// A disabled link becomes plain text without an id, and its page number is not used. Callers may
// thus pass page 0 for Previous on the first page, or one past the end for Next on the last.
Html pageLink(const FleetView& v, int page, const char* id, const char* label, bool enabled) {
  if (!enabled) return Html::fill("<span class=\"off\">{{l}}</span>", {{"l", Html::text(label)}});
  FleetView to = v;
  to.page = page;
  return Html::fill("<a href=\"{{href}}\" id=\"{{id}}\">{{l}}</a>",
                    {{"href", Html::text(fleetLink(to))}, {"id", Html::text(id)}, {"l", Html::text(label)}});
}

}  // namespace

// Checks each parameter in turn and returns the first failure as a message for the reader. Missing
// and empty parameters mean the same, and unknown names are ignored here, then dropped by the
// redirect.
Result<FleetView> parseFleetView(std::string_view query) {
  std::map<std::string, std::string> given;
  // When a name is repeated, the last value wins.
  for (auto& [name, value] : decodeForm(query)) given[name] = std::move(value);
  FleetView v;
  // The map's operator[] gives an empty string for an absent name, so no parameter needs a
  // separate test for presence.
  v.q = trimSpace(given["q"]);
  if (hasControl(v.q)) return fail("The search holds a control character.");
  if (codePoints(v.q) > kMaxFleetSearch) return fail(fmt::format("The search is longer than {} characters.", kMaxFleetSearch));
  v.region = given["region"];
  // The limit of 64 is in bytes, unlike the search's, and the region is not trimmed.
  if (v.region.size() > 64 || hasControl(v.region)) return fail("Unknown region.");
  if (!given["tag"].empty()) {
    auto tag = parseTag(given["tag"]);
    if (!tag) return fail("Unknown tag.");
    // The view keeps what parseTag returned, not the raw text, so parseTag has to accept its own
    // result unchanged for the redirect to settle.
    v.tag = *tag;
  }
  bool state_known = false;
  for (const NamedState& s : kStates) {
    if (given["state"] == s.name) {
      v.state = s.state;
      state_known = true;
    }
  }
  if (!state_known) return fail("Unknown state.");
  // The lookups of "dir" and "page" below may insert into the map; references into a std::map
  // survive that.
  const std::string& sort = given["sort"];
  if (!sort.empty() && sort != kWorstName) {
    auto c = std::find_if(std::begin(kColumns), std::end(kColumns), [&](const Column& c) { return sort == c.name; });
    if (c == std::end(kColumns)) return fail("Unknown sort column.");
    v.sort = c->sort;
  }
  const std::string& dir = given["dir"];
  if (dir != "" && dir != "asc" && dir != "desc") return fail("Unknown sort direction.");
  // Worst first has one direction.
  v.descending = dir == "desc" && v.sort != FleetSort::kWorst;
  auto page = parsePage(given["page"]);
  if (!page) return std::unexpected(page.error());
  v.page = *page;
  return v;
}

// Writes the parameters in a fixed order and leaves out defaults, so equal views give equal text.
// A search for db1 by CPU, highest first, on page 3 is "q=db1&sort=cpu&dir=desc&page=3". Ascending
// is the unwritten direction, so "dir=asc" disappears.
std::string fleetViewQuery(const FleetView& v) {
  std::string out;
  auto add = [&](const char* name, const std::string& value) {
    if (value.empty()) return;
    out += (out.empty() ? "" : "&") + std::string(name) + "=" + encodeFormValue(value);
  };
  add("q", v.q);
  add("region", v.region);
  add("tag", v.tag);
  add("state", stateName(v.state));
  if (v.sort != FleetSort::kWorst) add("sort", columnName(v.sort));
  if (v.descending && v.sort != FleetSort::kWorst) add("dir", "desc");
  if (v.page > 1) add("page", std::to_string(v.page));
  return out;
}

Step<PageBody> fleetPage(TenantStore& store, const std::string& tenant, std::string_view query) {
  auto view = parseFleetView(query);
  if (!view) {
    return PageBody{400, "Fleet",
                    Html::fill("<h1>Fleet</h1><p class=\"msg\" id=\"message\">{{m}}</p>"
                               "<p><a href=\"/tvx/fleet\">The whole fleet</a></p>",
                               {{"m", Html::text(view.error().message)}}),
                    ""};
  }
  FleetView& v = *view;
  // The filter form sends its empty fields too: the address is made the
  // short one of the same view, so that what is shared or kept is that.
  if (std::string canonical = fleetViewQuery(v); canonical != query) {
    return PageBody{303, "", Html(), fleetLink(v)};
  }
  // The cap on the page number in parsePage is also what bounds this offset.
  FleetFilter filter{tenant, v.q, v.region, v.tag, v.state, v.sort, v.descending, (v.page - 1) * kFleetPageRows,
                     kFleetPageRows};
  auto slice = store.fleetSlice(filter);
  // A failure of the store goes to the caller as an error; only a bad address gets a page from
  // here.
  if (!slice) return std::unexpected(slice.error());
  auto choices = store.fleetChoices(tenant, kMaxChoices);
  if (!choices) return std::unexpected(choices.error());
  // Rounds up: at 50 rows a page, 101 servers make (101 + 49) / 50 = 3 pages. An empty result
  // still counts as one page, which leaves the paging out.
  int pages = std::max(1, (slice->total + kFleetPageRows - 1) / kFleetPageRows);
  // The page shown follows the offset the store reports, not the one asked for, so the paging
  // links and the count agree with the rows. It must be set before headings and pageLink use the
  // view.
  v.page = slice->offset / kFleetPageRows + 1;

  Html rows;
  for (const FleetEntry& e : slice->rows) rows += row(e);
  // The sort is not a filter. This separates a search without matches from a tenant without
  // servers, and only the latter gets the hint on adding one.
  bool filtered = !v.q.empty() || !v.region.empty() || !v.tag.empty() || v.state != FleetState::kAny;
  std::string count;
  if (slice->total == 0) {
    count = filtered ? "No server matches." : "No servers yet.";
  } else {
    // The offset counts from zero and the text from one: offset 100 with a single row reads
    // "101–101 of 101".
    count = fmt::format("Servers {}\u2013{} of {}", slice->offset + 1, slice->offset + slice->rows.size(),
                        slice->total);
  }
  Html empty;
  if (slice->total == 0 && !filtered) {
    empty = Html::markup(
        "<p>An agent run with -email of this tenant adds its host; a server registered without it is claimed "
        "with the code its agent printed.</p>");
  }
  Html paging;
  if (pages > 1) {
    paging = Html::fill(kPagingTemplate, {{"first", pageLink(v, 1, "page-first", "First", v.page > 1)},
                                          {"prev", pageLink(v, v.page - 1, "page-prev", "Previous", v.page > 1)},
                                          {"page", Html::text(std::to_string(v.page))},
                                          {"pages", Html::text(std::to_string(pages))},
                                          {"next", pageLink(v, v.page + 1, "page-next", "Next", v.page < pages)},
                                          {"last", pageLink(v, pages, "page-last", "Last", v.page < pages)}});
  }
  // The sort survives a change of the filters.
  Html keep;
  // Submitting a GET form replaces the whole query, so the sort has to travel as hidden fields.
  // The page is left out on purpose: a changed filter starts again at page 1.
  if (v.sort != FleetSort::kWorst) {
    keep = Html::fill("<input type=\"hidden\" name=\"sort\" value=\"{{s}}\">", {{"s", Html::text(columnName(v.sort))}});
    if (v.descending) keep += Html::markup("<input type=\"hidden\" name=\"dir\" value=\"desc\">");
  }
  std::vector<std::pair<std::string, std::string>> states;
  for (const NamedState& s : kStates) states.emplace_back(s.name, s.label);
  return PageBody{200, "Fleet",
                  Html::fill(kFleetTemplate, {{"q", Html::text(v.q)},
                                              {"regions", choiceOptions(choices->regions, v.region)},
                                              {"tags", choiceOptions(choices->tags, v.tag)},
                                              {"states", options(states, stateName(v.state))},
                                              {"keep", keep},
                                              {"count", Html::text(count)},
                                              {"headings", headings(v)},
                                              {"rows", rows},
                                              {"empty", empty},
                                              {"paging", paging}}),
                  ""};
}
