// Rules as typed are checked against the metric catalogue with messages
// that name what is wrong, and one evaluation round moves each alert
// pending -> firing -> resolved with its notifications, judged on literal
// newest values (no database: the round is a pure function).
#include <gtest/gtest.h>

#include <tuple>

#include <nlohmann/json.hpp>

#include "central/alerts/evaluate.h"
#include "central/alerts/rules.h"

namespace {

TEST(AlertRuleCheckTest, WhatIsWrongIsNamed) {
  struct Case {
    RuleDraft draft;
    std::string error;  // "" when accepted
  };
  const Case cases[] = {
      {{"pg_connections", "sessions", {}, ">", "5", "5m", "warning", "", ""}, ""},
      {{"PG_CONNECTIONS", "sessions", {}, ">=", "0.5", "0", "info", "", ""}, ""},
      {{"connection_count", "active", {"database=app"}, "!=", "3", "90s", "critical", "", ""}, ""},
      {{"pg_conections", "sessions", {}, ">", "5", "5m", "warning", "", ""}, "no metric named \"pg_conections\""},
      {{"pg_connections", "session", {}, ">", "5", "5m", "warning", "", ""},
       "metric pg_connections has no field \"session\" (its numbers: sessions, max_connections)"},
      {{"blocked_queries", "wait_event", {}, ">", "5", "5m", "warning", "", ""},
       "field wait_event of metric blocked_queries is text, not a number (its numbers: none)"},
      {{"connection_count", "active", {"db=app"}, ">", "5", "5m", "warning", "", ""},
       "metric connection_count has no label \"db\" (its labels: database)"},
      {{"connection_count", "active", {"database"}, ">", "5", "5m", "warning", "", ""},
       "label matcher \"database\" is not key=value"},
      {{"pg_connections", "sessions", {}, "=>", "5", "5m", "warning", "", ""},
       "operator \"=>\" is not one of >, >=, <, <=, ==, !="},
      {{"pg_connections", "sessions", {}, ">", "many", "5m", "warning", "", ""}, "threshold \"many\" is not a number"},
      {{"pg_connections", "sessions", {}, "<", "0", "5m", "warning", "", ""},
       "threshold < 0 is impossible: sessions is never negative (never true)"},
      {{"cache_hit", "ratio", {}, ">", "1.5", "5m", "warning", "", ""},
       "threshold > 1.5 is impossible: ratio is a ratio from 0 to 1 (never true)"},
      {{"cache_hit", "ratio", {}, "<=", "1", "5m", "warning", "", ""},
       "threshold <= 1 is impossible: ratio is a ratio from 0 to 1 (always true)"},
      {{"pg_connections", "sessions", {}, ">", "5", "5 minutes", "warning", "", ""},
       "duration \"5 minutes\" is not one such as 30s, 5m, 2h or 1d"},
      {{"pg_connections", "sessions", {}, ">", "5", "8d", "warning", "", ""}, "duration \"8d\" is longer than 7d"},
      {{"pg_connections", "sessions", {}, ">", "5", "5m", "page", "", ""},
       "severity \"page\" is not one of critical, warning, info"},
      // A scope is one server or one tag, the tag of the form a server's has.
      {{"pg_connections", "sessions", {}, ">", "5", "5m", "warning", "", "Env:Prod"}, ""},
      {{"pg_connections", "sessions", {}, ">", "5", "5m", "warning", "srvBaaa", "env:prod"},
       "a rule is scoped to a server or to a tag, not both (server \"srvBaaa\", tag \"env:prod\")"},
      {{"pg_connections", "sessions", {}, ">", "5", "5m", "warning", "", "env prod"},
       "tag \"env prod\" is not 1 to 32 of a-z, 0-9 and . _ - : = /"},
      {{"pg_connections", "sessions", {}, ">", "5", "5m", "warning", "", std::string(33, 'a')},
       "tag \"" + std::string(33, 'a') + "\" is not 1 to 32 of a-z, 0-9 and . _ - : = /"},
  };
  for (const Case& c : cases) {
    auto r = checkRule(c.draft);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.draft.metric << ": " << (r ? "" : r.error().message);
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  auto ok = checkRule({"connection_count", "active", {"database=app"}, ">", "3", "90s", "critical", "", ""});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->metric, "connection_count");
  EXPECT_EQ(ok->labels.at("database"), "app");
  EXPECT_EQ(ok->for_s, 90);
  auto tagged = checkRule({"pg_connections", "sessions", {}, ">", "5", "0", "warning", " ", " Env:Prod "});
  ASSERT_TRUE(tagged) << tagged.error().message;
  EXPECT_EQ(tagged->tag, "env:prod");
  EXPECT_EQ(tagged->server_id, "");
}

TEST(AlertRuleCheckTest, DurationsReadAndWrite) {
  const std::pair<const char*, int> cases[] = {{"0", 0}, {"30s", 30}, {"5m", 300}, {"2h", 7200}, {"1d", 86400}};
  for (const auto& [text, s] : cases) {
    auto d = parseDuration(text, kMaxForSeconds);
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(*d, s);
    EXPECT_EQ(formatDuration(s), s == 0 ? "0s" : text);
  }
  for (const char* bad : {"", "m", "-5m", "5", "5w", "1.5h"}) EXPECT_FALSE(parseDuration(bad, kMaxForSeconds)) << bad;
}

// A server of tenant t@example.com whose newest run (03m) arrived at
// `received` and gave `metrics` (name -> value lines).
AlertServerRow server(double received, const std::map<std::string, std::vector<std::string>>& metrics,
                      double collected = -1, const std::string& failures = "{}") {
  if (collected < 0) collected = received;
  nlohmann::json m = nlohmann::json::object();
  for (const auto& [name, lines] : metrics) {
    nlohmann::json e = {collected, "03m", "0.010"};
    for (const std::string& l : lines) e.push_back(l);
    m[name] = e;
  }
  nlohmann::json runs = {{"03m", {collected, received, 3, 3, 0, 0.5}}};
  // The failures beside the values, as the store gives them.
  nlohmann::json newest = {nlohmann::json::parse(failures), m};
  return {"srvBaaa", "db1", "t@example.com", runs.dump(), newest.dump(), {}};
}

// Applies a round's writes to the states, as the database does.
void applyRound(std::vector<AlertStateRow>& states, const AlertRoundWrite& w) {
  for (const AlertEnd& e : w.ends) {
    std::erase_if(states, [&](const AlertStateRow& a) { return a.server_id == e.server_id && a.key == e.key; });
  }
  for (const AlertStateRow& u : w.upserts) {
    auto it = std::find_if(states.begin(), states.end(),
                           [&](const AlertStateRow& a) { return a.server_id == u.server_id && a.key == u.key; });
    if (it == states.end()) {
      states.push_back(u);
    } else {
      *it = u;
    }
  }
}

std::string channels(const AlertRoundWrite& w) {
  std::string out;
  for (const OutboxRow& o : w.outbox) {
    std::string status = o.channel == "webhook" ? nlohmann::json::parse(o.body)["status"].get<std::string>() : "";
    out += (out.empty() ? "" : " ") + o.channel + (status.empty() ? "" : ":" + status);
  }
  return out;
}

TEST(AlertRoundTest, PendingFiringResolvedWithOneNotificationEach) {
  AlertRuleRow rule{"7", "t@example.com", "pg_connections", "sessions", {}, ">", 5, 60, "warning", "", ""};
  NotifyTargetRow hook{"3", "t@example.com", "webhook", "https://hooks.example.com/a", "", ""};
  NotifyTargetRow mail{"4", "t@example.com", "email", "ops@example.com", "", ""};
  std::vector<AlertStateRow> states;
  struct Step {
    double now;
    std::string sessions;  // the newest line's sessions
    bool silenced;
    std::string state;     // of the rule's alert after the round, "" when none
    std::string outbox;
  };
  // Over 5 at 1000 (pending), below once at 1030 (gone, nothing sent: no
  // flapping on one sample), over again from 1060, firing after its minute
  // at 1120 (sent once), still firing at 1150 (nothing again), resolved at
  // 1180 (sent once). Then a silence holds back a firing until it ends.
  const Step steps[] = {
      {1000, "7", false, "pending", ""},
      {1030, "2", false, "", ""},
      {1060, "7", false, "pending", ""},
      {1120, "8", false, "firing", "alertmanager webhook:firing email"},
      {1150, "8", false, "firing", ""},
      {1180, "1", false, "", "alertmanager webhook:resolved email"},
      {1200, "9", true, "pending", ""},
      {1260, "9", true, "firing", ""},
      {1290, "9", false, "firing", "alertmanager webhook:firing email"},
  };
  for (const Step& s : steps) {
    EvalInput in;
    in.now = s.now;
    in.eval_s = 30;
    in.servers = {server(s.now - 10, {{"pg_connections", {s.sessions + "/100"}}})};
    in.rules = {rule};
    in.states = states;
    in.targets = {hook, mail};
    in.alertmanager_urls = {"http://127.0.0.1:9093"};
    if (s.silenced) in.silences = {{"1", "t@example.com", "srvBaaa", 0, s.now + 1, "upgrade", "operator"}};
    AlertRoundWrite w = evaluateRound(in);
    applyRound(states, w);
    std::string state;
    for (const AlertStateRow& a : states) {
      if (a.alertname == "pg_connections_sessions") state = a.state;
    }
    EXPECT_EQ(state, s.state) << "at " << s.now;
    EXPECT_EQ(channels(w), s.outbox) << "at " << s.now;
  }
}

TEST(AlertRoundTest, WhatTheReceiversGet) {
  AlertRuleRow rule{"7", "t@example.com", "pg_connections", "sessions", {}, ">", 5, 0, "critical", "", ""};
  EvalInput in;
  in.now = 1767225600;  // 2026-01-01 00:00:00 UTC
  in.servers = {server(in.now - 10, {{"pg_connections", {"7/100"}}})};
  in.rules = {rule};
  in.targets = {{"3", "t@example.com", "webhook", "https://hooks.example.com/a", "", ""},
                {"4", "t@example.com", "email", "ops@example.com", "", ""}};
  in.alertmanager_urls = {"http://127.0.0.1:9093"};
  AlertRoundWrite w = evaluateRound(in);
  ASSERT_EQ(w.outbox.size(), 3u);
  EXPECT_EQ(w.outbox[0].body,
            "[{\"annotations\":{\"summary\":\"pg_connections.sessions > 5\",\"value\":\"7\"},"
            "\"endsAt\":\"2026-01-01T00:04:00Z\",\"generatorURL\":\"\",\"labels\":{\"alertname\":"
            "\"pg_connections_sessions\",\"host\":\"db1\",\"rule_id\":\"7\",\"server_id\":\"srvBaaa\","
            "\"severity\":\"critical\",\"tenant\":\"t@example.com\"},\"startsAt\":\"2026-01-01T00:00:00Z\"}]");
  auto hook = nlohmann::json::parse(w.outbox[1].body);
  EXPECT_EQ(hook["version"], "4");
  EXPECT_EQ(hook["status"], "firing");
  EXPECT_EQ(hook["groupLabels"], nlohmann::json({{"tenant", "t@example.com"}}));
  EXPECT_EQ(hook["commonLabels"]["alertname"], "pg_connections_sessions");
  EXPECT_EQ(hook["alerts"][0]["status"], "firing");
  EXPECT_EQ(hook["alerts"][0]["endsAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(hook["alerts"][0]["fingerprint"].get<std::string>().size(), 16u);
  auto mail = nlohmann::json::parse(w.outbox[2].body);
  EXPECT_EQ(mail["subject"], "[FIRING:1] pg_vardell alerts of t@example.com");
  EXPECT_EQ(mail["text"],
            "Firing pg_connections_sessions on db1 (srvBaaa): pg_connections.sessions > 5\n"
            "  severity critical, value 7, since 2026-01-01T00:00:00Z\n");
}

TEST(AlertRoundTest, BuiltInRules) {
  struct Case {
    const char* what;
    double received_age;  // seconds before now
    std::map<std::string, std::vector<std::string>> metrics;
    std::string firing;  // alertname, "" for none
    std::string failures = "{}";  // server_latest.failures
  };
  const Case cases[] = {
      {"a 03m server silent for 8 minutes", 480, {}, ""},
      {"a 03m server silent for 10 minutes", 600, {}, "ServerStopped"},
      {"a full file system", 10, {{"disk_space", {"/dev/sda1|10G|9.5G|0.5G|95%|/"}}}, "FilesystemFull"},
      {"a file system with room", 10, {{"disk_space", {"/dev/sda1|10G|5G|5G|50%|/"}}}, ""},
      {"a transaction ID age near wraparound", 10, {{"txid_wraparound", {"app|1600000000|547483647|warn"}}},
       "XidWraparound"},
      {"a transaction open for two hours", 10, {{"long_transactions", {"42|app|appdb|7200|idle in transaction"}}},
       "LongTransaction"},
      {"a Patroni member stopped", 10,
       {{"ha_patroni_api_cluster", {"pg2|replica|stopped|http://pg2:8008/patroni|pg2|5432|3||0|false"}}},
       "PatroniMemberDown"},
      {"an agent a release behind, for a day", 10, {{"collector_telemetry", {"version|3.13.249", "uptime_minutes|0.1"}}},
       "AgentOutdated"},
      {"an agent on the release", 10, {{"collector_telemetry", {"version|3.13.250"}}}, ""},
      // cpu_usage last good 10 minutes ago, its 03m runs failing since: 3 failed runs.
      {"a metric failing in its last 3 runs", 10, {{"cpu_usage", {"12.5"}}}, "MetricFailing",
       "{\"!cpu_usage\":[99990,\"03m\",\"0.001\"]}"},
      {"a metric failing in its last 2 runs", 10, {{"cpu_usage", {"12.5"}}}, "",
       "{\"!cpu_usage\":[99760,\"03m\",\"0.001\"]}"},
  };
  for (const Case& c : cases) {
    EvalInput in;
    in.now = 100000;
    in.servers = {server(in.now - c.received_age, c.metrics, in.now - 600, c.failures)};
    in.released_version = "3.13.250";
    // Each pending for a day already, so rules with a "for" show as firing.
    for (const AlertStateRow& a : evaluateRound(in).upserts) {
      AlertStateRow old = a;
      old.active_since = in.now - 86400;
      in.states.push_back(old);
    }
    std::vector<AlertStateRow> states = in.states;
    applyRound(states, evaluateRound(in));
    std::string firing;
    for (const AlertStateRow& a : states) {
      if (a.state == "firing") firing += (firing.empty() ? "" : " ") + a.alertname;
    }
    EXPECT_EQ(firing, c.firing) << c.what;
  }
}

TEST(AlertRoundTest, ATagScopedRuleJudgesTheServersCarryingTheTagNow) {
  AlertRuleRow rule{"5", "t@example.com", "pg_connections", "sessions", {}, ">", 5, 0, "warning", "", "env:prod"};
  // Every server is over the threshold; the tags say which the rule judges.
  // Round by round: srvBbbb gains the tag, srvBaaa loses it (its alert
  // resolves), and another tenant's server with the tag is never judged.
  struct Server {
    std::string id, tenant;
    std::vector<std::vector<std::string>> tags;  // per round
  };
  const Server servers[] = {
      {"srvBaaa", "t@example.com", {{"env:prod", "db"}, {"env:prod"}, {"db"}}},
      {"srvBbbb", "t@example.com", {{"env:staging"}, {"env:prod"}, {"env:prod"}}},
      {"srvBccc", "t@example.com", {{}, {}, {}}},
      {"srvBddd", "other@example.com", {{"env:prod"}, {"env:prod"}, {"env:prod"}}},
  };
  const char* firing[] = {"srvBaaa", "srvBaaa srvBbbb", "srvBbbb"};
  const char* ended[] = {"", "", "srvBaaa"};
  std::vector<AlertStateRow> states;
  for (int round = 0; round < 3; ++round) {
    EvalInput in;
    in.now = 1000 + 30 * round;
    for (const Server& s : servers) {
      AlertServerRow row = server(in.now - 10, {{"pg_connections", {"7/100"}}});
      row.server_id = s.id;
      row.tenant = s.tenant;
      row.tags = s.tags[round];
      in.servers.push_back(row);
    }
    in.rules = {rule, rule};
    in.rules[1].tenant = "other@example.com";
    in.rules[1].tag = "env:test";
    in.states = states;
    AlertRoundWrite w = evaluateRound(in);
    applyRound(states, w);
    std::string on, off;
    for (const AlertStateRow& a : states) on += (on.empty() ? "" : " ") + a.server_id + (a.state == "firing" ? "" : ":" + a.state);
    for (const auto& e : w.ends) off += (off.empty() ? "" : " ") + e.server_id;
    EXPECT_EQ(on, firing[round]) << "round " << round;
    EXPECT_EQ(off, ended[round]) << "round " << round;
  }
}

TEST(AlertRoundTest, VersionsBehind) {
  const std::tuple<const char*, const char*, double> cases[] = {
      {"3.13.249", "3.13.250", 1}, {"3.12.900", "3.13.1", 1}, {"3.13.250", "3.13.250", 0}, {"3.14.0", "3.13.250", 0},
      {"3.13", "3.13.1", 1},       {"dev", "3.13.250", 0},    {"3.13.250", "", 0},         {"3..1", "3.13.250", 0},
  };
  for (const auto& [a, b, behind] : cases) EXPECT_EQ(versionsBehind(a, b), behind) << a << " " << b;
}

TEST(AlertRoundTest, CountersAreComparedAsRates) {
  // xact_commit_total rises by 600 in 60 s: 10 per second, over 5.
  AlertRuleRow rule{"9", "t@example.com", "connection_pool_stats", "xact_commit_total", {{"database", "app"}}, ">", 5, 0,
                    "info", "", ""};
  std::vector<AlertMemoryRow> memory;
  std::vector<AlertStateRow> states;
  const std::pair<double, const char*> runs[] = {{1000, "1000"}, {1060, "1600"}, {1120, "1700"}};
  const char* expect[] = {"", "firing", ""};
  for (int i = 0; i < 3; ++i) {
    EvalInput in;
    in.now = runs[i].first + 5;
    in.servers = {server(runs[i].first, {{"connection_pool_stats", {std::string("app|3|") + runs[i].second + "|0|0|0|0|0"}}})};
    in.rules = {rule};
    in.memory = memory;
    in.states = states;
    AlertRoundWrite w = evaluateRound(in);
    applyRound(states, w);
    for (const AlertMemoryRow& m : w.memory) {
      std::erase_if(memory, [&](const AlertMemoryRow& o) { return o.key == m.key; });
      memory.push_back(m);
    }
    std::string state = states.empty() ? "" : states.front().state;
    EXPECT_EQ(state, expect[i]) << i;
  }
}

}  // namespace
