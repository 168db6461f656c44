// Two service instances on one database, as behind one address: uploads
// split across them are all stored once, and a queued command reaches
// exactly one health reply.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/http.h"
#include "central/central_service.h"
#include "protocol/envelope.h"
#include "protocol/messages.h"
#include "protocol/payload_format.h"
#include "protocol/wire.h"

using namespace std::chrono_literals;

namespace {

TEST(TwoInstancesTest, SplitUploadsAreStoredOnceAndACommandIsDeliveredOnce) {
  if (!postgresAvailableForTests() || !runningAsRoot()) GTEST_SKIP() << "needs VARDELL_TEST_PG=1 and root";
  TestDatabase db;
  TestCertificates certs;
  CentralService a(db, certs), b(db, certs);
  // SSL_CERT_FILE is the OpenSSL variable that names the CA bundle, here the one of the test
  // certificates. It is set before any thread starts, because changing the environment while other
  // threads read it is a data race.
  ScopedEnv ca("SSL_CERT_FILE", certs.caFile());
  const CentralService* instances[] = {&a, &b};
  EnvelopeKey key = *envelopeKey(kCentralPassphrase);

  // Twenty agents: each registers at one instance, uploads there, and sends
  // the same payload again to the other (as an agent's fallback may).
  constexpr int kAgents = 20;
  // Sized up front so that each thread writes only the elements of its own index and needs no
  // lock; growing the vector from the threads would need one.
  std::vector<RegisterResult> agents(kAgents);
  // Agent i owns slots i * 2 and i * 2 + 1, one per upload: agent 3 writes 6 and 7.
  std::vector<std::string> acks(kAgents * 2);
  std::vector<std::thread> threads;
  std::atomic<int> accepted{0};
  for (int i = 0; i < kAgents; ++i) {
    // i is captured by value, since the loop changes it while the thread runs; what is captured by
    // reference outlives the join.
    threads.emplace_back([&, i] {
      const CentralService& first = *instances[i % 2];
      const CentralService& second = *instances[(i + 1) % 2];
      // i + 1 keeps agent 0 from sending sixteen zeros: it sends 0000000000000001, and agent 15
      // sends 0000000000000010.
      RegisterRequest req{"host" + std::to_string(i), "10.0.0." + std::to_string(i), "Debian", "15",
                          fmt::format("{:016x}", i + 1), "m" + std::to_string(i), "", {}};
      HttpExchange reg = httpExchange("POST", first.url(kRegisterPath), {{"Content-Type", "application/json"}},
                                      registerRequestJson(req).dump(), 20s);
      auto result = decodeRegisterResult(reg.reply.body);
      // An early return leaves both slots empty and the count short, which the checks after the
      // join report.
      if (reg.reply.status != 200 || !result) return;
      agents[i] = *result;
      std::string text = formatHeaderLine("060526140327", "313249", "abcdef012345") + "LOAD|" +
                         std::to_string(i) + "|0.001\n" +
                         formatFooterLine({"03M", "060526140339", "313249", "abcdef012345", 1, 1, 0, 0.1, 0, 0.001});
      HttpHeaders h = {{kHeaderAuthorization, kBearerPrefix + result->token_main},
                       {kHeaderEncrypted, kEnvelopeLabel},
                       {kHeaderOriginalSize, std::to_string(text.size())}};
      for (int k = 0; k < 2; ++k) {
        const CentralService& to = k == 0 ? first : second;
        HttpExchange up = httpExchange("POST", to.url(kIngestPath), h, *sealEnvelope(text, key), 20s);
        auto reply = parseAPIResponse(up.reply.body);
        if (up.reply.status == 200 && reply) {
          acks[i * 2 + k] = reply->ack_id;
          ++accepted;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), kAgents * 2);
  for (int i = 0; i < kAgents; ++i) {
    // Needed beside the comparison, because two failed uploads would leave two equal empty
    // strings.
    EXPECT_FALSE(acks[i * 2].empty());
    EXPECT_EQ(acks[i * 2], acks[i * 2 + 1]) << "agent " << i;
  }
  // Forty accepted uploads leave twenty rows. The distinct count rules out one agent stored twice
  // while another is missing.
  EXPECT_EQ(db.query("SELECT count(*) || ' ' || count(DISTINCT server_id) FROM payloads"), "20 20");
  EXPECT_NE(a.log().find(" POST /tvx/v3x/ingest 200 "), std::string::npos);
  EXPECT_NE(b.log().find(" POST /tvx/v3x/ingest 200 "), std::string::npos);

  // One command, forty concurrent health requests over both instances.
  const RegisterResult& target = agents[0];
  ASSERT_EQ(a.admin({"command", target.server_id_ext, "rotate"}).status, 0);
  std::atomic<int> delivered{0}, healthy{0};
  // The joined threads must go, as joining one a second time throws std::system_error.
  threads.clear();
  for (int i = 0; i < 40; ++i) {
    threads.emplace_back([&, i] {
      HttpExchange ex = httpExchange("GET", instances[i % 2]->url(kHealthPath),
                                     {{kHeaderAuthorization, kBearerPrefix + target.token_main}}, "", 20s);
      auto h = parseHealthResponse(ex.reply.body);
      if (ex.reply.status != 200 || !h) return;
      // Counted apart from the deliveries, so that a single delivery cannot come from the other
      // requests having failed.
      ++healthy;
      EXPECT_EQ(h->server_id_ext, target.server_id_ext);
      if (h->cmd == "rotate") ++delivered;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(healthy.load(), 40);
  EXPECT_EQ(delivered.load(), 1);
}

}  // namespace
