/*
 * Builds the body of one server's page. The server's facts decide the way: an unknown server or
 * one of another tenant gives 404, an unclaimed one gives the claim form, and the tenant's own
 * gives the full page. For the full page the address is read first, because its range, clock and
 * statement order shape the events, charts and links that follow. Arrivals not yet decoded are
 * fetched once and shared by the events and all charts. A failed store read ends the whole page
 * with that error, so no half-filled page is returned.
 */
#include "central/pages/server_page.h"

#include <ctime>

#include <fmt/format.h>

#include "central/history/events.h"
#include "central/pages/alerts_page.h"
#include "central/store/alert_store.h"
#include "protocol/wire.h"
#include "central/history/latest.h"
#include "central/history/samples.h"
#include "central/pages/charts.h"
#include "central/pages/drill_down.h"
#include "central/pages/metric_tables.h"
#include "central/pages/range_nav.h"
#include "central/pages/server_labels.h"
#include "central/pages/time_range.h"

namespace {

// `code` takes one of the two snippets below. Both name their input "code", so the claim post has
// the same fields whether the code came with the link or was typed.
constexpr char kOrphanTemplate[] =
    "<h1>{{host}}</h1><p id=\"orphan\">This server is not claimed yet.</p>{{message}}"
    "<table id=\"facts\"><tbody>{{facts}}</tbody></table>"
    "<form method=\"post\" action=\"/tvx/server/{{sid}}/claim\" id=\"claim\">"
    "<input type=\"hidden\" name=\"csrf\" value=\"{{csrf}}\">{{code}}"
    "<button type=\"submit\" id=\"claim-button\">Claim this server for {{email}}</button></form>";

// The claim link carries the code: the form passes it on unseen. Opened by
// the server's address alone, the page asks for it.
constexpr char kClaimCodeGiven[] = "<input type=\"hidden\" name=\"code\" id=\"claim-code\" value=\"{{code}}\">";
constexpr char kClaimCodeAsked[] =
    "<p><label>Claim code <input type=\"text\" name=\"code\" id=\"claim-code\" required maxlength=\"64\" "
    "autocomplete=\"off\"></label></p><p id=\"code-hint\">The agent prints the claim code when it registers: "
    "&quot;[INFO] Register: Server: {{sid}} | Code: &lt;code&gt;&quot;.</p>";

// The range form, the labels form and the remove form stand side by side, since HTML forms cannot
// be nested. Text added here must not put one inside another.
constexpr char kServerTemplate[] =
    "<h1 id=\"host\">{{host}}</h1>{{alerts}}<table id=\"facts\"><tbody>{{facts}}</tbody></table>"
    "<p>{{downloads}}</p>{{drill}}{{range}}<h2>Charts</h2><div class=\"plots\">{{plots}}</div>"
    "<h2>Events</h2>{{events}}"
    "<h2>Failed metrics</h2>{{failed}}<h2>Newest values</h2>{{families}}{{labels}}"
    "<form method=\"post\" action=\"/tvx/server/{{sid}}/remove\" id=\"remove\">"
    "<input type=\"hidden\" name=\"csrf\" value=\"{{csrf}}\">"
    "<button type=\"submit\" id=\"remove-button\">Remove this server from the fleet</button>"
    " Its tokens stop working at once, and its data is deleted after {{days}} days.</form>";

struct ChartDef {
  const char* id;
  const char* title;
  std::vector<ChartSource> sources;  // the first that has data, or all added up
};

// The server page's charts: what a DBA looks at first.
const std::vector<ChartDef>& serverCharts() {
  // Built once, on the first call, and shared by later requests. The order here is the order on
  // the page. For "load", load_average is asked only when system_load gave no buckets. For "tps"
  // both sources are marked `sum`, so 40 commits and 2 rollbacks per second draw as 42.
  static const std::vector<ChartDef> kCharts = {
      {"cpu", "CPU use", {{"cpu_usage", "user_ratio"}}},
      {"memory", "Memory use", {{"memory_usage", "used_ratio"}}},
      {"load", "Load (1 min)", {{"system_load", "load1"}, {"load_average", "load1"}}},
      {"connections", "Connections", {{"pg_connections", "sessions"}}},
      {"tps", "Transactions per second",
       {{"connection_pool_stats", "xact_commit_total", true}, {"connection_pool_stats", "xact_rollback_total", true}}},
      {"cache", "Cache hit ratio", {{"cache_hit", "ratio"}}},
      {"lag", "Replication lag", {{"replication_lag", "seconds"}}},
      {"disk", "Fullest file system", {{"disk_space", "used_ratio"}}},
  };
  return kCharts;
}

Html eventList(const std::vector<ServerEvent>& events, const ClockZone& zone) {
  // The id "events" is on the paragraph as well as on the table, so it is found on the page with
  // or without events.
  if (events.empty()) return Html::markup("<p id=\"events\">None in this range.</p>");
  Html rows;
  for (const ServerEvent& e : events) {
    rows += Html::fill("<tr><td>{{t}}</td><td>{{k}}</td><td class=\"text\">{{d}}</td></tr>",
                       {{"t", Html::text(clockText(e.t, zone))}, {"k", Html::text(e.kind)},
                        {"d", Html::text(e.detail)}});
  }
  return Html::fill("<div class=\"scroll\" tabindex=\"0\"><table id=\"events\"><thead><tr><th>When</th><th>What</th>"
                    "<th>Change</th></tr></thead><tbody>{{r}}</tbody></table></div>",
                    {{"r", rows}});
}

}  // namespace

Step<PageBody> serverPageBody(TenantStore& store, const PageSession& s, const std::string& sid, const std::string& code,
                              int orphan_days, const ClaimNote& note, const PageQuery& query) {
  auto known = store.serverFacts(sid);
  if (!known) return std::unexpected(known.error());
  // Another tenant's server gets the same answer as one that does not exist, so the reply does not
  // tell which it was. An empty tenant passes, as an unclaimed server may be opened by whoever is
  // signed in.
  if (!*known || (!(*known)->tenant.empty() && (*known)->tenant != s.email)) {
    return PageBody{404, "No such server", Html::markup("<h1>No such server</h1>")};
  }
  // A reference into `known`, which therefore has to stay in place until the page is built.
  const ServerFacts& srv = **known;
  std::vector<std::pair<std::string, std::string>> facts = {
      {"Server", sid},          {"Host", srv.hostname}, {"Region", srv.region},
      {"Address", srv.ip_address}, {"Operating system", srv.os},
      {"PostgreSQL", srv.pg_version}, {"Registered", srv.registered}};
  // The claim page returns before any history is read, so charts, events and labels are not part
  // of it. Its status comes from `note`, which lets a claim that was turned down show this page
  // again with a message and its own status.
  if (srv.tenant.empty()) {
    Html code_field = code.empty() ? Html::fill(kClaimCodeAsked, {{"sid", Html::text(sid)}})
                                   : Html::fill(kClaimCodeGiven, {{"code", Html::text(code)}});
    Html msg = note.text.empty() ? Html()
                                 : Html::fill("<p class=\"msg\" id=\"message\">{{m}}</p>", {{"m", Html::text(note.text)}});
    return PageBody{note.status, srv.hostname,
                    Html::fill(kOrphanTemplate, {{"host", Html::text(srv.hostname)},
                                                 {"message", msg},
                                                 {"facts", factRows(facts)},
                                                 {"sid", Html::text(sid)},
                                                 {"csrf", Html::text(s.csrf)},
                                                 {"code", code_field},
                                                 {"email", Html::text(s.email)}})};
  }
  // Taken once, so that reading the address and working out the earlier and later links use the
  // same moment.
  double now = static_cast<double>(std::time(nullptr));
  // The statements' order is the drill-down's, kept here for the way back to it.
  auto address = readPageAddress(store, sid, query, now);
  if (!address) return std::unexpected(address.error());
  // An address can be refused without a store failure; the refusal is already a finished page and
  // is returned as it is.
  if (address->refused) return std::move(*address->refused);
  // Both pointers look into `address`, so it must not be moved from or replaced after this point.
  const TimeRange* range = &address->range;
  const PageClock* clock = &address->clock;
  KeptQuery keep = statementOrderQuery(address->order);
  auto profile = store.hasProfile(sid);
  if (!profile) return std::unexpected(profile.error());

  // The arrivals not decoded yet are read once for all the charts (a rate
  // needs the hour before the range).
  auto recent = store.undecodedSince(sid, range->from - 3600);
  if (!recent) return std::unexpected(recent.error());
  auto events = store.serverEvents(sid, range->from, range->to, *recent);
  if (!events) return std::unexpected(events.error());
  Html plots;
  // Each chart gets the same event markers. A chart without data is still drawn from its empty
  // buckets, while a failed query ends the page.
  for (const ChartDef& def : serverCharts()) {
    auto chart = seriesChart(store, sid, def.id, def.title, def.sources, *range, *recent);
    if (!chart) return std::unexpected(chart.error());
    chart->events = chartEvents(*events);
    plots += drawChart(*chart, clock->zone);
  }

  // The tables show every metric's newest value, whatever run carried it.
  auto newest = store.serverLatest(sid);
  if (!newest) return std::unexpected(newest.error());
  Html failed, families;
  // A server that has sent nothing yet is a normal case: `families` stays empty and the failed
  // metrics section says so instead.
  if (*newest) {
    LatestView view = parseLatest((*newest)->runs, (*newest)->metrics);
    failed = failedTable(view, (*newest)->now_unix);
    families = metricTables(view, (*newest)->now_unix);
    // Ages are counted from the now_unix that came with the stored values, not from `now` above. A
    // run collected at 1000 with now_unix 1090 is 90 seconds old.
    for (const LatestRun& r : view.runs) {
      facts.emplace_back(fmt::format("Newest {} run", r.frequency),
                         fmt::format("{} ago: {} of {} metrics collected",
                                     durationText((*newest)->now_unix - r.collected_unix), r.succeeded, r.attempted));
    }
  } else {
    failed = Html::markup("<p>No payload yet.</p>");
  }
  Html downloads;
  // Links appear only for what can be fetched: the payload link needs a newest payload, the
  // profile link a stored profile.
  if (*newest) {
    downloads += Html::fill("<a id=\"download-payload\" href=\"/tvx/server/{{sid}}/payload\">Latest payload</a> ",
                            {{"sid", Html::text(sid)}});
  }
  if (*profile) {
    downloads += Html::fill("<a id=\"download-profile\" href=\"/tvx/server/{{sid}}/profile\">Latest PostgreSQL profile</a>",
                            {{"sid", Html::text(sid)}});
  }
  // The server's own zone is listed even when the page prints its times in UTC. These rows are
  // added last, so they follow the newest runs in the table.
  facts.emplace_back("Time zone", clock->server_zone);
  facts.emplace_back("Tenant", s.email);
  auto alerts = store.serverAlertStates(sid);
  if (!alerts) return std::unexpected(alerts.error());
  // The store is asked with the signed-in email; when it has no labels to give, the form's place
  // on the page stays empty.
  auto labels = serverLabelsForm(store, s, sid);
  if (!labels) return std::unexpected(labels.error());
  std::string path = std::string(kServerPagePath) + sid;
  // `facts` is turned into rows only here, after the run, zone and tenant rows were added. `keep`
  // goes to both the drill-down links and the range links, so the statement order survives either
  // way.
  return PageBody{200, srv.hostname,
                  Html::fill(kServerTemplate, {{"host", Html::text(srv.hostname)},
                                               {"alerts", firingAlertsBox(*alerts)},
                                               {"facts", factRows(facts)},
                                               {"downloads", downloads},
                                               {"drill", drillDownLinks(sid, *range, keep)},
                                               {"range", rangeNav(path, *range, *clock, now, keep)},
                                               {"plots", plots},
                                               {"events", eventList(*events, clock->zone)},
                                               {"failed", failed},
                                               {"families", families},
                                               {"labels", *labels},
                                               {"sid", Html::text(sid)},
                                               {"csrf", Html::text(s.csrf)},
                                               {"days", Html::text(std::to_string(orphan_days))}})};
}
