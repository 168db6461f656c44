// Stored payloads come back as the bytes the agent sent, whatever the
// database's bytea_output says and however the row holds them (the zstd
// frame the payload arrived in, or the text of rows written before): every
// read of them (the newest payload and its download, the arrivals the
// upkeep decodes, the runs merged at init-db) takes the column's binary
// form, never a text rendering of it, and expands a frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "central/central_service.h"
#include "central/registered_host.h"
#include "central/store/db.h"
#include "central/store/payload_codec.h"
#include "central/store/store.h"
#include "protocol/envelope.h"
#include "protocol/payload_format.h"

TEST(PayloadBytesTest, EveryReadGivesTheStoredBytesEvenWithEscapeOutput) {
  if (!postgresAvailableForTests() || !runningAsRoot()) GTEST_SKIP() << "needs VARDELL_TEST_PG=1 and root";
  TestDatabase db;
  TestCertificates certs;
  CentralService service(db, certs);
  ScopedEnv ca("SSL_CERT_FILE", certs.caFile());
  auto host = registerHost(service, "UTC");
  ASSERT_TRUE(host);
  // A backslash and UTF-8 beyond ASCII: bytes that any text rendering of
  // bytea rewrites.
  std::string text = formatHeaderLine("060526140327", "313249", "abcdef012345") +
                     "DISK_SPACE|C:\\data \xc3\xa9t\xc3\xa9|0.012\n" +
                     formatFooterLine({"03M", "060526140339", "313249", "abcdef012345", 1, 1, 0, 0.5, 0, 0.012});
  uploadPayload(service, host->token, text);
  // Kept as a frame, not as the text; the collection stamp beside it.
  EXPECT_EQ(db.query("SELECT codec || ' ' || original_size || ' ' || encode(substring(payload FROM 1 FOR 4), 'hex')"
                     " || ' ' || stamp FROM payloads"),
            "zstd " + std::to_string(text.size()) + " 28b52ffd 2026-05-06 14:03:27");
  db.query("ALTER DATABASE " + db.name() + " SET bytea_output = 'escape'");
  db.query("DELETE FROM server_latest");

  auto conn = Db::connect("dbname=" + db.name());
  ASSERT_TRUE(conn) << conn.error().message;
  ASSERT_EQ((*conn)->exec("SHOW bytea_output")->text(0, 0), "escape");
  auto newest = newestPayload(**conn, host->server_id);
  ASSERT_TRUE(newest && *newest);
  EXPECT_EQ(**newest, text);
  auto arrivals = payloadsReceivedIn(**conn, host->server_id, 0, std::nullopt);
  ASSERT_TRUE(arrivals);
  ASSERT_EQ(arrivals->size(), 1u);
  EXPECT_EQ(arrivals->front().text, text);
  auto runs = runsToBackfill(**conn);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ(runs->front().text, text);
  EXPECT_EQ(runs->front().server_id, host->server_id);
  EXPECT_EQ(runs->front().frequency, "03m");
}

// A row written before payloads were compressed (the text itself, codec
// raw) reads back the same, its download included, next to a compressed
// one; the sha256 PostgreSQL computes over what every reader gives is the
// one the ingest recorded.
TEST(PayloadBytesTest, RawAndCompressedRowsDownloadAsTheBytesUploaded) {
  if (!postgresAvailableForTests() || !runningAsRoot()) GTEST_SKIP() << "needs VARDELL_TEST_PG=1 and root";
  TestDatabase db;
  TestCertificates certs;
  CentralService service(db, certs);
  ScopedEnv ca("SSL_CERT_FILE", certs.caFile());
  auto host = registerHost(service, "America/Sao_Paulo");
  ASSERT_TRUE(host);
  std::string older = formatHeaderLine("060526140027", "313249", "abcdef012345") + "UPTIME|1 day \\ 2 h|0.001\n" +
                      formatFooterLine({"03M", "060526140039", "313249", "abcdef012345", 1, 1, 0, 0.5, 0, 0.001});
  std::string newer = formatHeaderLine("060526140327", "313249", "abcdef012345") +
                      "DISK_SPACE|/dev/sda1 \xc3\xa9|0.012\n" +
                      formatFooterLine({"03M", "060526140339", "313249", "abcdef012345", 1, 1, 0, 0.5, 0, 0.012});
  auto conn = Db::connect("dbname=" + db.name());
  ASSERT_TRUE(conn) << conn.error().message;
  uploadPayload(service, host->token, older);
  // The first as an older build stored it.
  auto made_raw = (*conn)->exec("UPDATE payloads SET codec = 'raw', stamp = NULL, payload = $1 RETURNING 1",
                                {SqlParam::bytes(older)});
  ASSERT_TRUE(made_raw && made_raw->size() == 1);
  uploadPayload(service, host->token, newer);
  db.query("UPDATE payloads SET received_at = received_at - interval '1 minute' WHERE codec = 'raw'");
  EXPECT_EQ(db.query("SELECT string_agg(codec, ',' ORDER BY received_at) FROM payloads"), "raw,zstd");
  auto arrivals = payloadsReceivedIn(**conn, host->server_id, 0, std::nullopt);
  ASSERT_TRUE(arrivals) << arrivals.error().message;
  ASSERT_EQ(arrivals->size(), 2u);
  std::vector<std::string> texts{older, newer};
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ((*arrivals)[i].text, texts[i]);
    auto digest = (*conn)->exec("SELECT encode(sha256($1::bytea), 'hex')", {SqlParam::bytes((*arrivals)[i].text)});
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest->text(0, 0), sha256Hex(texts[i]).value_or(""));
  }
  // Both collection times from the header stamps, in the host's zone (UTC-3).
  EXPECT_EQ(std::to_string(static_cast<long>((*arrivals)[0].collected_unix)) + " " +
                std::to_string(static_cast<long>((*arrivals)[1].collected_unix)),
            db.query("SELECT extract(epoch FROM timestamptz '2026-05-06 17:00:27+00')::bigint || ' ' ||"
                     " extract(epoch FROM timestamptz '2026-05-06 17:03:27+00')::bigint"));
  EXPECT_EQ(db.query("SELECT string_agg(to_char(payload_collected_at(p, s.timezone) AT TIME ZONE 'UTC', 'HH24:MI:SS'),"
                     " ',' ORDER BY p.received_at) FROM payloads p JOIN servers s USING (server_id)"),
            "17:00:27,17:03:27");

  // The download of the newest payload, raw and then compressed.
  std::string email = "owner@example.test", cookie = "cookie-payload-bytes-0123456789";
  ASSERT_EQ(service.admin({"tenant", "add", email}).status, 0);
  db.query("UPDATE servers SET tenant_email = '" + email + "'");
  db.query("INSERT INTO tenant_sessions (tenant_email, session_digest, csrf_token, expires_at) VALUES ('" + email +
           "', '" + sha256Hex(cookie).value() + "', 'csrf', now() + interval '1 hour')");
  auto download = [&] {
    return httpExchange("GET", service.url("/tvx/server/" + host->server_id + "/payload"),
                        {{"Cookie", "__Host-vardell-session=" + cookie}}, "", std::chrono::seconds(20))
        .reply;
  };
  HttpReply compressed = download();
  EXPECT_EQ(compressed.status, 200);
  EXPECT_EQ(compressed.body, newer);
  db.query("DELETE FROM payloads WHERE codec = 'zstd'");
  HttpReply raw = download();
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.body, older);
}

// The zstd frame an agent's envelope carries `text` in, as the ingest opens it.
std::string agentFrame(const std::string& text) {
  EnvelopeKey key = envelopeKey("a passphrase of the payload bytes test").value();
  return openEnvelopeWithFrame(sealEnvelope(text, key).value(), key, 1 << 20).value().frame;
}

// What the ingest keeps of a payload, and what a row's bytes read back as.
TEST(PayloadBytesTest, TheFrameIsKeptWhenSmallerAndReadsBackExactly) {
  std::string text(4000, 'a');
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  std::string frame = agentFrame(text);
  std::string tiny = "#A", tiny_frame = agentFrame(tiny);
  struct Case {
    const std::string* frame;
    std::string_view codec;
    const std::string* stored;
  } cases[] = {{&frame, kCodecZstd, &frame}, {nullptr, kCodecRaw, &text}, {&tiny_frame, kCodecRaw, &tiny}};
  for (const Case& c : cases) {
    const std::string& of = c.stored == &tiny ? tiny : text;
    StoredForm form = storedForm(of, c.frame);
    EXPECT_EQ(form.codec, c.codec);
    EXPECT_EQ(form.bytes, c.stored);
    EXPECT_EQ(payloadText(form.codec, *form.bytes, of.size()).value_or("?"), of);
  }
  struct Bad {
    std::string codec, bytes;
    size_t size;
    std::string error;
  } bad[] = {{"zstd", frame, text.size() - 1, "stored payload: zstd: Destination buffer is too small"},
             {"zstd", frame, text.size() + 1, "stored payload: frame expands to 4000 bytes, not 4001"},
             {"zstd", "#AALL", 5, "stored payload: zstd: Src size is incorrect"},
             {"lz4", text, text.size(), "stored payload: unknown codec 'lz4'"}};
  for (const Bad& b : bad) {
    auto r = payloadText(b.codec, b.bytes, b.size);
    ASSERT_FALSE(r) << b.codec;
    EXPECT_EQ(r.error().message, b.error);
  }
}
