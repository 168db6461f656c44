// The JSON API and the SQL view against the real service: API tokens made,
// listed and revoked from the command line; another tenant's server is not
// found; the newest values and the series equal the payloads' values, at
// their collection times, whether read from payloads not decoded yet or
// from the samples the upkeep decoded; counters come out as rates.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http.h"
#include "central/central_service.h"
#include "central/history/samples.h"
#include "central/registered_host.h"
#include "protocol/envelope.h"
#include "protocol/messages.h"
#include "protocol/payload_format.h"
#include "protocol/wire.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// ddmmyyHHMMSS of a Unix time, in UTC (the test host's profile zone).
std::string stampOf(long t) {
  std::time_t tt = t;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:02}{:02}{:02}{:02}{:02}{:02}", tm.tm_mday, tm.tm_mon + 1, tm.tm_year % 100, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

class ApiTest : public ServiceTest {
 protected:
  void SetUp() override {
    startService();
    if (IsSkipped()) return;
    ASSERT_EQ(service_->admin({"tenant", "add", "ops@example.test"}).status, 0);
    ASSERT_EQ(service_->admin({"tenant", "add", "other@example.test"}).status, 0);
    auto host = registerHost(*service_, "UTC");
    ASSERT_TRUE(host);
    agent_token_ = host->token;
    sid_ = host->server_id;
    db_->query("UPDATE servers SET tenant_email = 'ops@example.test' WHERE server_id = '" + sid_ + "'");
    BinaryRun made = service_->admin({"token", "add", "ops@example.test", "grafana"});
    ASSERT_EQ(made.status, 0) << made.err;
    token_ = made.out.substr(0, made.out.size() - 1);
    now_ = static_cast<long>(std::time(nullptr));
  }

  void upload(long collected, const std::string& freq, const std::string& body) {
    std::string stamp = stampOf(collected);
    std::string text = formatHeaderLine(stamp, "313249", "abcdef012345") + body +
                       formatFooterLine({freq, stamp, "313249", "abcdef012345", 5, 4, 1, 0.5, 1, 0.01});
    uploadPayload(*service_, agent_token_, text);
  }

  // GET of an API path with the tenant's token (or `auth`); the status and the parsed body.
  std::pair<long, json> get(const std::string& path, const std::string& auth = "") {
    HttpExchange r = httpExchange("GET", service_->url(path),
                                  {{"Authorization", "Bearer " + (auth.empty() ? token_ : auth)}}, "", 20s);
    return {r.reply.status, json::parse(r.reply.body, nullptr, false)};
  }

  // Three 03m runs, 10 minutes apart, five hours ago: a scalar, a row of
  // fields, a labelled table, a counter (with a reset in the third run), a
  // text fact and a failure.
  void uploadThreeRuns() {
    long t0 = now_ - 5 * 3600;
    for (int i = 0; i < 3; ++i) {
      std::string deadlocks = i == 2 ? "DEADLOCKS|1|0.001\n" : fmt::format("DEADLOCKS|{}|0.001\n", 10 + i * 6);
      upload(t0 + i * 600, "03M",
             fmt::format("CPU_USAGE|{}|0.010\n", 10 + i) +
                 "MEMORY_USAGE|7982|3011|37.7|0.004\n"
                 "CONNECTION_COUNT|app|5|2|3|0\nCONNECTION_COUNT|postgres|" + std::to_string(1 + i) + "|1|0|0\n0.004\n" +
                 deadlocks + "KERNEL_VERSION|6.1.0-" + std::to_string(i < 2 ? 18 : 20) + "-amd64|0.001\n" +
                 "WAL_COUNT|ERROR|0.001\n");
    }
  }

  // The payloads as if each had arrived when it was collected, then their
  // hours decoded by init-db as after an upgrade.
  void decodeAsReceivedWhenCollected() {
    db_->query("UPDATE payloads p SET received_at = payload_collected_at(p, 'UTC') + interval '5 seconds'"
               " WHERE server_id = '" + sid_ + "'");
    BinaryRun init = service_->admin({"init-db"});
    ASSERT_EQ(init.status, 0) << init.err;
  }
  // For each decoded hour in order, whether it names an earlier hour's keys.
  std::string keyRowsOfHours() {
    return db_->query("SELECT string_agg((keys_hour IS NOT NULL)::text, ',' ORDER BY hour) FROM samples"
                      " WHERE server_id = '" + sid_ + "'");
  }

  std::string agent_token_, sid_, token_;
  long now_ = 0;
};

TEST_F(ApiTest, TokensFromTheCommandLineAndWhoMaySeeWhat) {
  EXPECT_TRUE(token_.starts_with("pgv_")) << token_;
  EXPECT_EQ(token_.size(), 47u);
  EXPECT_EQ(db_->query("SELECT count(*) FROM api_tokens WHERE token_digest LIKE '%" + token_.substr(4) + "%'"), "0");
  BinaryRun again = service_->admin({"token", "add", "ops@example.test", "grafana"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "pg_vardell_central: token add: the tenant already has a token named grafana\n");
  BinaryRun nobody = service_->admin({"token", "add", "nobody@example.test", "x"});
  EXPECT_EQ(nobody.err, "pg_vardell_central: token add: no tenant nobody@example.test\n");

  auto [status, servers] = get("/tvx/api/v1/servers");
  ASSERT_EQ(status, 200);
  ASSERT_EQ(servers["servers"].size(), 1u);
  EXPECT_EQ(servers["servers"][0]["server_id"], sid_);
  EXPECT_EQ(servers["servers"][0]["host"], "db1");

  // Another tenant sees no servers, and this one's answers 404 as the pages do.
  std::string other = service_->admin({"token", "add", "other@example.test", "script"}).out;
  other.pop_back();
  EXPECT_EQ(get("/tvx/api/v1/servers", other).second["servers"].size(), 0u);
  EXPECT_EQ(get("/tvx/api/v1/latest?server=" + sid_, other).first, 404);
  EXPECT_EQ(get("/tvx/api/v1/latest?server=nosuch", token_).first, 404);

  // No credentials, a wrong token, plain HTTP.
  HttpExchange none = httpExchange("GET", service_->url("/tvx/api/v1/servers"), {}, "", 20s);
  EXPECT_EQ(none.reply.status, 401);
  EXPECT_EQ(none.reply.body, R"({"error":"sign in, or present an API token"})");
  EXPECT_EQ(get("/tvx/api/v1/servers", "pgv_wrong").first, 401);
  HttpExchange plain = httpExchange("GET", service_->httpUrl("/tvx/api/v1/servers"),
                                    {{"Authorization", "Bearer " + token_}}, "", 20s);
  EXPECT_EQ(plain.reply.status, 404);

  BinaryRun list = service_->admin({"token", "list", "ops@example.test"});
  EXPECT_TRUE(list.out.starts_with("NAME                     CREATED               REVOKED\ngrafana ")) << list.out;
  EXPECT_TRUE(list.out.ends_with(" -\n")) << list.out;
  EXPECT_EQ(list.out.find(token_), std::string::npos);
  BinaryRun revoked = service_->admin({"token", "revoke", "ops@example.test", "grafana"});
  EXPECT_EQ(revoked.out, "revoked grafana\n");
  EXPECT_EQ(get("/tvx/api/v1/servers").first, 401);
  EXPECT_EQ(service_->admin({"token", "revoke", "ops@example.test", "grafana"}).status, 1);

  // The catalogue needs no credentials of a tenant, only the API's path.
  auto [cs, catalogue] = get("/tvx/api/v1/metrics");
  ASSERT_EQ(cs, 200);
  EXPECT_EQ(catalogue["metrics"].size(), 156u);
}

TEST_F(ApiTest, LatestAndSeriesEqualThePayloadsWhereverTheyAreRead) {
  uploadThreeRuns();
  long t0 = now_ - 5 * 3600;
  auto [status, latest] = get("/tvx/api/v1/latest?server=" + sid_);
  ASSERT_EQ(status, 200) << latest.dump();
  std::map<std::string, json> by_metric;
  for (const json& m : latest["metrics"]) by_metric[m["metric"]] = m;
  // A scalar, in its base unit (a ratio, not a percentage).
  EXPECT_DOUBLE_EQ(by_metric["cpu_usage"]["lines"][0]["values"]["user_ratio"].get<double>(), 0.12);
  EXPECT_EQ(by_metric["cpu_usage"]["frequency"], "03m");
  // A row of fields.
  EXPECT_DOUBLE_EQ(by_metric["memory_usage"]["lines"][0]["values"]["total_bytes"].get<double>(), 7982.0 * 1048576);
  // A labelled table.
  ASSERT_EQ(by_metric["connection_count"]["lines"].size(), 2u);
  EXPECT_EQ(by_metric["connection_count"]["lines"][1]["labels"]["database"], "postgres");
  EXPECT_EQ(by_metric["connection_count"]["lines"][1]["values"]["sessions"], 3);
  // A text fact, and a failed metric with no value yet.
  EXPECT_EQ(by_metric["kernel_version"]["lines"][0]["texts"]["release"], "6.1.0-20-amd64");
  EXPECT_EQ(by_metric["wal_count"]["failed"]["frequency"], "03m");
  EXPECT_EQ(by_metric["wal_count"]["lines"].size(), 0u);
  EXPECT_EQ(by_metric["wal_count"].contains("collected"), false);
  EXPECT_EQ(latest["runs"][0]["frequency"], "03m");

  std::string range = fmt::format("&from={}&to={}&step=60", t0 - 60, t0 + 1800);
  auto series = [&](const std::string& q) {
    auto [s, body] = get("/tvx/api/v1/series?server=" + sid_ + q + range);
    EXPECT_EQ(s, 200) << body.dump();
    return body;
  };
  auto check = [&](const char* where) {
    SCOPED_TRACE(where);
    json cpu = series("&metric=cpu_usage&field=user_ratio");
    EXPECT_EQ(cpu["unit"], "ratio");
    ASSERT_EQ(cpu["series"].size(), 1u);
    const json& pts = cpu["series"][0]["points"];
    ASSERT_EQ(pts.size(), 3u) << cpu.dump();
    for (int i = 0; i < 3; ++i) {
      EXPECT_DOUBLE_EQ(pts[i][0].get<double>(), static_cast<double>(t0 + i * 600));
      EXPECT_DOUBLE_EQ(pts[i][3].get<double>(), (10 + i) / 100.0);
    }
    // One label set of a table.
    json conns = series("&metric=connection_count&field=sessions&label=database:postgres");
    ASSERT_EQ(conns["series"].size(), 1u);
    EXPECT_EQ(conns["series"][0]["labels"]["database"], "postgres");
    EXPECT_EQ(conns["series"][0]["points"][2][3], 3);
    // A counter as a rate per second; the reset adds nothing.
    json rate = series("&metric=deadlocks&field=total");
    EXPECT_EQ(rate["rate"], true);
    ASSERT_EQ(rate["series"][0]["points"].size(), 1u) << rate.dump();
    EXPECT_DOUBLE_EQ(rate["series"][0]["points"][0][3].get<double>(), 6.0 / 600);
  };
  check("read from the payloads");

  // The same once the upkeep has decoded their hour (moved back past it).
  db_->query("UPDATE payloads SET received_at = received_at - interval '3 hours' WHERE server_id = '" + sid_ + "'");
  BinaryRun init = service_->admin({"init-db"});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_NE(init.out.find("hours of stored payloads into samples"), std::string::npos) << init.out;
  EXPECT_EQ(db_->query("SELECT count(*) > 0 FROM samples WHERE server_id = '" + sid_ + "'"), "t");
  check("read from the samples");

  // The view: every sample at its collection time; the text fact where it changed.
  EXPECT_EQ(db_->query("SELECT string_agg(value::text || '@' || (extract(epoch FROM ts)::bigint - " +
                       std::to_string(t0) + ")::text, ',' ORDER BY ts) FROM metric_samples WHERE server_id = '" +
                       sid_ + "' AND metric = 'cpu_usage' AND field = 'user_ratio'"),
            "0.1@0,0.11@600,0.12@1200");
  EXPECT_EQ(db_->query("SELECT string_agg(value, ',' ORDER BY ts) FROM text_facts WHERE server_id = '" + sid_ +
                       "' AND metric = 'kernel_version'"),
            "6.1.0-18-amd64,6.1.0-20-amd64");
  EXPECT_EQ(db_->query("SELECT has_table_privilege('vardell_reader', 'metric_samples', 'SELECT')::text || "
                       "has_table_privilege('vardell_reader', 'payloads', 'SELECT')::text"),
            "truefalse");

  // Bad questions are answered with what is wrong.
  auto [s1, b1] = get("/tvx/api/v1/series?server=" + sid_ + "&metric=kernel_version&field=release");
  EXPECT_EQ(s1, 400);
  EXPECT_EQ(b1["error"], "metric kernel_version has no number field release");
  auto [s2, b2] = get("/tvx/api/v1/series?server=" + sid_ + "&metric=cpu_usage&field=user_ratio&from=yesterday");
  EXPECT_EQ(s2, 400);
  EXPECT_EQ(b2["error"], "from and to must be RFC 3339 times or Unix seconds");
}

// Runs of two frequencies in one hour carry different metrics at different
// times: decoded into the hour's one row, each sample reads back at its own
// collection time and no run lends a sample to a metric it lacked.
TEST_F(ApiTest, TwoFrequenciesInOneHourReadBackFromTheSamplesAtTheirOwnTimes) {
  long t0 = now_ - 5 * 3600;
  upload(t0, "03M", "CPU_USAGE|10|0.010\n");
  upload(t0 + 300, "15M", "NETWORK_DROPS|eth0|rx_drops=1|tx_drops=2|0.002\n");
  upload(t0 + 600, "03M", "CPU_USAGE|11|0.010\nNETWORK_DROPS|eth0|rx_drops=4|tx_drops=2|0.002\n");
  db_->query("UPDATE payloads SET received_at = received_at - interval '3 hours' WHERE server_id = '" + sid_ + "'");
  BinaryRun init = service_->admin({"init-db"});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(db_->query("SELECT string_agg(metric || ' ' || field || ' ' || labels::text || ' ' || value::text || '@' ||"
                       " (extract(epoch FROM ts)::bigint - " + std::to_string(t0) +
                       ")::text, ',' ORDER BY metric, field, ts) FROM metric_samples WHERE server_id = '" + sid_ + "'"),
            "cpu_usage user_ratio {} 0.1@0,cpu_usage user_ratio {} 0.11@600,"
            "network_drops receive_drops_total {\"interface\": \"eth0\"} 1@300,"
            "network_drops receive_drops_total {\"interface\": \"eth0\"} 4@600,"
            "network_drops transmit_drops_total {\"interface\": \"eth0\"} 2@300,"
            "network_drops transmit_drops_total {\"interface\": \"eth0\"} 2@600");
  // A counter's rate between the two frequencies' runs.
  auto [status, rate] = get(fmt::format("/tvx/api/v1/series?server={}&metric=network_drops&field=receive_drops_total"
                                        "&from={}&to={}&step=60", sid_, t0 - 60, t0 + 1800));
  ASSERT_EQ(status, 200) << rate.dump();
  ASSERT_EQ(rate["series"].size(), 1u) << rate.dump();
  ASSERT_EQ(rate["series"][0]["points"].size(), 1u) << rate.dump();
  EXPECT_DOUBLE_EQ(rate["series"][0]["points"][0][3].get<double>(), 3.0 / 300);
}

// An hour whose series are those of an earlier hour of its day names that
// hour for its keys instead of storing them again, and reads the same; an
// hour with a new series stores its own.
TEST_F(ApiTest, AnHourWithTheSeriesOfAnEarlierOneReadsTheSame) {
  long t = now_ - now_ % 86400 - 86400 + 10 * 3600;  // yesterday, 10:00 UTC
  upload(t, "03M", "CPU_USAGE|10|0.010\n");
  upload(t + 3600, "03M", "CPU_USAGE|11|0.010\n");
  upload(t + 7200, "03M", "CPU_USAGE|12|0.010\nDEADLOCKS|5|0.001\n");
  ASSERT_NO_FATAL_FAILURE(decodeAsReceivedWhenCollected());
  EXPECT_EQ(keyRowsOfHours(),
            "false,true,false");
  EXPECT_EQ(db_->query("SELECT string_agg(metric || ' ' || field || ' ' || value::text || '@' ||"
                       " (extract(epoch FROM ts)::bigint - " + std::to_string(t) +
                       ")::text, ',' ORDER BY metric, field, ts) FROM metric_samples WHERE server_id = '" + sid_ + "'"),
            "cpu_usage user_ratio 0.1@0,cpu_usage user_ratio 0.11@3600,cpu_usage user_ratio 0.12@7200,"
            "deadlocks total 5@7200");
  auto [status, cpu] = get(fmt::format("/tvx/api/v1/series?server={}&metric=cpu_usage&field=user_ratio"
                                       "&from={}&to={}&step=60", sid_, t - 60, t + 7260));
  ASSERT_EQ(status, 200) << cpu.dump();
  ASSERT_EQ(cpu["series"].size(), 1u) << cpu.dump();
  const json& pts = cpu["series"][0]["points"];
  ASSERT_EQ(pts.size(), 3u) << cpu.dump();
  for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(pts[i][3].get<double>(), (10 + i) / 100.0);
}

// A labelled table of counters over hours of one day (an hour naming an
// earlier one's keys, databases coming and going, one missing from a run,
// a reset) and a run not decoded yet: each series the API gives equals
// the uploaded values made into rates and buckets by the pure functions,
// for one field, one label set, ranges starting after the key row of
// their hours, or after a database's last sample, and a range of the run
// not decoded yet alone.
TEST_F(ApiTest, ManySeriesReadFromTheSamplesAndThePayloadsEqualTheUploadedValues) {
  const long t = now_ - now_ % 86400 - 86400 + 10 * 3600;  // yesterday, 10:00 UTC
  const std::vector<std::string> databases = {"app", "gone", "postgres", "shop", "zeta"};
  const std::vector<std::string> fields = {"backends",        "xact_commit_total", "xact_rollback_total",
                                           "blks_read_total", "blks_hit_total",    "tup_returned_total",
                                           "tup_fetched_total"};
  std::vector<SamplePoint> uploaded;
  auto run = [&](long at, int i) {
    std::string body;
    for (size_t d = 0; d < databases.size(); ++d) {
      if (databases[d] == "zeta" && i < 6) continue;  // from 12:00 on
      if (databases[d] == "gone" && i > 1) continue;  // at 10:00 and 10:20 only
      if (databases[d] == "shop" && i == 3) continue;
      body += "CONNECTION_POOL_STATS|" + databases[d];
      for (size_t f = 0; f < fields.size(); ++f) {
        double v = f == 0 ? static_cast<double>((i + d) % 5)
                          : 1000.0 * static_cast<double>(d + 1) + static_cast<double>(i * i * (f + 1)) + 0.25 * f;
        if (databases[d] == "postgres" && i >= 8 && f > 0) v = static_cast<double>(i - 8) * 3;  // a reset
        body += fmt::format("|{}", v);
        uploaded.push_back({static_cast<double>(at), seriesKey(fields[f], {{"database", databases[d]}}), v});
      }
      body += "\n";
    }
    upload(at, "03M", body + "0.004\n");
  };
  for (int i = 0; i < 12; ++i) run(t + i * 1200, i);  // 10:00 to 13:40
  ASSERT_NO_FATAL_FAILURE(decodeAsReceivedWhenCollected());
  EXPECT_EQ(keyRowsOfHours(),
            "false,false,false,true");
  run(now_ - 120, 12);  // not decoded yet

  struct Case {
    std::string field, label;
    double from, to, step;
  };
  const std::vector<Case> cases = {
      {"xact_commit_total", "", t - 60.0, now_ + 60.0, 0},
      {"xact_commit_total", "", t - 60.0, t + 4 * 3600.0, 60},
      {"backends", "", t - 60.0, t + 4 * 3600.0, 600},
      {"blks_hit_total", "database:postgres", t - 60.0, t + 4 * 3600.0, 300},
      {"tup_fetched_total", "", t + 2 * 3600 + 600.0, t + 4 * 3600.0, 60},
      {"backends", "", t + 3 * 3600 + 600.0, t + 4 * 3600.0, 60},  // the key row an hour before
      {"backends", "", t + 3000.0, t + 4 * 3600.0, 60},             // "gone" read, with no sample in it
      {"tup_returned_total", "", now_ - 3600.0, now_ + 60.0, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field + " " + c.label + " " + std::to_string(c.from - t));
    auto [status, answer] = get(fmt::format("/tvx/api/v1/series?server={}&metric=connection_pool_stats&field={}"
                                            "&from={}&to={}{}{}", sid_, c.field, c.from, c.to,
                                            c.step > 0 ? fmt::format("&step={}", c.step) : "",
                                            c.label.empty() ? "" : "&label=" + c.label));
    ASSERT_EQ(status, 200) << answer.dump();
    bool rate = c.field != "backends";
    double lead = rate ? 3600 : 0;
    std::vector<SamplePoint> points;
    for (const SamplePoint& p : uploaded) {
      SeriesKeyParts parts = splitSeriesKey(p.key);
      if (parts.field != c.field || p.ts < c.from - lead || p.ts > c.to) continue;
      if (!c.label.empty() && "database:" + parts.labels["database"] != c.label) continue;
      points.push_back(p);
    }
    std::vector<SeriesAnswer> expected = bucketPoints(points, rate, c.from, c.to, answer["step"].get<double>());
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(answer["series"].size(), expected.size()) << answer.dump();
    for (size_t i = 0; i < expected.size(); ++i) {
      const json& got = answer["series"][i];
      EXPECT_EQ(got["labels"]["database"], splitSeriesKey(expected[i].key).labels["database"]);
      ASSERT_EQ(got["points"].size(), expected[i].buckets.size()) << got.dump();
      for (size_t b = 0; b < expected[i].buckets.size(); ++b) {
        const Bucket& e = expected[i].buckets[b];
        const json& g = got["points"][b];
        EXPECT_EQ(g[0].get<double>(), e.t);
        EXPECT_EQ(g[1].get<double>(), e.min);
        EXPECT_EQ(g[2].get<double>(), e.max);
        EXPECT_EQ(g[3].get<double>(), e.mean);
        EXPECT_EQ(g[4].get<int>(), e.count);
      }
    }
  }
}

}  // namespace
