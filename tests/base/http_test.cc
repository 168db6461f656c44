// The HTTP layer against the fake central service over real TLS.
#include "base/http.h"

#include <gtest/gtest.h>

#include "fake_central.h"
#include "test_support.h"

using namespace std::chrono_literals;

TEST(HttpTest, PostOverTlsWithHeadersStatusAndBody) {
  FakeCentral fake;
  ScopedEnv trust("SSL_CERT_FILE", fake.caFile());
  fake.setRoute("POST /echo", {jsonReply({{"ok", true}}, 201)});
  HttpExchange ex = httpExchange("POST", fake.url("https", "/echo"),
                                 {{"X-Empty", ""}, {"X-One", "1"}}, std::string(5000, 'b'), 5s);
  EXPECT_EQ(ex.error, "");
  EXPECT_EQ(ex.failure, HttpFailure::kNone);
  EXPECT_EQ(ex.reply.status, 201);
  EXPECT_EQ(ex.reply.body, "{\"ok\": true}");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].scheme, "https");
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, std::string(5000, 'b'));
  // An absent header would give nullopt, as Expect does below, so the empty string proves the
  // header was sent.
  EXPECT_EQ(reqs[0].header("X-Empty"), "");  // sent although empty
  EXPECT_EQ(reqs[0].header("X-One"), "1");
  // An Expect header would ask the server for a go-ahead before the 5000-byte body is sent, which
  // can cost a wait.
  EXPECT_EQ(reqs[0].header("Expect"), std::nullopt);
}

TEST(HttpTest, FailuresAreToldApartByKind) {
  FakeCentral fake;
  RefusingPort refusing;
  SilentListener silent;
  {
    // A server whose certificate the trust store does not vouch for.
    ScopedEnv trust("SSL_CERT_FILE", fixturePath("patroni/version.txt"));
    // The trust file is a plain version text without certificates, so the handshake fails and no
    // reply headers can arrive.
    HttpExchange ex = httpExchange("GET", fake.url("https", "/x"), {}, "", 5s);
    EXPECT_EQ(ex.failure, HttpFailure::kTLS) << ex.error;
    EXPECT_FALSE(ex.headers_received);
  }
  HttpExchange refused =
      httpExchange("GET", "http://" + refusing.hostPort() + "/x", {}, "", 5s);
  EXPECT_EQ(refused.failure, HttpFailure::kConnect) << refused.error;
  // The listener never answers, so only the 300 ms limit ends the call; the kind must be a
  // timeout, not a failed connection.
  HttpExchange slow = httpExchange("GET", "https://" + silent.hostPort() + "/x", {}, "", 300ms);
  EXPECT_EQ(slow.failure, HttpFailure::kTimeout) << slow.error;
  EXPECT_TRUE(slow.error.starts_with("Get \"https://" + silent.hostPort() + "/x\": "))
      << slow.error;
  // A scheme other than HTTP or HTTPS is a fault of the request itself, not of the network.
  HttpExchange bad = httpExchange("GET", "ftp://127.0.0.1/x", {}, "", 1s);
  EXPECT_EQ(bad.failure, HttpFailure::kBadRequest) << bad.error;
}

TEST(HttpTest, UnsetAddressFailsAtOnceNamingTheKey) {
  HttpExchange ex = httpExchange("GET", "https://<unset:br_ingest_hosts>/tvx/v3x/health", {}, "", 5s);
  EXPECT_EQ(ex.failure, HttpFailure::kNotConfigured);
  EXPECT_EQ(ex.error,
            "Get \"https://<unset:br_ingest_hosts>/tvx/v3x/health\": address not configured: set "
            "br_ingest_hosts in pg_vardell.conf");
  // The key is the text between "<unset:" and ">"; an address without that marker gives an empty
  // string, as below.
  EXPECT_EQ(unsetSettingOf("http://<unset:internal_ingest_url>/api/metrics"),
            "internal_ingest_url");
  EXPECT_EQ(unsetSettingOf("https://127.0.0.1/x"), "");
}

TEST(HttpTest, HeaderValuesWithLineBreaksAreNeverSent) {
  FakeCentral fake;
  fake.setRoute("POST /ingest", {textReply(200, "ok")});
  std::string url = fake.url("http", "/ingest");
  // Covers CR LF, a lone LF, a lone CR and a NUL byte. The last string needs its explicit length
  // of 4, since it would otherwise end at the NUL.
  for (const std::string& value :
       {std::string("n1\r\nX-Planted: yes"), std::string("n1\nX-Planted: yes"),
        std::string("n1\rX"), std::string("n1\0X", 4)}) {
    HttpExchange ex = httpExchange("POST", url, {{"X-Health-NanoId", value}}, "body", 5s);
    EXPECT_EQ(ex.failure, HttpFailure::kBadRequest);
    EXPECT_EQ(ex.error, "Post \"" + url + "\": header X-Health-NanoId holds a line break");
  }
  // The service is running and has the route, so an empty list proves that the refusal comes
  // before anything is sent.
  EXPECT_TRUE(fake.requests().empty());
}

TEST(HttpTest, ReplyBodiesAreCapped) {
  FakeCentral fake;
  TempDir dir;
  // One byte over the default cap, the smallest body that must fail.
  writeTestFile(dir.file("big"), std::string(kMaxReplyBodyBytes + 1, 'x'));
  FakeReply big;
  big.body_file = dir.file("big");
  fake.setRoute("GET /big", {big});
  fake.setRoute("GET /small", {textReply(200, std::string(1000, 's'))});
  HttpExchange ex = httpExchange("GET", fake.url("http", "/big"), {}, "", 10s);
  EXPECT_EQ(ex.failure, HttpFailure::kTooLarge);
  EXPECT_EQ(ex.error, "Get \"" + fake.url("http", "/big") + "\": reply body exceeds 8388608 bytes");
  // The headers came in before the body grew too large, so a caller can tell this from a service
  // that never replied.
  EXPECT_TRUE(ex.headers_received);
  // The last argument replaces the default cap. The cap itself is still allowed: 1000 bytes pass
  // with a cap of 1000 and fail with 999.
  HttpExchange exact = httpExchange("GET", fake.url("http", "/small"), {}, "", 10s, 1000);
  EXPECT_EQ(exact.error, "");
  EXPECT_EQ(exact.reply.body.size(), 1000u);
  HttpExchange over = httpExchange("GET", fake.url("http", "/small"), {}, "", 10s, 999);
  EXPECT_EQ(over.failure, HttpFailure::kTooLarge);
}

// Only true loopback hosts skip the proxy of the environment; a name that
// merely begins like one goes through it.
TEST(HttpTest, ProxyBypassIsExactForLoopback) {
  FakeCentral proxy;
  FakeCentral direct;
  proxy.setRoute("*", {textReply(200, "via proxy")});
  direct.setRoute("*", {textReply(200, "direct")});
  ScopedEnv p1("http_proxy", proxy.url("http", ""));
  ScopedEnv p2("HTTPS_PROXY", proxy.url("http", ""));
  // Both spellings are cleared, otherwise a bypass list on the test machine could send requests
  // past the proxy and change the result.
  ScopedEnv n1("no_proxy", nullptr);
  ScopedEnv n2("NO_PROXY", nullptr);
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto body = httpGet("http://" + host + ":" + std::to_string(direct.port()) + "/a", {}, 5s);
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(*body, "direct") << host;
  }
  // The proxy receives the absolute URL: no name is resolved here.
  auto body = httpGet("http://127.x.example/b", {}, 5s);
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(*body, "via proxy");
  auto reqs = proxy.requests();
  // Only the request for the lookalike name is recorded, so the two loopback requests above did
  // not pass through the proxy.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "http://127.x.example/b");
  // The operator's own no_proxy list still applies to other hosts (0.0.0.0
  // reaches this machine without being a loopback name).
  ScopedEnv mine("no_proxy", "0.0.0.0");
  // Without the list this host would go to the proxy, so the answer "direct" and the unchanged
  // count of 1 show that the list was honoured.
  auto mine_body = httpGet("http://0.0.0.0:" + std::to_string(direct.port()) + "/c", {}, 5s);
  ASSERT_TRUE(mine_body) << mine_body.error().message;
  EXPECT_EQ(*mine_body, "direct");
  EXPECT_EQ(proxy.requests().size(), 1u);
}
