// Malformed, oversized and hostile requests against the real service: each
// gets its 4xx and a short JSON error, stores nothing, and the next good
// upload is accepted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <zstd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/http.h"
#include "central/central_service.h"
#include "protocol/envelope.h"
#include "protocol/messages.h"
#include "protocol/payload_format.h"
#include "protocol/wire.h"

using namespace std::chrono_literals;

namespace {

// The suite's service is configured with this cap. The expected error texts spell it out as
// 1048576, so a new value here means editing those strings too.
constexpr size_t kMaxBody = 1 << 20;

// The header and footer fields are fixed, so these payloads share one collector id and differ only
// in the number on the metric line. Callers use separate ranges of `n` (1, 77, from 1001, from
// 2001) to keep the texts distinct.
std::string payloadText(int n) {
  return formatHeaderLine("060526140327", "313249", "abcdef012345") +
         "CPU_USAGE|" + std::to_string(n) + "|0.012\n" +
         formatFooterLine({"03M", "060526140339", "313249", "abcdef012345", 1, 1, 0, 0.5, 0, 0.012});
}

EnvelopeKey testKey() { return *envelopeKey(kCentralPassphrase); }

// Seals an arbitrary zstd frame the way the agent seals its own.
std::string sealFrame(const std::string& frame) {
  // Layout: a 12-byte nonce, the ciphertext, then a 16-byte tag. GCM does not pad, so the
  // ciphertext is as long as the frame: a 100-byte frame seals to 128 bytes before Base64.
  std::string sealed(12 + frame.size() + 16, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  RAND_bytes(out, 12);
  EnvelopeKey key = testKey();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  // The nonce is read from the front of the output, where RAND_bytes has just put it. Twelve bytes
  // is GCM's default length, so no call to set it is needed.
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), out);
  EVP_EncryptUpdate(ctx, out + 12, &n, reinterpret_cast<const unsigned char*>(frame.data()),
                    static_cast<int>(frame.size()));
  // GCM has no last block to write, but the tag can be fetched only after this call.
  EVP_EncryptFinal_ex(ctx, out + 12 + n, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out + 12 + frame.size());
  EVP_CIPHER_CTX_free(ctx);
  return base64Encode(sealed);
}

// A small frame that does not declare its size and expands to 64 MiB.
std::string zstdBomb() {
  // 64 times the 1 MiB cap, and zeros compress to almost nothing, so the sealed body itself stays
  // well below max_body_bytes.
  std::string zeros(64 << 20, '\0');
  ZSTD_CCtx* c = ZSTD_createCCtx();
  // With ZSTD_e_end in a single call, zstd would otherwise write the content size into the frame
  // header, and a reader could refuse the frame from that number alone. Without it, the excess
  // shows only while unpacking.
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  // Space for the worst case lets the single compress call below finish the frame; the unused tail
  // is cut off afterwards.
  std::string frame(ZSTD_compressBound(zeros.size()), '\0');
  ZSTD_inBuffer in{zeros.data(), zeros.size(), 0};
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  ZSTD_compressStream2(c, &out, &in, ZSTD_e_end);
  ZSTD_freeCCtx(c);
  frame.resize(out.pos);
  return frame;
}

// A status of 0 means that no response headers arrived; `body` then holds the transport error, so
// a failed expectation prints the cause.
struct Reply {
  long status = 0;
  std::string body;
};

// One service, database and registered host are shared by the tests of this suite, so rows pile up
// from test to test. Tests therefore compare counts before and after a request instead of
// expecting absolute numbers of payloads.
class BadInputTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves `service_` null, which SetUp turns into a skip for each test.
    if (!postgresAvailableForTests() || !runningAsRoot()) return;
    // The service is built from the database and the certificates, so both must exist before it
    // and outlive it.
    db_ = new TestDatabase;
    certs_ = new TestCertificates;
    // The 2-second limit is what the slow-client test runs into; the other tests have to deliver
    // their requests within it.
    service_ = new CentralService(*db_, *certs_,
                                  "max_body_bytes = " + std::to_string(kMaxBody) + "\nrequest_time_limit_s = 2\n");
    // Must be set before the first request below, so that the client accepts the certificate the
    // test CA issued.
    ca_ = new ScopedEnv("SSL_CERT_FILE", certs_->caFile());
    auto r = post(kRegisterPath, registerBody("bad-input-host"), {});
    auto result = decodeRegisterResult(r.body);
    // On failure `registered_` stays empty. Nothing is asserted here; SetUp's check of the token
    // then fails each test.
    if (r.status == 200 && result) registered_ = *result;
  }
  static void TearDownTestSuite() {
    // Reverse order of construction. After a skipped setup the pointers are null, and deleting
    // null does nothing.
    delete ca_;
    delete service_;
    delete certs_;
    delete db_;
    service_ = nullptr;
  }
  void SetUp() override {
    // A missing environment skips the test, while a service that started but did not register the
    // host fails it.
    if (!service_) GTEST_SKIP() << "needs VARDELL_TEST_PG=1 and root";
    ASSERT_FALSE(registered_.token_main.empty());
  }

  // Only the host name varies. The fingerprint has the form the service demands, 16 lower-case hex
  // digits, so a refusal of such a body comes from another field.
  static std::string registerBody(const std::string& host) {
    return registerRequestJson({host, "10.0.0.9", "Debian", "15", "0123456789abcdef", "mid", "", {}}).dump();
  }

  static Reply send(const std::string& method, const std::string& path, const std::string& body,
                    HttpHeaders headers) {
    HttpExchange ex = httpExchange(method, service_->url(path), headers, body, 20s, 64 << 20);
    // The reply counts as soon as its headers have arrived, even if the exchange also reports an
    // error. That matters for refusals sent before the whole body has been read.
    return {ex.headers_received ? ex.reply.status : 0, ex.headers_received ? ex.reply.body : ex.error};
  }
  static Reply post(const std::string& path, const std::string& body, HttpHeaders headers) {
    return send("POST", path, body, headers);
  }

  // Builds the headers of a valid upload of `text`; refused cases then change one of them. The
  // original size is that of the plain text, not of the sealed body. The collector id is the 36
  // characters after the leading '#', here AALL060526140327313249abcdef012345SN. `text` must not
  // be empty, or substr throws.
  static HttpHeaders ingestHeaders(const std::string& text, const std::string& token) {
    return {{"Content-Type", "application/octet-stream"},
            {kHeaderAuthorization, kBearerPrefix + token},
            {kHeaderEncrypted, kEnvelopeLabel},
            {kHeaderOriginalSize, std::to_string(text.size())},
            {kHeaderFrequency, "03m"},
            {kHeaderCollectorId, text.substr(1, 36)}};
  }

  static std::string storedCount() { return db_->query("SELECT count(*) FROM payloads"); }

  // A good upload right after: accepted and stored.
  void expectGoodUpload() {
    // Static, so the number keeps rising across tests and each good upload in the run has a text
    // of its own.
    static int n = 0;
    std::string text = payloadText(1000 + ++n);
    std::string before = storedCount();
    Reply r = post(kIngestPath, *sealEnvelope(text, testKey()), ingestHeaders(text, registered_.token_main));
    EXPECT_EQ(r.status, 200) << r.body;
    // Exactly one more row: this would also notice a refused request whose payload was stored
    // late, between the two counts.
    EXPECT_EQ(std::stoi(storedCount()), std::stoi(before) + 1);
  }

  // Static because googletest creates a new fixture object for each test, while these live as long
  // as the suite.
  static TestDatabase* db_;
  static TestCertificates* certs_;
  static CentralService* service_;
  static ScopedEnv* ca_;
  static RegisterResult registered_;
};

TestDatabase* BadInputTest::db_ = nullptr;
TestCertificates* BadInputTest::certs_ = nullptr;
CentralService* BadInputTest::service_ = nullptr;
ScopedEnv* BadInputTest::ca_ = nullptr;
RegisterResult BadInputTest::registered_;

TEST_F(BadInputTest, IngestRequestsThatAreRefused) {
  std::string text = payloadText(1);
  std::string good = *sealEnvelope(text, testKey());
  std::string raw = *base64Decode(good);
  std::string flipped = raw;
  // Flips the lowest bit of the middle byte. In a 200-byte envelope that is byte 100, inside the
  // ciphertext (bytes 12 to 183) and clear of nonce and tag. The result is encoded again, so it
  // passes as Base64 and fails only at authentication.
  flipped[raw.size() / 2] = static_cast<char>(flipped[raw.size() / 2] ^ 0x01);
  std::string token = registered_.token_main;
  // A second host gets its token revoked directly in the database, which leaves the suite's own
  // token valid for the good uploads.
  auto other = decodeRegisterResult(post(kRegisterPath, registerBody("bad-input-revoked"), {}).body);
  ASSERT_TRUE(other);
  db_->query("UPDATE server_tokens SET revoked_at = now() WHERE server_id = '" + other->server_id_ext + "'");
  std::string revoked = other->token_main;
  // Takes the headers by value, so each case changes its own copy. An empty value removes the
  // header instead of sending it empty.
  auto with = [&](HttpHeaders h, const std::string& name, const std::string& value) {
    if (value.empty()) h.erase(name);
    else h[name] = value;
    return h;
  };
  // `body_text` is the complete expected reply, compared for equality, so any change to the
  // service's wording must be repeated here.
  struct Case {
    const char* what;
    std::string body;
    HttpHeaders headers;
    long status;
    std::string body_text;
  };
  // Some cases depend on exact sizes. Base64 length is a multiple of 4, so cutting 5 characters
  // leaves an incomplete last group. The zstd bomb declares the small size of `text`, so its 413
  // has to come from unpacking, while 99999999 is refused as declared. The oversized body is
  // 1048577 bytes, one past the cap. The payload without a footer drops its collector id, because
  // substr would yield "AALL" plus a newline, which cannot go in a header.
  const Case cases[] = {
      {"no token", good, with(ingestHeaders(text, token), kHeaderAuthorization, ""), 401,
       R"({"error":"missing bearer token"})"},
      {"unknown token of a forgotten host", good, ingestHeaders(text, "not-a-token"), 401,
       R"({"cmd":"reregister","error":"unknown token"})"},
      {"unknown token naming a known server", good,
       with(ingestHeaders(text, "not-a-token"), kHeaderServerId, registered_.server_id_ext), 401,
       R"({"error":"unknown token"})"},
      {"revoked token", good, ingestHeaders(text, revoked), 401, R"({"error":"revoked token"})"},
      // The token is answered for before what the body holds.
      {"unknown token, flipped ciphertext byte", base64Encode(flipped), ingestHeaders(text, "not-a-token"), 401,
       R"({"cmd":"reregister","error":"unknown token"})"},
      {"revoked token, zstd bomb", sealFrame(zstdBomb()), ingestHeaders(text, revoked), 401,
       R"({"error":"revoked token"})"},
      {"truncated Base64", good.substr(0, good.size() - 5), ingestHeaders(text, token), 400,
       R"({"error":"envelope: envelope is not standard Base64"})"},
      {"one flipped ciphertext byte", base64Encode(flipped), ingestHeaders(text, token), 400,
       R"({"error":"envelope: envelope does not authenticate under the shared key"})"},
      {"zstd bomb", sealFrame(zstdBomb()), ingestHeaders(text, token), 413,
       R"({"error":"payload exceeds 1048576 bytes"})"},
      {"wrong original size", good, with(ingestHeaders(text, token), kHeaderOriginalSize, "7"), 400,
       R"({"error":"payload is )" + std::to_string(text.size()) + R"( bytes, X-Original-Size says 7"})"},
      {"original size over the cap", good, with(ingestHeaders(text, token), kHeaderOriginalSize, "99999999"),
       413, R"({"error":"payload exceeds 1048576 bytes"})"},
      {"unknown envelope label", good, with(ingestHeaders(text, token), kHeaderEncrypted, "rot13"), 400,
       R"({"error":"X-Encrypted must be aes-256-gcm-zstd22"})"},
      {"payload without its footer", *sealEnvelope("#AALL\n", testKey()),
       with(ingestHeaders("#AALL\n", token), kHeaderCollectorId, ""), 400,
       R"({"error":"payload: payload has no footer line"})"},
      {"collector id of another payload", good,
       with(ingestHeaders(text, token), kHeaderCollectorId, "AALL999999999999313249abcdef012345SN"), 400,
       R"({"error":"X-Collector-Id does not match the payload's header line"})"},
      {"body over max_body_bytes", std::string(kMaxBody + 1, 'A'), ingestHeaders(text, token), 413,
       R"({"error":"body exceeds 1048576 bytes"})"},
      // Judged by the head before the body is read, in the same order as
      // when the whole body was read first: the size it declares, then its
      // headers, then the token.
      {"unknown token, body over max_body_bytes", std::string(kMaxBody + 1, 'A'), ingestHeaders(text, "not-a-token"),
       413, R"({"error":"body exceeds 1048576 bytes"})"},
      {"revoked token, original size over the cap", good,
       with(ingestHeaders(text, revoked), kHeaderOriginalSize, "99999999"), 413,
       R"({"error":"payload exceeds 1048576 bytes"})"},
      {"revoked token, unknown envelope label", good, with(ingestHeaders(text, revoked), kHeaderEncrypted, "rot13"),
       400, R"({"error":"X-Encrypted must be aes-256-gcm-zstd22"})"},
      {"no token, body over max_body_bytes", std::string(kMaxBody + 1, 'A'),
       with(ingestHeaders(text, token), kHeaderAuthorization, ""), 413, R"({"error":"body exceeds 1048576 bytes"})"},
      {"header line of 64 KiB", good, with(ingestHeaders(text, token), kHeaderHostName, std::string(64 << 10, 'h')),
       431, R"({"error":"request header too large"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Read again for each case, since the good upload at the end of the previous one added a row.
    std::string before = storedCount();
    Reply r = post(kIngestPath, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, c.body_text);
    EXPECT_EQ(storedCount(), before);
    expectGoodUpload();
  }
}

TEST_F(BadInputTest, RegisterAndAssociateBodiesThatAreRefused) {
  struct Case {
    const char* what;
    std::string path;
    std::string body;
    bool with_token;
    std::string body_text;
  };
  RegisterRequest big{"bad-input-big-profile", "10.0.0.9", "Debian", "15", "0123456789abcdef", "mid", "", {}};
  // The value alone is 65536 bytes; the key and the JSON punctuation take the profile past 64 KiB.
  big.system_profile = {{"disks", std::string(64 << 10, 'd')}};
  // The bodies stay below the 1 MiB body cap, so the check under test answers and not the size
  // limit: the long host name is 1,000,000 bytes and the nested profile about 200,000. The
  // associate cases carry a valid token, which leaves the body as the reason for refusal.
  const Case cases[] = {
      {"register: not JSON", kRegisterPath, "hostname=db1", false,
       R"({"error":"register body: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: 'h'"})"},
      {"register: wrong type", kRegisterPath, R"({"hostname":["db1"],"fingerprint":"0123456789abcdef"})", false,
       R"({"error":"register body: member \"hostname\" must be a string, not array"})"},
      {"register: 1 MB host name", kRegisterPath, registerBody(std::string(1000000, 'h')), false,
       R"({"error":"hostname exceeds 255 bytes"})"},
      {"register: nested profile", kRegisterPath,
       R"({"fingerprint":"0123456789abcdef","system_profile":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       false, R"({"error":"register body: JSON nested deeper than 64 levels"})"},
      {"register: bad fingerprint", kRegisterPath, R"({"hostname":"db1","fingerprint":"x"})", false,
       R"({"error":"fingerprint must be 16 lower-case hex digits"})"},
      // Agents send 1 to 4 KiB; a profile past 64 KiB only fills the disk.
      {"register: system_profile over 64 KiB", kRegisterPath, registerRequestJson(big).dump(), false,
       R"({"error":"system_profile is too large"})"},
      {"associate: not JSON", kAssociatePath, "{", true,
       R"({"error":"associate body: [json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; expected string literal"})"},
      {"associate: wrong type", kAssociatePath, R"({"email":42})", true,
       R"({"error":"associate body: member \"email\" must be a string, not number"})"},
  };
  // Taken once before the loop: the good uploads add payloads but register no host, so this count
  // must hold through all cases.
  std::string servers = db_->query("SELECT count(*) FROM servers");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpHeaders h = {{"Content-Type", "application/json"}};
    if (c.with_token) h[kHeaderAuthorization] = kBearerPrefix + registered_.token_main;
    Reply r = post(c.path, c.body, h);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.body_text);
    EXPECT_EQ(db_->query("SELECT count(*) FROM servers"), servers);
    expectGoodUpload();
  }
  // Looks at the whole table, so it relies on other tests undoing any association they make, as
  // the limits test does at its end.
  EXPECT_EQ(db_->query("SELECT count(*) FROM servers WHERE tenant_email IS NOT NULL"), "0");
}

// PostgreSQL profiles past their cap, against an instance of its own with
// the default max_body_bytes (8 MiB, room for a body past the 4 MiB cap):
// the size is judged before the token, and nothing is stored.
TEST_F(BadInputTest, ProfileBodiesThatAreRefused) {
  // The suite's instance would refuse these bodies at its 1 MiB cap with a different message,
  // before the profile cap came into play. Both instances use the same database.
  CentralService roomy(*db_, *certs_);
  // Called directly, because `send` and `post` address the suite's instance.
  HttpExchange reg = httpExchange("POST", roomy.url(kRegisterPath), {}, registerBody("bad-input-profiles"), 20s);
  auto host = decodeRegisterResult(reg.reply.body);
  ASSERT_TRUE(host) << reg.reply.body;
  // Exactly 4 MiB; the JSON around it takes the profile over the cap.
  std::string over(4 << 20, 'x');
  // The first two cases get the same reply with a good and an unknown token, which shows that size
  // is judged first. The third is small enough to reach the token check.
  struct Case {
    const char* what;
    std::string body, token;
    long status;
    std::string body_text;
  } cases[] = {
      {"profile over 4 MiB", profileRequestJson({{"n", over}}), host->token_main, 413,
       R"({"error":"profile is too large"})"},
      {"unknown token, profile over 4 MiB", profileRequestJson({{"n", over}}), "not-a-token", 413,
       R"({"error":"profile is too large"})"},
      {"unknown token, small profile", profileRequestJson({{"n", 1}}), "not-a-token", 401,
       R"({"cmd":"reregister","error":"unknown token"})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string before = db_->query("SELECT count(*) FROM pg_profiles");
    HttpExchange r = httpExchange("POST", roomy.url(kProfilePath),
                                  {{"Content-Type", "application/json"}, {kHeaderAuthorization, kBearerPrefix + c.token}},
                                  c.body, 20s);
    EXPECT_EQ(r.reply.status, c.status) << r.error;
    EXPECT_EQ(r.reply.body, c.body_text);
    EXPECT_EQ(db_->query("SELECT count(*) FROM pg_profiles"), before);
    // The upload goes to `roomy`, so expectGoodUpload cannot be used. Starting at 2001 keeps these
    // texts apart from the ones it makes from 1001 on.
    std::string text = payloadText(2000 + ++n);
    HttpExchange up = httpExchange("POST", roomy.url(kIngestPath), ingestHeaders(text, host->token_main),
                                   *sealEnvelope(text, testKey()), 20s);
    EXPECT_EQ(up.reply.status, 200) << up.reply.body;
  }
}

TEST_F(BadInputTest, QuotesSemicolonsAndMarkupAreStoredAsTheTextTheyAre) {
  // The quote and parenthesis would end a string literal if the name were pasted into an INSERT,
  // and the markup would come back changed if it were escaped before storing.
  const std::string host = "db'); DROP TABLE servers; -- <script>alert(\"x\")</script>";
  Reply r = post(kRegisterPath, registerBody(host), {{"Content-Type", "application/json"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto result = decodeRegisterResult(r.body);
  ASSERT_TRUE(result);
  // Looks the row up by server id, because the host name's own quote would break this hand-built
  // query.
  EXPECT_EQ(db_->query("SELECT hostname FROM servers WHERE server_id = '" + result->server_id_ext + "'"), host);
  expectGoodUpload();
}

// A plain TCP connection to `port` on loopback.
int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed socket call also ends up here, since connect refuses the descriptor -1. On success
  // the caller owns the descriptor and must close it.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(BadInputTest, ASlowClientIsCutOffWhileOthersAreServed) {
  int fd = connectTo(service_->httpPort());
  ASSERT_GE(fd, 0);
  // The declared length matches the body, so the request is well formed and slowness is the only
  // thing wrong with it.
  std::string request = "POST /tvx/v3x/ingest HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
                        std::string(100000, 'A');
  std::string before = storedCount();
  std::thread slow([&] {
    // One byte at a time, far slower than the time limit allows, until the
    // service answers.
    for (char c : request) {
      pollfd p{fd, POLLIN, 0};
      // Readable means that the service has answered or closed, so sending stops. MSG_NOSIGNAL
      // turns a write to a closed connection into an error instead of a SIGPIPE that would end the
      // test process. The `::` is needed because the fixture's own `send` hides the socket call.
      if (poll(&p, 1, 0) > 0 || ::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
      // Ten bytes a second: the 2-second limit passes after about 20 bytes, while the request line
      // alone has 31.
      std::this_thread::sleep_for(100ms);
    }
  });
  // Runs while the other thread is still trickling bytes, which is what shows that a slow client
  // does not block the rest.
  expectGoodUpload();
  // Joined before reading, so the reply is not consumed while the sender still polls for it.
  slow.join();
  std::string reply;
  char buf[512];
  // Ends when the service closes the connection, so the test also depends on the service closing
  // it after the 408.
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\n{\"error\":\"request not received in time\"}")) << reply;
  // The one new row is the good upload; the slow request stored nothing.
  EXPECT_EQ(std::stoi(storedCount()), std::stoi(before) + 1);
  // The header never arrived whole, so the log line has no method or path.
  EXPECT_NE(service_->log().find(" - - 408 "), std::string::npos) << service_->log();
}

TEST_F(BadInputTest, AThousandIdleConnectionsLeaveTheServiceAnswering) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  // Raises the soft limit to 4096, or to the hard limit if that is lower, and never reduces it:
  // 1024 becomes 4096, 8192 stays. A thousand sockets would come close to a common default of
  // 1024. The new limit remains for the rest of the process.
  rl.rlim_cur = std::max<rlim_t>(rl.rlim_cur, std::min<rlim_t>(rl.rlim_max, 4096));
  setrlimit(RLIMIT_NOFILE, &rl);
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    // Odd connections go to `port()` and even ones to `httpPort()`, 500 each, so both listeners
    // hold idle clients.
    int fd = connectTo(i % 2 ? service_->port() : service_->httpPort());
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  expectGoodUpload();
  // Sent while the thousand connections are still open; they are closed only after the checks.
  Reply health = send("GET", kHealthPath, "", {});
  EXPECT_EQ(health.status, 200);
  EXPECT_NE(health.body.find(R"("auth":"ok")"), std::string::npos) << health.body;
  for (int fd : idle) close(fd);
}

}  // namespace

namespace {

TEST_F(BadInputTest, InternalAgentsPathOnThePlainListener) {
  std::string text = payloadText(77);
  std::string base = service_->httpUrl("/api/metrics");
  // The same path serves two purposes by method: GET answers with the health report, POST below
  // takes an upload. The token decides which server id the report names.
  HttpExchange health = httpExchange("GET", base, {{kHeaderAuthorization, kBearerPrefix + registered_.token_main}},
                                     "", 20s);
  EXPECT_EQ(health.reply.status, 200);
  auto h = parseHealthResponse(health.reply.body);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, "h");
  EXPECT_EQ(h->server_id_ext, registered_.server_id_ext);
  std::string before = storedCount();
  HttpExchange up = httpExchange("POST", base, ingestHeaders(text, registered_.token_main),
                                 *sealEnvelope(text, testKey()), 20s);
  EXPECT_EQ(up.reply.status, 200) << up.reply.body;
  EXPECT_EQ(std::stoi(storedCount()), std::stoi(before) + 1);
  // A known path with the wrong method gives 405, an unknown path 404. Both requests go through
  // `send`, not to the plain listener used above.
  Reply wrong = send("DELETE", kIngestPath, "", {});
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, R"({"error":"method not allowed"})");
  Reply none = send("GET", "/nothing/here", "", {});
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, R"({"error":"no such route"})");
}

}  // namespace

namespace {

// One request over the plain-HTTP listener from the loopback address
// `from` (127.0.0.1, 127.0.0.2...): the limits count per source address.
struct RawReply {
  // Stays 0 if binding or connecting fails or no full status line arrives. `retry_after` is empty
  // when the header is absent.
  long status = 0;
  std::string retry_after, body;
};
RawReply rawPost(const std::string& from, int port, const std::string& path, const std::string& body,
                 const std::string& token) {
  RawReply out;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return out;
  }
  // "Connection: close" makes the service end the connection after its reply. Without it the read
  // loop below could wait for more data on a connection kept open.
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                        "Content-Type: application/json\r\n" +
                        (token.empty() ? "" : "Authorization: Bearer " + token + "\r\n") +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  // In "HTTP/1.1 429 ..." the code is the three characters from offset 9. The length check keeps
  // substr and stol from throwing on an empty or cut-off reply.
  if (reply.size() > 12) out.status = std::stol(reply.substr(9, 3));
  size_t end = reply.find("\r\n\r\n");
  if (end != std::string::npos) out.body = reply.substr(end + 4);
  std::string head = reply.substr(0, end);
  // Tries the two spellings of the name. The leading line break ties the match to the start of a
  // header line.
  for (std::string_view name : {"\r\nRetry-After: ", "\r\nretry-after: "}) {
    if (size_t at = head.find(name); at != std::string::npos) {
      size_t start = at + name.size();
      // `head` lacks the final line break, so if this is the last header, find returns npos and
      // substr simply takes the rest.
      out.retry_after = head.substr(start, head.find("\r\n", start) - start);
    }
  }
  return out;
}

// The limits per source and per token, against an instance of their own
// on the suite's database (so the suite's instance keeps its counts):
// each refusal is a 429 with Retry-After and stores nothing.
TEST_F(BadInputTest, RequestsPastTheLimitsPerSourceAndTokenAreRefused) {
  CentralService limited(*db_, *certs_, "register_per_min = 3\nassociate_per_hour = 3\n");
  // The tenant must exist for the last association to succeed; the unknown address used further
  // down gets a 404 instead.
  ASSERT_EQ(limited.admin({"tenant", "add", "limits@example.test"}).status, 0);
  int port = limited.httpPort();
  // Uses EXPECT, since the fatal ASSERT macros need a function returning void. A failed
  // registration yields an empty token.
  auto registered = [&](const std::string& from, const std::string& host) {
    RawReply r = rawPost(from, port, kRegisterPath, registerBody(host), "");
    EXPECT_EQ(r.status, 200) << r.body;
    auto result = decodeRegisterResult(r.body);
    return result ? result->token_main : std::string();
  };
  // A host whose token has used up its associations from another address.
  std::string spent = registered("127.0.0.3", "limits-spent-token");
  std::string fresh = registered("127.0.0.3", "limits-fresh-token");
  std::string filler = registered("127.0.0.3", "limits-filler");
  const std::string malformed = "{";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rawPost("127.0.0.4", port, kAssociatePath, malformed, spent).status, 400);
  // The address 127.0.0.1 spends its registrations and associations on
  // refused bodies: they count as much as accepted ones.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rawPost("127.0.0.1", port, kRegisterPath, "x", "").status, 400);
  // Uses `filler` so that the address is exhausted while `fresh` has made no association request
  // yet. These fail with 404 because no such tenant exists.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rawPost("127.0.0.1", port, kAssociatePath, R"({"email":"nobody@example.test"})", filler).status, 404);
  }

  const std::string associate = R"({"email":"limits@example.test"})";
  struct Case {
    const char* what;
    std::string from, path, body, token;
    std::string body_text, retry_after;
  };
  const Case cases[] = {
      {"registration past register_per_min", "127.0.0.1", kRegisterPath, registerBody("limits-one-too-many"), "",
       R"({"error":"too many registrations from this address"})", "60"},
      {"association past associate_per_hour from one address", "127.0.0.1", kAssociatePath, associate, fresh,
       R"({"error":"too many association requests"})", "3600"},
      {"association past associate_per_hour with one token", "127.0.0.5", kAssociatePath, associate, spent,
       R"({"error":"too many association requests"})", "3600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string servers = db_->query("SELECT count(*) FROM servers");
    RawReply r = rawPost(c.from, port, c.path, c.body, c.token);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, c.body_text);
    EXPECT_EQ(r.retry_after, c.retry_after);
    EXPECT_EQ(db_->query("SELECT count(*) FROM servers"), servers);
    EXPECT_EQ(db_->query("SELECT count(*) FROM servers WHERE tenant_email IS NOT NULL"), "0");
    // This goes to the suite's instance, which shares only the database with `limited`.
    expectGoodUpload();
  }
  // Other addresses and tokens are not held back by them.
  EXPECT_EQ(rawPost("127.0.0.2", port, kRegisterPath, registerBody("limits-other-address"), "").status, 200);
  RawReply claimed = rawPost("127.0.0.2", port, kAssociatePath, associate, fresh);
  EXPECT_EQ(claimed.status, 200) << claimed.body;
  EXPECT_EQ(claimed.body, R"({"status":"associated"})");
  // Clears the association again, because this test and the register test both expect no server
  // with a tenant, whatever order they run in.
  db_->query("UPDATE servers SET tenant_email = NULL, claimed_at = NULL");
}

}  // namespace
