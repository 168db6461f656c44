// The server page and its drill-down pages against the real service and
// database: the range in the server's own time zone or in UTC, the charts'
// axis and bucket titles, and the events read from the text facts (a
// PostgreSQL restart, an agent update, a failover), the same whether the
// payloads are not decoded yet or the upkeep has decoded them.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/http.h"
#include "central/central_service.h"
#include "central/http/times.h"
#include "central/registered_host.h"
#include "protocol/payload_format.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kCookie = "server-page-test-session-cookie-0123456789ab";
constexpr long kSaoPaulo = -3 * 3600;  // no summer time since 2019

// "YYYY-MM-DD HH:MM:SS" and ddmmyyHHMMSS of a Unix time `offset` seconds east of UTC.
std::string clock(long t, long offset) {
  std::time_t tt = t + offset;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}
std::string stamp(long t, long offset) {
  std::time_t tt = t + offset;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:02}{:02}{:02}{:02}{:02}{:02}", tm.tm_mday, tm.tm_mon + 1, tm.tm_year % 100, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

class PagesHistoryTest : public ServiceTest {
 protected:
  void SetUp() override {
    startService();
    if (IsSkipped()) return;
    ASSERT_EQ(service_->admin({"tenant", "add", "ops@example.test"}).status, 0);
    auto host = registerHost(*service_, "America/Sao_Paulo");
    ASSERT_TRUE(host);
    token_ = host->token;
    sid_ = host->server_id;
    db_->query("UPDATE servers SET tenant_email = 'ops@example.test' WHERE server_id = '" + sid_ + "'");
    // A page session, stored as sign-in stores it: the cookie's digest.
    db_->query(std::string("INSERT INTO tenant_sessions (tenant_email, session_digest, csrf_token, expires_at)"
                           " VALUES ('ops@example.test', encode(sha256('") + kCookie +
               "'::bytea), 'hex'), 'csrf', now() + interval '1 hour')");
    // Four 03m runs ten minutes apart, from a round hour five hours ago.
    t0_ = (static_cast<long>(std::time(nullptr)) - 5 * 3600) / 3600 * 3600;
    static constexpr const char* kUptime[] = {"1 day 00:00:00", "1 day 00:10:00", "00:05:00", "00:15:00"};
    for (int i = 0; i < 4; ++i) {
      long t = t0_ + i * 600;
      std::string version = i < 2 ? "313249" : "313250";
      std::string body = fmt::format("CPU_USAGE|{}|0.010\nUPTIME|{}|0.001\nREPLICA|{}|0.001\n", 10 + i, kUptime[i],
                                     i < 3 ? "REPLICA" : "PRIMARY");
      // Statement counters (times in milliseconds) and a database's commits, rising run by run.
      // Over the range "a" took the most time, "b" was called most, "c" is the slowest per call.
      body += fmt::format("QUERY_PERFORMANCE|{}|{}|10|1|100|99|SELECT a\nQUERY_PERFORMANCE|{}|{}|2|1|5|99|SELECT b\n"
                          "QUERY_PERFORMANCE|{}|{}|250|1|5|99|SELECT c\n"
                          "0.002\nCONNECTION_POOL_STATS|app|5|{}|0|10|100|1000|900\n"
                          "CONNECTION_POOL_STATS|postgres|1|7|0|1|1|1|1\n0.002\n",
                          100 + 10 * i, 1000 + 500 * i, 50 + 100 * i, 200 + 100 * i, 5 + i, 250 + 250 * i,
                          1000 + 60 * i);
      // In the last run, process 100 holds what 101 and 102 wait for.
      if (i == 3) {
        body += "SESSION_LOCK_WAITS|101|bob|100|alice|2027-01-01 10:00|2027-01-01 09:00\n"
                "SESSION_LOCK_WAITS|102|carol|100|alice|2027-01-01 10:01|2027-01-01 09:00\n0.003\n";
      }
      std::string s = stamp(t, kSaoPaulo);
      uploadPayload(*service_, token_,
                    formatHeaderLine(s, version, "abcdef012345") + body +
                        formatFooterLine({"03M", s, version, "abcdef012345", 3, 3, 0, 0.5, 1, 0.01}));
    }
  }

  // A page's status and body, signed in.
  std::pair<long, std::string> page(const std::string& path) {
    HttpExchange r = httpExchange("GET", service_->url(path),
                                  {{"Cookie", std::string("__Host-vardell-session=") + kCookie}}, "", 20s);
    return {r.reply.status, r.reply.body};
  }

  std::string token_, sid_;
  long t0_ = 0;
};

TEST_F(PagesHistoryTest, RangeZonesChartsAndEventsFromPayloadsAndFromSamples) {
  long from = t0_ - 600, to = t0_ + 3000;
  auto check = [&](const char* where) {
    SCOPED_TRACE(where);
    for (bool utc : {false, true}) {
      long offset = utc ? 0 : kSaoPaulo;
      std::string zone = utc ? "UTC" : "America/Sao_Paulo";
      auto [status, html] = page(fmt::format("/tvx/server/{}?from={}&to={}{}", sid_, from, to, utc ? "&tz=utc" : ""));
      ASSERT_EQ(status, 200) << html;
      EXPECT_NE(html.find(fmt::format("<p id=\"range-shown\">From {} {} to {} {}</p>", clock(from, offset), zone,
                                      clock(to, offset), zone)),
                std::string::npos)
          << zone;
      // The axis: every ten minutes of the zone, from and to included.
      std::vector<std::string> ticks;
      for (long t = from; t <= to; t += 600) ticks.push_back(clock(t, offset).substr(11, 5));
      size_t cpu = html.find("id=\"plot-cpu\""), next = html.find("<figure", cpu + 1);
      ASSERT_NE(cpu, std::string::npos);
      std::string chart = html.substr(cpu, next - cpu);
      EXPECT_EQ(allMatches(chart, "class=\"tick-x\"[^>]*>([^<]*)<"), ticks) << zone;
      EXPECT_EQ(allMatches(chart, "<rect class=\"bucket\"[^>]*><title>([^<]*)</title>"),
                (std::vector<std::string>{clock(t0_, offset) + " " + zone + ": 10 %",
                                          clock(t0_ + 600, offset) + " " + zone + ": 11 %",
                                          clock(t0_ + 1200, offset) + " " + zone + ": 12 %",
                                          clock(t0_ + 1800, offset) + " " + zone + ": 13 %"}));
      // The events, listed and marked on every chart.
      std::vector<std::string> events = {
          clock(t0_ + 900, offset) + " " + zone + ": PostgreSQL restart: pg_uptime uptime: up 00:05:00",
          clock(t0_ + 1200, offset) + " " + zone + ": agent update: agent version: 313249 -&gt; 313250",
          clock(t0_ + 1800, offset) + " " + zone + ": failover: pg_replica role: REPLICA -&gt; PRIMARY"};
      EXPECT_EQ(allMatches(chart, "<g class=\"event\"><title>([^<]*)</title>"), events) << zone;
      EXPECT_NE(html.find("<tr><td>" + clock(t0_ + 1800, offset) + " " + zone +
                          "</td><td>failover</td><td class=\"text\">pg_replica role: REPLICA -&gt; PRIMARY</td></tr>"),
                std::string::npos);
      EXPECT_EQ(allMatches(html, "<g class=\"event\">").size(), 3u * 8) << "the markers on each of the eight charts";
    }
    // The events before the range are not in it.
    auto [status, later] = page(fmt::format("/tvx/server/{}?from={}&to={}", sid_, t0_ + 1900, t0_ + 3600));
    EXPECT_EQ(status, 200);
    EXPECT_NE(later.find("<p id=\"events\">None in this range.</p>"), std::string::npos);
    // The replication page shows the newest role with the failover on its lag chart's range.
    auto [rs, replication] = page(fmt::format("/tvx/server/{}/replication?from={}&to={}&tz=utc", sid_, from, to));
    EXPECT_EQ(rs, 200);
    EXPECT_NE(replication.find("<h2 id=\"drill-title\">Replication</h2>"), std::string::npos);
    EXPECT_NE(replication.find("data-metric=\"pg_replica\" data-field=\"role\">PRIMARY</td>"), std::string::npos);
  };
  check("read from the payloads");

  // Statements over the range by total time (the default), calls or mean
  // time per call, each with its calls, time and mean per call; the chosen
  // column marked, and the other two a link away.
  struct Row {
    std::string statement, calls, time, mean;
  };
  const Row a{"SELECT a", "30", "1.5", "0.05 s"}, b{"SELECT b", "300", "0.3", "0.001 s"},
      c{"SELECT c", "3", "0.75", "0.25 s"};
  const std::string range = fmt::format("?from={}&amp;to={}", rfc3339Text(from), rfc3339Text(to));
  const struct Order {
    std::string sort;  // "" for none in the address
    std::vector<Row> rows;
    std::string marked, said;
  } orders[] = {
      {"", {a, c, b}, "total", "total time"},
      {"total", {a, c, b}, "total", "total time"},
      {"calls", {b, a, c}, "calls", "calls"},
      {"mean", {c, a, b}, "mean", "mean time per call"},
  };
  for (const Order& o : orders) {
    SCOPED_TRACE("sort=" + o.sort);
    auto [ss, statements] = page(fmt::format("/tvx/server/{}/statements?from={}&to={}{}", sid_, from, to,
                                             o.sort.empty() ? "" : "&sort=" + o.sort));
    EXPECT_EQ(ss, 200);
    size_t rises = statements.find("id=\"rises-query_performance\"");
    ASSERT_NE(rises, std::string::npos) << statements;
    std::string table = statements.substr(rises, statements.find("</section>", rises) - rises);
    std::vector<std::string> names, calls, times, means;
    for (const Row& r : o.rows) {
      names.push_back(r.statement);
      calls.push_back(r.calls);
      times.push_back(r.time);
      means.push_back(r.mean);
    }
    EXPECT_EQ(allMatches(table, "<td class=\"text\">([^<]*)</td>"), names);
    EXPECT_EQ(allMatches(table, "data-field=\"calls_total\" data-rise=\"([^\"]*)\""), calls);
    EXPECT_EQ(allMatches(table, "data-field=\"exec_time_seconds_total\" data-rise=\"([^\"]*)\""), times);
    EXPECT_EQ(allMatches(table, "<td class=\"num\">([^<]*)</td></tr>"), means);
    EXPECT_NE(table.find("Statements with the highest total execution time: over the range, top 50 by " + o.said +
                         "</small>"),
              std::string::npos)
        << table;
    EXPECT_EQ(allMatches(table, "<th scope=\"col\" aria-sort=\"descending\"><a id=\"query_performance-by-([a-z]*)\""),
              std::vector<std::string>{o.marked});
    const std::string here = "/tvx/server/" + sid_ + "/statements" + range;
    EXPECT_EQ(allMatches(table, "<a id=\"query_performance-by-[a-z]*\" href=\"([^\"]*)\""),
              (std::vector<std::string>{here + "&amp;sort=calls", here, here + "&amp;sort=mean"}));
    // The range links, the range form, the drill-down links and the way back keep the order.
    const std::string kept = o.marked == "total" ? "" : "&amp;sort=" + o.marked;
    EXPECT_NE(statements.find("<a id=\"back\" href=\"/tvx/server/" + sid_ + range + kept + "\">"), std::string::npos);
    EXPECT_NE(statements.find("<a id=\"range-1h\" href=\"/tvx/server/" + sid_ + "/statements?range=1h" + kept + "\">"),
              std::string::npos);
    EXPECT_EQ(statements.find("name=\"sort\" value=\"" + o.marked + "\">") != std::string::npos, !kept.empty());
    auto [ps, server] = page(fmt::format("/tvx/server/{}?from={}&to={}{}", sid_, from, to,
                                         o.sort.empty() ? "" : "&sort=" + o.sort));
    EXPECT_EQ(ps, 200);
    EXPECT_NE(server.find("<a id=\"drill-statements\" href=\"/tvx/server/" + sid_ + "/statements" + range + kept + "\">"),
              std::string::npos);
    EXPECT_NE(server.find("<a id=\"range-6h\" href=\"/tvx/server/" + sid_ + "?range=6h" + kept + "\">"),
              std::string::npos);
  }
  // Any other order is refused, saying why.
  for (const char* where : {"/statements", ""}) {
    auto [bs, bad] = page(fmt::format("/tvx/server/{}{}?range=1h&sort=rows", sid_, where));
    EXPECT_EQ(bs, 400) << where;
    EXPECT_NE(bad.find("<p class=\"msg\" id=\"message\">sort must be one of total, calls, mean</p>"), std::string::npos);
  }
  // A database's commits as their rise over the hour and its rate.
  auto [ds, databases] = page(fmt::format("/tvx/server/{}/databases?from={}&to={}", sid_, from, to));
  EXPECT_EQ(ds, 200);
  EXPECT_NE(databases.find("<td class=\"num\" data-database=\"app\" data-metric=\"connection_pool_stats\" "
                           "data-field=\"xact_commit_total\" data-rise=\"180\" title=\"180 over the range\">0.05</td>"),
            std::string::npos)
      << databases;
  EXPECT_NE(databases.find("<td class=\"num\" data-database=\"postgres\" data-metric=\"connection_pool_stats\" "
                           "data-field=\"backends\" data-value=\"1\">1</td>"),
            std::string::npos);
  // Who blocks whom.
  auto [ls, locks] = page(fmt::format("/tvx/server/{}/locks?from={}&to={}", sid_, from, to));
  EXPECT_EQ(ls, 200);
  EXPECT_NE(locks.find("<li class=\"blocker\">process 100 (alice) blocks<ul><li>101 (bob)</li><li>102 (carol)</li>"
                       "</ul></li>"),
            std::string::npos)
      << locks;

  // The same once the upkeep has decoded their hours (moved back past them).
  db_->query("UPDATE payloads SET received_at = received_at - interval '3 hours' WHERE server_id = '" + sid_ + "'");
  BinaryRun init = service_->admin({"init-db"});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(db_->query("SELECT count(*) FROM text_facts WHERE server_id = '" + sid_ + "' AND metric = 'agent'"), "2");
  check("read from the samples");

  // A range the page cannot show is refused, saying why.
  auto [status, bad] = page("/tvx/server/" + sid_ + "/locks?from=10&to=20");
  EXPECT_EQ(status, 400);
  EXPECT_NE(bad.find("<p class=\"msg\" id=\"message\">to must be at least a minute after from</p>"), std::string::npos);
  EXPECT_EQ(page("/tvx/server/" + sid_ + "/nosuch").first, 404);
}

}  // namespace
