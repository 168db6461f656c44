// Stored payloads come back as the bytes the agent sent, whatever the
// database's bytea_output says: every read of them (the newest payload, the
// arrivals the upkeep decodes, the runs merged at init-db) takes the
// column's binary form, never a text rendering of it.
#include <gtest/gtest.h>

#include <string>

#include "central/central_service.h"
#include "central/registered_host.h"
#include "central/store/db.h"
#include "central/store/store.h"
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
