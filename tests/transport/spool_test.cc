// The spool of undelivered payloads in process: its file form, its settings,
// its directory's permissions, and no descriptor left open by keeping and
// sending.
#include "transport/spool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/http.h"
#include "fake_central.h"
#include "protocol/wire.h"
#include "test_support.h"

namespace {

SealedUpload sample() {
  SealedUpload s;
  s.envelope = "c2VhbGVkIGVudmVsb3BlIHRleHQ=";
  s.request_id = "pgc_20261215_055920_03m_db1";
  s.host = "db1";
  s.freq = "03m";
  s.collector_id = "AALL151226055920313249abcdef012345SN";
  s.original_size = 1234;
  s.sha256 = std::string(64, 'a');
  return s;
}

size_t openDescriptors() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

int modeOf(const std::string& path) {
  struct stat sb;
  return lstat(path.c_str(), &sb) == 0 ? static_cast<int>(sb.st_mode & 07777) : -1;
}

}  // namespace

TEST(SpoolTest, AnEntryReadsBackAsWrittenAndAnyDamageIsRefused) {
  SpoolEntry e{1765777760123, sample()};
  auto text = formatSpoolEntry(e);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(spoolFileName(e), "0001765777760123-aaaaaaaaaaaaaaaa.envelope");
  auto back = parseSpoolEntry(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kept_ms, e.kept_ms);
  for (auto field : {&SealedUpload::envelope, &SealedUpload::request_id, &SealedUpload::host,
                     &SealedUpload::freq, &SealedUpload::collector_id, &SealedUpload::sha256}) {
    EXPECT_EQ(back->sealed.*field, e.sealed.*field);
  }
  EXPECT_EQ(back->sealed.original_size, 1234u);

  // An empty collector id and host (a payload without a header line, a host
  // without a name) still read back.
  SpoolEntry bare = e;
  bare.sealed.collector_id = "";
  bare.sealed.host = "";
  ASSERT_TRUE(parseSpoolEntry(*formatSpoolEntry(bare)));

  // Every cut, every changed byte of the envelope, a doubled or a missing key.
  for (size_t cut = 0; cut < text->size(); ++cut) {
    EXPECT_FALSE(parseSpoolEntry(text->substr(0, cut))) << cut;
  }
  size_t body = text->find("\n\n") + 2;
  for (size_t i = body; i < text->size(); ++i) {
    std::string changed = *text;
    changed[i] ^= 0x01;
    EXPECT_FALSE(parseSpoolEntry(changed)) << i;
  }
  std::string doubled = *text;
  doubled.insert(doubled.find("\nfreq = "), "\nfreq = 15m");
  EXPECT_FALSE(parseSpoolEntry(doubled));
  std::string missing = *text;
  missing.erase(missing.find("\nhost = "), std::string("\nhost = db1").size());
  EXPECT_FALSE(parseSpoolEntry(missing));
  EXPECT_FALSE(parseSpoolEntry(*text + "x"));

  // A value that could not travel in a header is not written.
  SpoolEntry broken = e;
  broken.sealed.host = "db1\nX-Evil: 1";
  EXPECT_FALSE(formatSpoolEntry(broken));
  SpoolEntry undigested = e;
  undigested.sealed.sha256 = "";
  EXPECT_FALSE(formatSpoolEntry(undigested));
}

// A kept payload goes the way the run's own upload got through: over HTTPS
// with the transmitted token, or over the plain-HTTP fallback with the token
// as stored; with the facts it was sealed with and without this run's
// health exchange.
TEST(SpoolTest, AResendTakesTheWayTheRunsUploadWent) {
  FakeCentral fake;
  ScopedEnv trust("SSL_CERT_FILE", fake.caFile());
  fake.setRoute("POST /tvx/v3x/ingest", {jsonReply({{"ack_id", "a"}})});
  AgentState st;
  st.token_last_used = std::string(64, 't');
  st.server_id_ext = "srvB1";
  st.health_nano_id = "nano-now";
  st.health_rtt_ms = 7;
  struct Case {
    bool over_http;
    std::string scheme;
    std::string authorization;
    std::optional<std::string> host;
    std::optional<std::string> fallback;
  };
  for (const Case& c : std::vector<Case>{
           {false, "https", "Bearer " + compressTokenForTransmission(st.token_last_used), "db1", std::nullopt},
           {true, "http", "Bearer " + st.token_last_used, std::nullopt, "http"}}) {
    fake.clearRequests();
    UploadRecord via;
    via.accepted_url = fake.url(c.scheme, "/tvx/v3x/ingest");
    via.accepted_over_http = c.over_http;
    HttpExchange x = resendSealedUpload(st, via, sample(), std::chrono::seconds(10));
    EXPECT_EQ(x.reply.status, 200) << x.error;
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const RecordedRequest& q = reqs[0];
    EXPECT_EQ(q.scheme, c.scheme);
    EXPECT_EQ(q.body, sample().envelope);
    EXPECT_EQ(q.header("Authorization"), c.authorization);
    EXPECT_EQ(q.header("X-Host-Name"), c.host);
    EXPECT_EQ(q.header("X-Protocol-Fallback"), c.fallback);
    EXPECT_EQ(q.header("X-Request-ID"), sample().request_id);
    EXPECT_EQ(q.header("X-Frequency"), "03m");
    EXPECT_EQ(q.header("X-Original-Size"), "1234");
    EXPECT_EQ(q.header("X-Collector-Id"), sample().collector_id);
    EXPECT_EQ(q.header("X-Encrypted"), "aes-256-gcm-zstd22");
    EXPECT_EQ(q.header("X-Server-Id"), "srvB1");
    EXPECT_EQ(q.header("X-Health-NanoId"), std::nullopt);
    EXPECT_EQ(q.header("X-RTT-Ms"), std::nullopt);
  }
}

TEST(SpoolTest, SettingsTakeTheirDefaultsUnlessWholeNumbers) {
  struct Case {
    std::map<std::string, std::string> values;
    uint64_t bytes;
    int64_t hours;
    int64_t seconds;
  };
  const uint64_t mib16 = 16 * 1024 * 1024;
  std::vector<Case> cases = {
      {{}, mib16, 24, 20},
      {{{"spool_max_bytes", "0"}}, 0, 24, 20},
      {{{"spool_max_bytes", " 4096 "}, {"spool_max_age_h", "2"}, {"spool_send_s", "5"}}, 4096, 2, 5},
      {{{"spool_max_bytes", "-1"}, {"spool_max_age_h", "0"}, {"spool_send_s", "-3"}}, mib16, 24, 20},
      {{{"spool_max_bytes", "16M"}, {"spool_max_age_h", "x"}, {"spool_send_s", ""}}, mib16, 24, 20},
  };
  for (const Case& c : cases) {
    Settings s;
    s.values = c.values;
    SpoolLimits l = spoolLimits(s);
    EXPECT_EQ(l.max_bytes, c.bytes);
    EXPECT_EQ(l.on(), c.bytes > 0);
    EXPECT_EQ(l.max_age.count(), c.hours);
    EXPECT_EQ(l.send_time.count(), c.seconds);
  }
  EXPECT_EQ(spoolDirFor("/opt/pg_vardell/pg_vardell.toml"), "/opt/pg_vardell/pg_vardell.spool");
  EXPECT_EQ(spoolDirFor("pg_vardell.toml"), "./pg_vardell.spool");
}

TEST(SpoolTest, KeepingAndSendingLeaveNoDescriptorOpenAndTheDirectoryPrivate) {
  FakeCentral fake;
  ScopedEnv trust("SSL_CERT_FILE", fake.caFile());
  fake.setRoute("POST /tvx/v3x/ingest", {jsonReply({{"ack_id", "a"}})});
  TempDir dir;
  std::string spool = dir.file("pg_vardell.spool");
  AgentState st;
  st.color_red = st.color_green = st.color_yellow = st.color_cyan = st.color_reset = "";
  st.token_last_used = "token";
  UploadRecord via;
  via.accepted_url = fake.url("https", "/tvx/v3x/ingest");
  SpoolLimits limits;
  FileLock held;

  // What a first TLS exchange sets up for the whole process is not counted.
  (void)httpExchange("GET", fake.url("https", "/warm-up"), {}, "", std::chrono::seconds(5));
  fake.clearRequests();

  // A directory that group or others may read is made private again.
  std::filesystem::create_directory(spool);
  chmod(spool.c_str(), 0755);
  size_t before = openDescriptors();
  testing::internal::CaptureStdout();
  keepInSpool(st, held, spool, limits, sample());
  SealedUpload second = sample();
  second.sha256 = std::string(64, 'b');
  keepInSpool(st, held, spool, limits, second);
  writeTestFile(spool + "/0000000000000001-torn.envelope", "pg_vardell spool entry 1\n", 0600);
  sendFromSpool(st, held, spool, limits, via);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(openDescriptors(), before) << out;
  EXPECT_EQ(modeOf(spool), 0700);
  EXPECT_NE(out.find("[WARN] Spool: unreadable file removed: 0000000000000001-torn.envelope\n"
                     "[INFO] Spool: sent: 2 | left: 0\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(std::filesystem::is_empty(spool));
  EXPECT_EQ(fake.requests().size(), 2u);

  // A symlink in the directory's place is refused, never followed.
  TempDir elsewhere;
  std::filesystem::remove(spool);
  std::filesystem::create_directory_symlink(elsewhere.path, spool);
  testing::internal::CaptureStdout();
  keepInSpool(st, held, spool, limits, sample());
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[WARN] Spool: payload not kept: " + spool + ": not a directory\n");
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path));
}
