// The schema's upkeep: init-db is idempotent, old day partitions go after
// retention_days, a missing day partition is made when a payload needs it,
// and payloads are compressed with lz4 (out of line when large); an upgrade from
// the schema before the storage layout keeps what was stored.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/http.h"
#include "central/central_service.h"
#include "central/store/db.h"
#include "central/store/schema.h"
#include "protocol/envelope.h"
#include "protocol/messages.h"
#include "protocol/payload_format.h"
#include "protocol/wire.h"

using namespace std::chrono_literals;

TEST(CentralSchemaTest, MigrationsOnceOldPartitionsDroppedMissingOnesMade) {
  if (!postgresAvailableForTests() || !runningAsRoot()) GTEST_SKIP() << "needs VARDELL_TEST_PG=1 and root";
  TestDatabase db;
  TestCertificates certs;
  CentralService service(db, certs, "retention_days = 7\n");
  BinaryRun again = service.admin({"init-db"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "schema is current\n");
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(db.query("SELECT string_agg(version || ':' || name, ',') FROM schema_migrations"),
            "1:0001_schema,2:0002_sign_in,3:0003_payload_storage,4:0004_latest_values,5:0005_samples,"
            "6:0006_claim_codes,7:0007_command_answers,8:0008_fleet_hygiene,9:0009_fleet_labels,"
            "10:0010_alerts,11:0011_storage_layout,12:0012_alert_rule_tags,13:0013_packed_facts_and_payload_codec");

  // A day past retention, with a payload and its acknowledgement in it.
  db.query("SELECT payloads_ensure_partition((now() AT TIME ZONE 'UTC')::date - 8)");
  db.query("INSERT INTO payload_acks VALUES ('srvBold', 'aa', 'ack_old', now() - interval '8 days',"
           " (now() AT TIME ZONE 'UTC')::date - 8)");
  db.query("INSERT INTO payloads VALUES ('srvBold', now() - interval '8 days', 'aa', 'ack_old', '03m', 'c', 1, 'x')");
  std::string old_part = db.query("SELECT 'payloads_' || to_char((now() AT TIME ZONE 'UTC')::date - 8, 'YYYYMMDD')");
  EXPECT_EQ(db.query("SELECT count(*) FROM payloads"), "1");
  // And history of that day: an hour's samples and its text facts.
  db.query("SELECT samples_ensure_partition((now() AT TIME ZONE 'UTC')::date - 8)");
  db.query("INSERT INTO text_facts_by_hour VALUES ('srvBold', date_trunc('day', now()) - interval '8 days', '{agent}',"
           " '{1}', ARRAY[E'version\\x1f{}'], '{2.0}')");
  EXPECT_EQ(db.query("SELECT metric || ' ' || value FROM text_facts"), "agent 2.0");
  ASSERT_EQ(service.admin({"init-db"}).status, 0);
  EXPECT_EQ(db.query("SELECT count(*) FROM text_facts"), "0");
  for (const char* parent : {"samples", "text_facts_by_hour"}) {
    EXPECT_EQ(db.query("SELECT count(*) FROM pg_inherits WHERE inhparent = '" + std::string(parent) + "'::regclass"),
              "4")
        << parent;
  }
  EXPECT_EQ(db.query("SELECT count(*) FROM pg_class WHERE relname = '" + old_part + "'"), "0");
  EXPECT_EQ(db.query("SELECT count(*) FROM payload_acks"), "0");
  EXPECT_EQ(db.query("SELECT count(*) FROM pg_inherits WHERE inhparent = 'payloads'::regclass"), "4");
  EXPECT_EQ(db.query("SELECT count(*) FROM pg_inherits WHERE inhparent = 'payload_acks'::regclass"), "4");

  // Today's partition gone (the day turned before the upkeep ran): the
  // upload makes it and is stored.
  std::string today = db.query("SELECT 'payloads_' || to_char((now() AT TIME ZONE 'UTC')::date, 'YYYYMMDD')");
  db.query("DROP TABLE " + today);
  ScopedEnv ca("SSL_CERT_FILE", certs.caFile());
  RegisterRequest req{"db1", "10.0.0.1", "Debian", "15", "0123456789abcdef", "m", "", {}};
  HttpExchange reg = httpExchange("POST", service.url(kRegisterPath), {}, registerRequestJson(req).dump(), 20s);
  auto who = decodeRegisterResult(reg.reply.body);
  ASSERT_TRUE(who) << reg.reply.body;
  std::string text = formatHeaderLine("060526140327", "313249", "abcdef012345") + "X|1|0.001\n" +
                     formatFooterLine({"03M", "060526140339", "313249", "abcdef012345", 1, 1, 0, 0.1, 0, 0.001});
  HttpExchange up = httpExchange("POST", service.url(kIngestPath),
                                 {{kHeaderAuthorization, kBearerPrefix + who->token_main},
                                  {kHeaderEncrypted, kEnvelopeLabel},
                                  {kHeaderOriginalSize, std::to_string(text.size())}},
                                 *sealEnvelope(text, *envelopeKey(kCentralPassphrase)), 20s);
  EXPECT_EQ(up.reply.status, 200) << up.reply.body;
  EXPECT_EQ(db.query("SELECT count(*) FROM " + today), "1");
  // Payloads are stored as the service wrote them, never compressed again
  // by PostgreSQL, out of line when large: the parent, the partitions that
  // were there when the schema moved on, and the ones made since.
  EXPECT_EQ(db.query("SELECT string_agg(DISTINCT attcompression::text || attstorage::text, ',') FROM pg_attribute"
                     " WHERE attname = 'payload' AND attrelid IN (SELECT inhrelid FROM pg_inherits"
                     " WHERE inhparent = 'payloads'::regclass UNION SELECT 'payloads'::regclass)"),
            "le");
  // Each day partition keeps a row of up to half a page whole.
  EXPECT_EQ(db.query("SELECT string_agg(DISTINCT array_to_string(c.reloptions, ','), ';') FROM pg_inherits i"
                     " JOIN pg_class c ON c.oid = i.inhrelid WHERE i.inhparent = 'payloads'::regclass"),
            "toast_tuple_target=4080");
}

TEST(CentralSchemaTest, RetentionNeverHoldsUploadsBehindALongReadAndDropsTheDayLater) {
  if (!postgresAvailableForTests() || !runningAsRoot()) GTEST_SKIP() << "needs VARDELL_TEST_PG=1 and root";
  TestDatabase db;
  TempDir dir;
  std::string config = dir.file("central.conf");
  writeTestFile(config, "database = dbname=" + db.name() + "\nretention_days = 7\n", 0600);
  ASSERT_EQ(runCentral({"-config", config, "init-db"}).status, 0);
  db.query("SELECT payloads_ensure_partition((now() AT TIME ZONE 'UTC')::date - 8)");
  std::string old_part = db.query("SELECT 'payloads_' || to_char((now() AT TIME ZONE 'UTC')::date - 8, 'YYYYMMDD')");

  // A long read (a report, a dump) holds the table while the upkeep runs.
  auto reader = Db::connect("dbname=" + db.name());
  ASSERT_TRUE(reader) << reader.error().message;
  ASSERT_TRUE((*reader)->exec("BEGIN"));
  ASSERT_TRUE((*reader)->exec("SELECT count(*) FROM payloads"));
  std::atomic<bool> done{false};
  BinaryRun first;
  std::thread retention([&] {
    first = runCentral({"-config", config, "init-db"});
    done = true;
  });
  // Once the drop waits for its lock (or has given up), an upload's insert
  // must not wait behind it for more than a second.
  while (!done && db.query("SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid"
                           " WHERE NOT l.granted AND a.datname = current_database()") == "0") {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto writer = Db::connect("dbname=" + db.name());
  ASSERT_TRUE(writer) << writer.error().message;
  ASSERT_TRUE((*writer)->exec("SET lock_timeout = '1s'"));
  auto inserted = (*writer)->exec(
      "INSERT INTO payloads VALUES ('srvBnow', now(), 'bb', 'ack_now', '03m', 'c', 1, 'x')");
  EXPECT_TRUE(inserted) << inserted.error().message;
  retention.join();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(db.query("SELECT count(*) FROM pg_class WHERE relname = '" + old_part + "'"), "1");

  // The read over, the next pass drops the day.
  ASSERT_TRUE((*reader)->exec("COMMIT"));
  BinaryRun second = runCentral({"-config", config, "init-db"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(db.query("SELECT count(*) FROM pg_class WHERE relname = '" + old_part + "'"), "0");
  EXPECT_EQ(db.query("SELECT count(*) FROM payloads"), "1");
}

// A database at the schema before the storage layout (newest values in one
// object, samples a row per metric and hour, unpartitioned acknowledgements)
// reads the same after init-db: the view's every sample, each metric's
// newest entry, every acknowledgement (filed under its payload's own day).
TEST(CentralSchemaTest, AnUpgradeKeepsHistoryNewestValuesAndAcknowledgements) {
  if (!postgresAvailableForTests() || !runningAsRoot()) GTEST_SKIP() << "needs VARDELL_TEST_PG=1 and root";
  TestDatabase db;
  auto conn = Db::connect("dbname=" + db.name());
  ASSERT_TRUE(conn) << conn.error().message;
  ASSERT_TRUE((*conn)->execScript("CREATE TABLE schema_migrations (version integer PRIMARY KEY, name text NOT NULL,"
                                  " applied_at timestamptz NOT NULL DEFAULT now())"));
  for (const Migration& m : migrations()) {
    if (m.version > 8) break;
    ASSERT_TRUE((*conn)->execScript(m.sql)) << m.name;
    ASSERT_TRUE((*conn)->exec("INSERT INTO schema_migrations (version, name) VALUES ($1, $2)",
                              {std::to_string(m.version), m.name}));
  }
  conn->reset();
  std::string stamp = "060526140327";  // 6 May 2026, the payload's own day
  db.query(
      "INSERT INTO servers (server_id, region, hostname, ip_address, os, pg_version, fingerprint, machine_id,"
      " claim_code_digest, system_profile) VALUES ('srvBup', 'br', 'db1', '10.0.0.1', 'Debian', '15', 'f', 'm', 'c', '{}');"
      "SELECT payloads_ensure_partition((now() AT TIME ZONE 'UTC')::date);"
      "INSERT INTO payloads VALUES ('srvBup', now(), 'aa', 'ack_aa', '03m', 'c', 1,"
      " convert_to('#AALL" + stamp + "313249abcdef012345SN', 'UTF8'));"
      "INSERT INTO payload_acks VALUES ('srvBup', 'aa', 'ack_aa', now()), ('srvBup', 'bb', 'ack_bb', now());"
      "INSERT INTO server_latest (server_id, received_at, collected_at, runs, metrics, failures, failed_metrics)"
      " VALUES ('srvBup', now(), now(), '{\"03m\": [100, 105, 2, 1, 1, 0.5], \"15m\": [90, 95, 1, 1, 0, 0.1]}',"
      " '{\"cpu_usage\": [100, \"03m\", \"0.010\", \"12.5\"], \"deadlocks\": [40, \"03m\", \"0.001\", \"3\"],"
      " \"network_drops\": [90, \"15m\", \"0.002\", \"eth0|rx_drops=1|tx_drops=2\"]}',"
      " '{\"!deadlocks\": [100, \"03m\", \"0.001\"]}', 1);"
      // The hour before may be on the day before.
      "SELECT samples_ensure_partition((now() AT TIME ZONE 'UTC')::date),"
      " samples_ensure_partition((now() AT TIME ZONE 'UTC')::date - 1);"
      "INSERT INTO samples VALUES"
      " ('srvBup', 'cpu_usage', date_trunc('hour', now()), '{100,280}', ARRAY[E'user_ratio\\x1f{}'], '{0.125,0.5}'),"
      " ('srvBup', 'connection_count', date_trunc('hour', now()), '{280,460,640}',"
      "  ARRAY[E'sessions\\x1f{\"database\":\"app\"}', E'sessions\\x1f{\"database\":\"b\"}'], '{5,NaN,7,1,2,NaN}'),"
      " ('srvBup', 'deadlocks', date_trunc('hour', now()) - interval '1 hour', '{40}', ARRAY[E'count\\x1f{}'], '{3}');"
      "INSERT INTO text_facts VALUES"
      " ('srvBup', 'agent', date_trunc('hour', now()), 280, E'version\\x1f{}', '2.1'),"
      " ('srvBup', 'agent', date_trunc('hour', now()), 100, E'version\\x1f{}', '2.0'),"
      " ('srvBup', 'blocked_queries', date_trunc('hour', now()), 100, E'query\\x1f{\"pid\":\"7\"}', 'UPDATE t'),"
      " ('srvBup', 'agent', date_trunc('hour', now()) - interval '1 hour', 40, E'version\\x1f{}', '1.9')");
  const std::string samples =
      "SELECT string_agg(concat_ws(' ', metric, field, labels, extract(epoch FROM ts)::float8, value, hour = date_trunc('hour', now())),"
      " ',' ORDER BY metric, field, labels::text, ts) FROM metric_samples";
  const std::string acks = "SELECT string_agg(concat_ws(' ', sha256, ack_id), ',' ORDER BY sha256) FROM payload_acks";
  std::string before = db.query(samples);
  EXPECT_EQ(before,
            "connection_count sessions {\"database\": \"app\"} 280 5 t,"
            "connection_count sessions {\"database\": \"app\"} 640 7 t,"
            "connection_count sessions {\"database\": \"b\"} 280 1 t,"
            "connection_count sessions {\"database\": \"b\"} 460 2 t,"
            "cpu_usage user_ratio {} 100 0.125 t,cpu_usage user_ratio {} 280 0.5 t,deadlocks count {} 40 3 f");
  std::string latest = db.query("SELECT (metrics || failures)::text FROM server_latest");
  const std::string facts =
      "SELECT string_agg(concat_ws(' ', metric, replace(key, E'\\x1f', '/'), ts, value,"
      " hour = date_trunc('hour', now())), ',' ORDER BY ts, metric) FROM text_facts";
  std::string facts_before = db.query(facts);
  EXPECT_EQ(facts_before,
            "agent version/{} 40 1.9 f,agent version/{} 100 2.0 t,blocked_queries query/{\"pid\":\"7\"} 100 UPDATE t t,"
            "agent version/{} 280 2.1 t");
  EXPECT_EQ(db.query(acks), "aa ack_aa,bb ack_bb");

  TempDir dir;
  std::string config = dir.file("central.conf");
  writeTestFile(config, "database = dbname=" + db.name() + "\n", 0600);
  BinaryRun up = runCentral({"-config", config, "init-db"});
  ASSERT_EQ(up.status, 0) << up.err;
  EXPECT_EQ(up.out, "applied 0009_fleet_labels\napplied 0010_alerts\napplied 0011_storage_layout\n"
                    "applied 0012_alert_rule_tags\napplied 0013_packed_facts_and_payload_codec\n");
  EXPECT_EQ(db.query(samples), before);
  // The text facts, one row per server and hour now, read as before.
  EXPECT_EQ(db.query(facts), facts_before);
  EXPECT_EQ(db.query("SELECT string_agg(cardinality(metrics)::text, ',' ORDER BY hour) FROM text_facts_by_hour"), "1,3");
  // The payload stored as text reads back as text, collected at its stamp.
  EXPECT_EQ(db.query("SELECT codec || ' ' || (stamp IS NULL) || ' ' ||"
                     " to_char(payload_collected_at(p, 'UTC'), 'YYYY-MM-DD HH24:MI:SS') FROM payloads p"),
            "raw true 2026-05-06 14:03:27");
  EXPECT_EQ(db.query("SELECT latest_values('srvBup')::text"), latest);
  EXPECT_EQ(db.query(acks), "aa ack_aa,bb ack_bb");
  // The acknowledgement of the stored payload is filed under its own day.
  EXPECT_EQ(db.query("SELECT day = least(greatest(date '2026-05-06', (now() AT TIME ZONE 'UTC')::date - 1),"
                     " (now() AT TIME ZONE 'UTC')::date + 1) FROM payload_acks WHERE sha256 = 'aa'"),
            "t");
}
