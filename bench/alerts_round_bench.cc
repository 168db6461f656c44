// One alert evaluation round over a synthetic fleet, in process: SERVERS
// servers (100 per tenant), each with the newest values of the metrics the
// built-in rules read and a few dozen more, every tenant with RULES rules of
// its own (gauges and counters). Prints the CPU seconds of judging the
// round (parsing each server's newest values included), the round's
// changes, and the same for a second round that carries the first's state
// (the steady case: nothing new). With a connection string as third
// argument it seeds that (migrated, empty) database with the same fleet and
// measures whole rounds as the service runs them: reading, judging and
// writing, wall time and this process's CPU (the database's is not in it).
#include <sys/resource.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "central/alerts/evaluate.h"
#include "central/alerts/runner.h"
#include "central/store/db.h"

namespace {

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string metricsOf(int i, double t) {
  nlohmann::json m = nlohmann::json::object();
  auto put = [&](const char* name, std::vector<std::string> lines) {
    nlohmann::json e = {t, "03m", "0.010"};
    for (auto& l : lines) e.push_back(l);
    m[name] = e;
  };
  put("pg_connections", {fmt::format("{}/100", 20 + i % 80)});
  put("replication_lag", {fmt::format("{}", i % 90)});
  put("cache_hit", {fmt::format("{}", 85 + i % 15)});
  put("disk_space", {"/dev/sda1|50G|20G|30G|40%|/", fmt::format("/dev/sdb1|500G|400G|100G|{}%|/var/lib/postgresql", 70 + i % 30),
                     "tmpfs|1G|0|1G|0%|/run"});
  put("txid_wraparound", {"app|200000000|1947483647|ok", "postgres|1000|2147482647|ok", "template1|1000|2147482647|ok"});
  put("long_transactions", {fmt::format("{}|app|app|{}|active", 1000 + i, 300 + i % 4000)});
  put("session_lock_waits", {});
  put("connection_count", {"app|30|10|18|2", "postgres|2|1|1|0", "reports|5|1|4|0"});
  put("connection_pool_stats", {fmt::format("app|30|{}|10|5000|900000|1|2", 1000000 + i * 7 + static_cast<int>(t)),
                                "postgres|2|100|0|10|1000|1|2"});
  for (int k = 0; k < 40; ++k) {
    put(("filler_" + std::to_string(k)).c_str(), {fmt::format("{}|{}|{}", k, i, k * i)});
  }
  return m.dump();
}

}  // namespace

int main(int argc, char** argv) {
  int servers = argc > 1 ? std::atoi(argv[1]) : 10000;
  int rules_per_tenant = argc > 2 ? std::atoi(argv[2]) : 20;
  double now = 1800000000;
  EvalInput in;
  in.now = now;
  in.alertmanager_urls = {"http://127.0.0.1:9093"};
  int tenants = (servers + 99) / 100;
  for (int i = 0; i < servers; ++i) {
    std::string runs = fmt::format("{{\"03m\":[{0},{0},90,90,0,2.5],\"60m\":[{0},{0},20,20,0,3.0]}}", now - 60);
    in.servers.push_back({fmt::format("srvB{:012}", i), fmt::format("db{}", i), fmt::format("t{}@bench.test", i / 100),
                          runs, metricsOf(i, now - 60), {}});
  }
  const char* fields[][3] = {{"pg_connections", "sessions", ">"}, {"connection_count", "active", ">"},
                             {"connection_pool_stats", "xact_commit_total", ">"}, {"replication_lag", "seconds", ">"},
                             {"disk_space", "used_ratio", ">"}};
  for (int t = 0; t < tenants; ++t) {
    for (int r = 0; r < rules_per_tenant; ++r) {
      const auto& f = fields[r % 5];
      in.rules.push_back({std::to_string(t * rules_per_tenant + r), fmt::format("t{}@bench.test", t), f[0], f[1], {},
                          f[2], 50.0 + r, 0, "warning", "", ""});
    }
    in.targets.push_back({std::to_string(t), fmt::format("t{}@bench.test", t), "webhook", "https://hooks.bench.test/", "", ""});
  }
  double t0 = cpuSeconds();
  AlertRoundWrite first = evaluateRound(in);
  double t1 = cpuSeconds();
  in.states = first.upserts;
  in.memory = first.memory;
  in.now += 30;
  AlertRoundWrite second = evaluateRound(in);
  double t2 = cpuSeconds();
  std::printf("servers %d, tenant rules %d each\n", servers, rules_per_tenant);
  std::printf("first round:  %.3f s CPU, %zu alerts written, %zu notifications\n", t1 - t0, first.upserts.size(),
              first.outbox.size());
  std::printf("steady round: %.3f s CPU, %zu alerts changed, %zu notifications\n", t2 - t1, second.upserts.size(),
              second.outbox.size());
  if (argc <= 3) return 0;
  auto db = Db::connect(argv[3]);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().message.c_str());
    return 1;
  }
  auto run = [&](const std::string& sql) {
    if (auto r = (*db)->execScript(sql); !r) {
      std::fprintf(stderr, "%s\n", r.error().message.c_str());
      std::exit(1);
    }
  };
  for (int t = 0; t < tenants; ++t) run(fmt::format("INSERT INTO tenants (email) VALUES ('t{}@bench.test')", t));
  for (int i = 0; i < servers; i += 500) {
    std::string servers_sql = "INSERT INTO servers (server_id, region, hostname, ip_address, os, pg_version, fingerprint,"
                              " machine_id, claim_code_digest, system_profile, tenant_email) VALUES ";
    std::string latest_sql = "INSERT INTO server_latest (server_id, received_at, collected_at, runs) VALUES ";
    std::string lines_sql = "INSERT INTO latest_lines (server_id, frequency, collected_at, metrics) VALUES ";
    for (int k = i; k < std::min(servers, i + 500); ++k) {
      const AlertServerRow& r = in.servers[k];
      std::string sep = k == i ? "" : ",";
      servers_sql += fmt::format("{}('{}','br','{}','10.0.0.1','Debian','15','f{}','m','c','{{}}','{}')", sep,
                                 r.server_id, r.hostname, k, r.tenant);
      latest_sql += fmt::format("{}('{}', now(), now(), '{}')", sep, r.server_id, r.runs);
      lines_sql += fmt::format("{}('{}', '03m', now(), '{}')", sep, r.server_id, r.metrics);
    }
    run(servers_sql);
    run(latest_sql);
    run(lines_sql);
  }
  for (const AlertRuleRow& r : in.rules) {
    run(fmt::format("INSERT INTO alert_rules (tenant_email, metric, field, op, threshold, for_s, severity)"
                    " VALUES ('{}', '{}', '{}', '{}', {}, 0, 'warning')", r.tenant, r.metric, r.field, r.op, r.threshold));
  }
  ServiceContext ctx;
  ctx.settings.database = argv[3];
  ctx.settings.alertmanager_urls = {"http://127.0.0.1:9"};
  (void)takeAlertLease(**db, "bench", 600);
  for (const char* which : {"first", "steady", "steady"}) {
    auto w0 = std::chrono::steady_clock::now();
    double c0 = cpuSeconds();
    auto round = runAlertRound(**db, ctx, "bench");
    double c1 = cpuSeconds();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    if (!round || !*round) {
      std::fprintf(stderr, "round failed: %s\n", round ? "lease lost" : round.error().message.c_str());
      return 1;
    }
    std::printf("%s round with the database: %.3f s wall, %.3f s CPU of the service\n", which, wall, c1 - c0);
  }
  return 0;
}
