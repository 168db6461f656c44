// Whole runs of a copy of the built binary that could not deliver their
// payload (the service answers 503, or every endpoint is offline) keep it in
// the spool beside the state file; a later run whose own upload is accepted
// sends what was kept. Caps, the off switch, torn files, permissions and runs
// started together.
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "agent/console.h"
#include "base/text.h"
#include "control/agent_copy.h"
#include "enroll/state_files.h"
#include "fake_central.h"
#include "test_support.h"

namespace {

const std::string kMain = "main-token-spool-0123456789";
const std::string kBack = "back-token-spool-9876543210";
const char* kIngest = "POST /tvx/v3x/ingest";

std::string keptAt(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int modeOf(const std::string& path) {
  struct stat sb;
  return lstat(path.c_str(), &sb) == 0 ? static_cast<int>(sb.st_mode & 07777) : -1;
}

// The value of "key = value" in a spool file's header.
std::string headerValue(const std::string& text, const std::string& key) {
  size_t at = text.find("\n" + key + " = ");
  if (at == std::string::npos) return "";
  at += key.size() + 4;
  return text.substr(at, text.find('\n', at) - at);
}

bool hasLine(const std::string& out, const std::string& line) {
  return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

// Every line that begins with "[INFO] Spool:" or "[WARN] Spool:", in order.
std::vector<std::string> spoolLines(const std::string& out) {
  std::vector<std::string> lines;
  for (const std::string& line : splitString(out, "\n")) {
    if (line.starts_with("[INFO] Spool:") || line.starts_with("[WARN] Spool:")) lines.push_back(line);
  }
  return lines;
}

// An enrolled copy of the agent collecting one OS metric at 01m.
struct Host {
  explicit Host(FakeCentral& fake) : fake(fake), agent("") {
    writeState();
    writeTestFile(agent.file("pg_vardell.onconfig"),
                  "[INI-AREA-DE-EXECUCAO]\n[01m]\nuptime\n[FIM-AREA-DE-EXECUCAO]\n");
    writeFakeTool(agent.dir(), "broken-psql", "exit 1");
    online();
    fake.setRoute("GET /tvx/v3x/health", {jsonReply({{"s", "h"}, {"i", "nano-spool"}, {"r", "br"}})});
  }
  void writeState() {
    StateFileValues v{"db1", "srvB123", "m-id", "br", kMain, kBack};
    ASSERT_TRUE(writeStateFile(agent.file("pg_vardell.toml"), v, "https://support.test"));
  }
  void settings(const std::string& ingest, const std::string& extra) {
    writeTestFile(agent.file("pg_vardell.conf"),
                  "br_ingest_hosts = " + ingest + "\nbr_panel_host = panel.test\nenvelope_passphrase = " +
                      kTestPassphrase + "\njitter_unit_ms = 0\n" + extra,
                  0600);
  }
  void online(const std::string& extra = "") { settings(fake.hostPort(), extra); }
  void offline(const std::string& extra = "") { settings(refusing.hostPort(), extra); }
  std::vector<std::string> args() const {
    return {"-freq", "01m", "-psql-path", agent.file("broken-psql")};
  }
  std::map<std::string, std::string> env() const {
    return {{"SSL_CERT_FILE", fake.caFile()}, {"CONFIG_FILE", agent.file("pg_vardell.onconfig")}};
  }
  BinaryRun run() const {
    BinaryRun r = agent.run(args(), env());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    return r;
  }
  std::string spool() const { return agent.file("pg_vardell.spool"); }
  std::vector<std::string> kept() const {
    if (!std::filesystem::exists(spool())) return {};
    return dirEntries(spool());
  }
  std::string keptText(size_t i) const { return readTestFile(spool() + "/" + kept().at(i)); }
  uint64_t keptBytes() const {
    uint64_t total = 0;
    for (const std::string& name : kept()) total += std::filesystem::file_size(spool() + "/" + name);
    return total;
  }
  // The line of a run that kept its payload, with the spool as it is now.
  std::string keptLine() const {
    return "[INFO] Spool: payload kept for a later run | left: " + std::to_string(kept().size()) + " (" +
           formatBytes(keptBytes()) + ")";
  }
  // One entry kept by a run the service refused with 503.
  void keepOne() {
    fake.setRoute(kIngest, {textReply(503, "database unavailable")});
    BinaryRun r = run();
    EXPECT_TRUE(hasLine(r.out, keptLine())) << r.out;
  }

  FakeCentral& fake;
  RefusingPort refusing;
  AgentCopy agent;
};

std::vector<RecordedRequest> posts(const FakeCentral& fake) {
  std::vector<RecordedRequest> out;
  for (const RecordedRequest& q : fake.requests()) {
    if (q.method == "POST") out.push_back(q);
  }
  return out;
}

}  // namespace

TEST(SpoolRunTest, UndeliveredPayloadsAreKeptAndSentAfterTheNextOwnUpload) {
  FakeCentral fake;
  Host host(fake);

  // The service answers 503: the payload is kept, the run ends as before.
  fake.setRoute(kIngest, {textReply(503, "database unavailable")});
  BinaryRun refused = host.run();
  EXPECT_TRUE(hasLine(refused.out, "[ERROR] API: 503 - database unavailable")) << refused.out;
  ASSERT_EQ(host.kept().size(), 1u);
  EXPECT_EQ(spoolLines(refused.out), std::vector<std::string>{host.keptLine()});
  EXPECT_EQ(modeOf(host.spool()), 0700);
  EXPECT_EQ(modeOf(host.spool() + "/" + host.kept()[0]), 0600);
  std::vector<RecordedRequest> first = posts(fake);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(headerValue(host.keptText(0), "sha256"), first[0].opened_sha256);

  // Every endpoint offline: local mode, and the payload is kept too.
  host.offline();
  BinaryRun offline = host.run();
  EXPECT_TRUE(hasLine(offline.out, "[INFO] CENTRAL: All endpoints offline - local mode enabled"));
  ASSERT_EQ(host.kept().size(), 2u);
  EXPECT_EQ(spoolLines(offline.out), std::vector<std::string>{host.keptLine()});
  for (const std::string& name : host.kept()) EXPECT_EQ(modeOf(host.spool() + "/" + name), 0600) << name;
  std::vector<std::string> kept_sha = {headerValue(host.keptText(0), "sha256"),
                                       headerValue(host.keptText(1), "sha256")};
  EXPECT_EQ(kept_sha[0], first[0].opened_sha256);

  // Back online: the run's own payload first, then the kept ones, oldest first.
  host.online();
  fake.setRoute(kIngest, {jsonReply({{"ack_id", "ack-spool"}})});
  fake.clearRequests();
  BinaryRun back = host.run();
  EXPECT_EQ(spoolLines(back.out), std::vector<std::string>{"[INFO] Spool: sent: 2 | left: 0"}) << back.out;
  EXPECT_LT(back.out.find("[INFO] ✅ Execution: Completed successfully\n"),
            back.out.find("[INFO] Spool: sent: 2 | left: 0\n"));
  EXPECT_TRUE(host.kept().empty());
  std::vector<RecordedRequest> sent = posts(fake);
  ASSERT_EQ(sent.size(), 3u);
  const std::string hash_label = "[INFO] 🔑 Hash: ";
  std::string own_hash = back.out.substr(back.out.find(hash_label) + hash_label.size(), 64);
  EXPECT_EQ(sent[0].opened_sha256, own_hash);
  EXPECT_EQ(sent[0].header("X-Health-NanoId"), "nano-spool");
  EXPECT_EQ(sent[1].opened_sha256, kept_sha[0]);
  EXPECT_EQ(sent[2].opened_sha256, kept_sha[1]);
  // The kept request goes again as it was first sent, without this run's
  // health exchange.
  EXPECT_EQ(sent[1].body, first[0].body);
  for (const char* name : {"X-Request-ID", "X-Frequency", "X-Original-Size", "X-Collector-Id",
                           "X-Host-Name", "X-Encrypted", "Authorization", "X-Server-Id"}) {
    EXPECT_EQ(sent[1].header(name), first[0].header(name)) << name;
  }
  for (size_t i : {1u, 2u}) {
    EXPECT_TRUE(sent[i].opened) << sent[i].open_error;
    EXPECT_EQ(sent[i].header("X-Health-NanoId"), std::nullopt);
    EXPECT_EQ(sent[i].header("X-RTT-Ms"), std::nullopt);
    EXPECT_EQ(sent[i].header("X-Original-Size"), std::to_string(sent[i].opened_text.size()));
    EXPECT_EQ(sent[i].header("X-Collector-Id"),
              sent[i].opened_text.substr(1, sent[i].opened_text.find('\n') - 1));
  }

  // Nothing left: the next run prints no spool line.
  BinaryRun quiet = host.run();
  EXPECT_TRUE(spoolLines(quiet.out).empty()) << quiet.out;
  EXPECT_EQ(posts(fake).size(), 4u);
}

TEST(SpoolRunTest, TheCapsDropTheOldestFirstWithALine) {
  FakeCentral fake;
  Host host(fake);
  host.keepOne();
  std::string oldest = host.keptText(0);
  uint64_t one = host.keptBytes();

  // Room for one entry: the older one goes.
  uint64_t cap = one + one / 2;
  host.online("spool_max_bytes = " + std::to_string(cap) + "\n");
  fake.setRoute(kIngest, {textReply(503, "database unavailable")});
  BinaryRun r = host.run();
  ASSERT_EQ(host.kept().size(), 1u);
  EXPECT_NE(host.keptText(0), oldest);
  EXPECT_EQ(spoolLines(r.out),
            (std::vector<std::string>{"[WARN] Spool: dropped the payload kept at " +
                                          keptAt(std::stoll(headerValue(oldest, "kept_ms"))) +
                                          " (spool over " + formatBytes(cap) + ")",
                                      host.keptLine()}));

  // Under a cap smaller than any entry, what is there goes and the run's
  // payload is not kept.
  host.online("spool_max_bytes = 100\n");
  r = host.run();
  std::vector<std::string> lines = spoolLines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("\\[WARN\\] Spool: dropped the payload kept at .* "
                                                    "\\(spool over 100 B\\)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("\\[WARN\\] Spool: payload not kept: [0-9.]+ K?B is "
                                                    "over spool_max_bytes = 100")))
      << lines[1];
  EXPECT_TRUE(host.kept().empty());

  // Age: an entry kept 25 hours ago is dropped by the default of 24 h; one
  // kept 2 hours ago by a setting of 1 h.
  struct AgeCase {
    std::string setting;
    int64_t hours_ago;
    std::string reason;
  };
  for (const AgeCase& c : std::vector<AgeCase>{{"", 25, "older than 24h"},
                                              {"spool_max_age_h = 1\n", 2, "older than 1h"}}) {
    host.online();
    host.keepOne();
    std::string path = host.spool() + "/" + host.kept()[0];
    std::string text = readTestFile(path);
    int64_t old_ms = nowMs() - c.hours_ago * 3600 * 1000;
    std::string kept_ms = headerValue(text, "kept_ms");
    writeTestFile(path, replaceFirst(text, "kept_ms = " + kept_ms, "kept_ms = " + std::to_string(old_ms)), 0600);
    host.online(c.setting);
    r = host.run();
    ASSERT_EQ(host.kept().size(), 1u) << c.reason;
    EXPECT_EQ(spoolLines(r.out),
              (std::vector<std::string>{
                  "[WARN] Spool: dropped the payload kept at " + keptAt(old_ms) + " (" + c.reason + ")",
                  host.keptLine()}))
        << c.reason;
    std::filesystem::remove(host.spool() + "/" + host.kept()[0]);
  }
}

TEST(SpoolRunTest, ZeroBytesTurnsTheSpoolOff) {
  FakeCentral fake;
  Host host(fake);
  host.online("spool_max_bytes = 0\n");
  fake.setRoute(kIngest, {textReply(503, "database unavailable")});
  BinaryRun r = host.run();
  EXPECT_TRUE(hasLine(r.out, "[ERROR] API: 503 - database unavailable")) << r.out;
  EXPECT_TRUE(spoolLines(r.out).empty()) << r.out;
  EXPECT_FALSE(std::filesystem::exists(host.spool()));
  host.offline("spool_max_bytes = 0\n");
  r = host.run();
  EXPECT_TRUE(spoolLines(r.out).empty()) << r.out;
  EXPECT_FALSE(std::filesystem::exists(host.spool()));

  // What an earlier run kept stays where it is, unsent, while the spool is off.
  host.online();
  host.keepOne();
  host.online("spool_max_bytes = 0\n");
  fake.setRoute(kIngest, {jsonReply({{"ack_id", "a"}})});
  fake.clearRequests();
  r = host.run();
  EXPECT_TRUE(spoolLines(r.out).empty()) << r.out;
  EXPECT_EQ(host.kept().size(), 1u);
  EXPECT_EQ(posts(fake).size(), 1u);
}

TEST(SpoolRunTest, TornOrGarbledFilesAreRemovedAndOthersSent) {
  FakeCentral fake;
  Host host(fake);
  host.keepOne();
  std::string good_name = host.kept()[0];
  std::string good = host.keptText(0);
  size_t body = good.find("\n\n") + 2;
  std::string flipped = good;
  flipped[body + 10] = flipped[body + 10] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string text;
  };
  std::vector<Case> cases = {
      {"0000000000000001-torn000000000000.envelope", good.substr(0, good.size() - 7)},
      {"0000000000000002-cutheader000000.envelope", good.substr(0, body / 2)},
      {"0000000000000003-garbled00000000.envelope", flipped},
      {"0000000000000004-empty0000000000.envelope", ""},
      {"0000000000000005-nomagic00000000.envelope", good.substr(good.find('\n') + 1)},
  };
  for (const Case& c : cases) writeTestFile(host.spool() + "/" + c.name, c.text, 0600);
  // A write cut short leaves its temporary file; other names are not the spool's.
  writeTestFile(host.spool() + "/." + good_name + ".tmp.Ab12Cd", good.substr(0, 100), 0600);
  writeTestFile(host.spool() + "/notes.txt", "kept by hand\n", 0600);

  fake.setRoute(kIngest, {jsonReply({{"ack_id", "a"}})});
  fake.clearRequests();
  BinaryRun r = host.run();
  std::vector<std::string> expected;
  for (const Case& c : cases) expected.push_back(std::string("[WARN] Spool: unreadable file removed: ") + c.name);
  expected.push_back("[INFO] Spool: sent: 1 | left: 0");
  EXPECT_EQ(spoolLines(r.out), expected) << r.out;
  EXPECT_EQ(host.kept(), std::vector<std::string>{"notes.txt"});
  std::vector<RecordedRequest> sent = posts(fake);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].opened_sha256, headerValue(good, "sha256"));
}

TEST(SpoolRunTest, RefusalsAndFailuresWhileSending) {
  FakeCentral fake;
  Host host(fake);
  // A payload refused for its content (400) is not kept.
  fake.setRoute(kIngest, {textReply(400, "payload: bad footer")});
  BinaryRun r = host.run();
  EXPECT_TRUE(spoolLines(r.out).empty()) << r.out;
  EXPECT_TRUE(host.kept().empty());

  // Three kept entries: the service refuses the first for its content, takes
  // the second and fails on the third.
  host.keepOne();
  std::string text = host.keptText(0);
  std::filesystem::remove(host.spool() + "/" + host.kept()[0]);
  int64_t base = nowMs() - 60000;
  for (int i = 0; i < 3; ++i) {
    std::string kept_ms = std::to_string(base + i);
    writeTestFile(host.spool() + "/" + std::string(16 - kept_ms.size(), '0') + kept_ms + "-0123456789abcdef.envelope",
                  replaceFirst(text, "kept_ms = " + headerValue(text, "kept_ms"), "kept_ms = " + kept_ms), 0600);
  }
  fake.setRoute(kIngest, {jsonReply({{"ack_id", "own"}}), textReply(400, "envelope: bad tag"),
                          jsonReply({{"ack_id", "kept"}}), textReply(503, "database unavailable")});
  fake.clearRequests();
  r = host.run();
  EXPECT_EQ(spoolLines(r.out),
            (std::vector<std::string>{
                "[WARN] Spool: dropped the payload kept at " + keptAt(base) + " (refused: 400 - envelope: bad tag)",
                "[WARN] Spool: sent: 1 | left: 1 | stopped: 503 - database unavailable"}))
      << r.out;
  EXPECT_EQ(host.kept().size(), 1u);
  EXPECT_EQ(headerValue(host.keptText(0), "kept_ms"), std::to_string(base + 2));
  EXPECT_EQ(posts(fake).size(), 4u);

  // A send that outlasts spool_send_s stops the sending; the entry stays.
  host.online("spool_send_s = 1\n");
  FakeReply slow = jsonReply({{"ack_id", "late"}});
  slow.delay_ms = 4000;
  fake.setRoute(kIngest, {jsonReply({{"ack_id", "own"}}), slow});
  r = host.run();
  EXPECT_EQ(spoolLines(r.out),
            std::vector<std::string>{"[INFO] Spool: sent: 0 | left: 1 | stopped: time limit of 1s reached"})
      << r.out;
  EXPECT_EQ(host.kept().size(), 1u);
}

TEST(SpoolRunTest, RunsStartedTogetherTakeTurnsOnTheSpool) {
  FakeCentral fake;
  Host host(fake);
  // Two runs refused together: both payloads kept, each run counting what
  // the other had kept before it, no file torn.
  fake.setRoute(kIngest, {textReply(503, "database unavailable")});
  auto a = host.agent.start(host.args(), host.env());
  auto b = host.agent.start(host.args(), host.env());
  BinaryRun ra = host.agent.wait(a), rb = host.agent.wait(b);
  EXPECT_EQ(ra.status, 0);
  EXPECT_EQ(rb.status, 0);
  ASSERT_EQ(host.kept().size(), 2u);
  std::vector<std::string> lines = spoolLines(ra.out);
  for (const std::string& l : spoolLines(rb.out)) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  ASSERT_EQ(lines.size(), 2u) << ra.out << rb.out;
  EXPECT_TRUE(lines[0].starts_with("[INFO] Spool: payload kept for a later run | left: 1 (")) << lines[0];
  EXPECT_EQ(lines[1], host.keptLine());
  for (const std::string& name : host.kept()) EXPECT_FALSE(name.starts_with(".")) << name;

  // Two runs accepted together: the kept payloads go exactly once.
  fake.setRoute(kIngest, {jsonReply({{"ack_id", "ok"}})});
  fake.clearRequests();
  a = host.agent.start(host.args(), host.env());
  b = host.agent.start(host.args(), host.env());
  ra = host.agent.wait(a);
  rb = host.agent.wait(b);
  lines = spoolLines(ra.out);
  for (const std::string& l : spoolLines(rb.out)) lines.push_back(l);
  EXPECT_EQ(lines, std::vector<std::string>{"[INFO] Spool: sent: 2 | left: 0"}) << ra.out << rb.out;
  size_t resent = 0;
  for (const RecordedRequest& q : posts(fake)) resent += !q.header("X-Health-NanoId").has_value();
  EXPECT_EQ(resent, 2u);
  EXPECT_EQ(posts(fake).size(), 4u);
  EXPECT_TRUE(host.kept().empty());
}
