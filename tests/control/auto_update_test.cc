// The daily update check in an ordinary run of a copy of the agent: when it
// asks the download site, when it stamps the state file, and the update it
// starts.

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>

#include "control/agent_copy.h"
#include "fake_central.h"

namespace {

// An enrolled host's state file with the given update lines.
std::string stateFile(const std::string& auto_update_line, const std::string& stamp,
                      const std::string& region = "br") {
  // The update line goes in verbatim, so a case controls its spacing, quoting and letter case as
  // well as its value.
  return "[server]\nserver_id_ext = \"srvB-test\"\nregion     = \"" + region +
         "\"\n\n[auth]\ntoken_main = \"main-token\"\ntoken_back = \"back-token\"\n"
         "channel    = 1\n" +
         auto_update_line + "\nlast_update_check = " + stamp + "\njitter     = 0\n";
}

// The stamp in the state file, or -1 when there is none.
int64_t stampOf(const std::string& state) {
  std::smatch m;
  // The pattern needs one space on each side of the equals sign and digits after it, so an absent,
  // negative or differently spaced stamp gives -1. A stored "last_update_check = 0" gives 0, which
  // keeps a stamp left alone distinct from a stamp lost.
  if (!std::regex_search(state, m, std::regex(R"(last_update_check = (\d+))"))) return -1;
  return std::stoll(m[1]);
}

int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

class AutoUpdateTest : public testing::Test {
 protected:
  // Each test gets its own fake, but the loops inside one test share it and have to clear its
  // requests between runs.
  FakeCentral fake;

  // Runs a copy whose download site is `download_host`, with `state` as its
  // state file; the run sends nothing and collects nothing (unknown
  // frequency), so the version request is the only exchange.
  BinaryRun runWith(AgentCopy& agent, const std::string& state) {
    // The state is written again before each run, so a copy used several times starts from the
    // given stamp and not from the one its previous run left.
    writeTestFile(agent.file("pg_vardell.toml"), state, 0600);
    // SSL_CERT_FILE makes the agent accept the fake's certificate. CONFIG_FILE names a path inside
    // the copy's own directory, so a configuration inherited from the developer's environment
    // can't take part.
    return agent.run({"-freq", "99x"}, {{"SSL_CERT_FILE", fake.caFile()},
                                        {"SEND_TO_API", "false"},
                                        {"CONFIG_FILE", agent.file("pg_vardell.onconfig")}});
  }

  // Only region br gets a download host here; the test for a region without a site depends on
  // that.
  std::string settings() const { return "br_download_host = " + fake.hostPort() + "\n"; }

  size_t versionRequests() const {
    size_t n = 0;
    // The comparison adds 1 for an exact path match, so downloads of /pg_vardell or
    // /pg_vardell.sha256 are not counted.
    for (const RecordedRequest& r : fake.requests()) n += r.path == "/pg_vardell.version";
    return n;
  }
};

// Besides a quoted no, in mixed case or padded inside its quotes, a quoted off also disables the
// check. A yes enables it with or without quotes.
TEST_F(AutoUpdateTest, SwitchedOffOnlyByAQuotedNo) {
  struct Case {
    const char* line;
    bool enabled;
  };
  const Case cases[] = {
      {"auto_update = \"no\"", false},     {"auto_update=\"No\"", false},
      {"auto_update   =   \" NO \"", false}, {"auto_update = \"off\"", false},
      {"auto_update = \"YES\"", true},     {"auto_update = yes", true},
      {"auto_update = \"yes\"", true},
  };
  AgentCopy agent(settings());
  // This is the version the agent reports as its own, so an enabled check asks and stamps but has
  // nothing to install, and one copy can serve all the cases.
  fake.setRoute("GET /pg_vardell.version", {textReply(200, "3.13.249\n")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    fake.clearRequests();
    // Taken before the run, so that a new stamp must fall between this moment and the one read
    // after the run.
    int64_t before = nowSeconds();
    BinaryRun r = runWith(agent, stateFile(c.line, "0"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(versionRequests(), c.enabled ? 1u : 0u);
    int64_t stamp = stampOf(readTestFile(agent.file("pg_vardell.toml")));
    if (c.enabled) {
      EXPECT_GE(stamp, before);
      EXPECT_LE(stamp, nowSeconds());
    } else {
      // A disabled check leaves the old stamp of 0 in place, although that stamp would otherwise
      // make it due.
      EXPECT_EQ(stamp, 0);
    }
  }
}

TEST_F(AutoUpdateTest, DueOnlyOnceTwentyFourHoursHavePassed) {
  struct Case {
    const char* name;
    int64_t stamp;
    bool due;
  };
  // The clock is read once for the whole table. The 23 h 59 min case is 86340 seconds old, 60
  // short of the 86400 in a day, so the runs up to and including that case must finish within a
  // minute or it becomes due.
  int64_t now = nowSeconds();
  const Case cases[] = {
      {"never checked", 0, true},
      {"25 hours ago", now - 25 * 3600, true},
      {"23 h 59 min ago", now - (23 * 3600 + 59 * 60), false},
      {"in the future", now + 3 * 86400, false},
  };
  AgentCopy agent(settings());
  fake.setRoute("GET /pg_vardell.version", {textReply(200, "3.13.249")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clearRequests();
    BinaryRun r = runWith(agent, stateFile("auto_update = \"yes\"", std::to_string(c.stamp)));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(versionRequests(), c.due ? 1u : 0u);
    int64_t stamp = stampOf(readTestFile(agent.file("pg_vardell.toml")));
    if (c.due) {
      // Any stamp from before the test is smaller than now, so this rules out both the 0 and the
      // 25-hour-old value.
      EXPECT_GE(stamp, now);
    } else {
      // A check that isn't due must keep the stamp exactly, even one in the future: it is neither
      // pulled back to the present nor taken as overdue.
      EXPECT_EQ(stamp, c.stamp);
    }
  }
}

TEST_F(AutoUpdateTest, CurrentVersionOnlyStamps) {
  AgentCopy agent(settings());
  std::string original = readTestFile(agent.exe());
  fake.setRoute("GET /pg_vardell.version", {textReply(200, "3.13.249\n")});
  BinaryRun r = runWith(agent, stateFile("auto_update = \"yes\"", "0"));
  EXPECT_EQ(r.status, 0);
  // Exactly one request means that neither the binary nor its checksum was fetched. The assertion
  // also guards the index on the next line.
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].path, "/pg_vardell.version");
  EXPECT_EQ(r.out.find("[AUTO-UPDATE]"), std::string::npos);
  EXPECT_EQ(r.out.find("[UPDT]"), std::string::npos);
  EXPECT_GT(stampOf(readTestFile(agent.file("pg_vardell.toml"))), 0);
  EXPECT_EQ(readTestFile(agent.exe()), original);
}

// A check that got no answer must not count as done: the stamp stays 0, so the next run is still
// due, and the run itself still ends with status 0.
TEST_F(AutoUpdateTest, UnreachableOrMissingDownloadSiteLeavesTheStamp) {
  {
    SCOPED_TRACE("refused connection");
    RefusingPort refusing;
    AgentCopy agent("br_download_host = " + refusing.hostPort() + "\n");
    BinaryRun r = runWith(agent, stateFile("auto_update = \"yes\"", "0"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(stampOf(readTestFile(agent.file("pg_vardell.toml"))), 0);
    EXPECT_EQ(r.out.find("[UPDT]"), std::string::npos);
  }
  {
    SCOPED_TRACE("region without download site");
    AgentCopy agent(settings());
    // The state names region ca while the settings give a download host for br alone, so no
    // request may reach the fake.
    BinaryRun r = runWith(agent, stateFile("auto_update = \"yes\"", "0", "ca"));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_EQ(stampOf(readTestFile(agent.file("pg_vardell.toml"))), 0);
  }
}

TEST_F(AutoUpdateTest, PublishedVersionIsShownEscapedAndCut) {
  AgentCopy agent(settings());
  // The version holds two control bytes and a long tail, which makes the agent both escape and
  // shorten it before printing.
  fake.setRoute("GET /pg_vardell.version",
                {textReply(200, "3.13.250\x1b]0;owned\x07" + std::string(1000, 'v'))});
  BinaryRun r = runWith(agent, stateFile("auto_update = \"yes\"", "0"));
  EXPECT_EQ(r.status, 0);
  std::string escaped = "3.13.250\\x1b]0;owned\\x07";
  // Escaping comes before cutting. The escaped prefix is 24 characters long, since each control
  // byte becomes four, so 509 - 24 = 485 letters follow, and the three dots bring the total to
  // 512.
  std::string shown = escaped + std::string(509 - escaped.size(), 'v') + "...";
  EXPECT_NE(r.out.find("[AUTO-UPDATE] Nova versao disponivel: " + shown + " (atual: 3.13.249)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("[UPDT]   Remote version  : " + shown + " ← new available\n"),
            std::string::npos)
      << r.out;
  // The raw escape byte may not appear anywhere in the output, not just in the two lines checked
  // above.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

TEST_F(AutoUpdateTest, NewVersionIsInstalledForTheNextRunAndTheRunGoesOn) {
  AgentCopy agent(settings());
  TempDir pub;
  std::string build = pub.file("pg_vardell");
  // The published build is the same program with a line appended: it still runs, but its bytes
  // differ from the installed copy, so the comparison below can tell whether the file was
  // replaced.
  writeTestFile(build, readTestFile(binaryPath()) + "\n# published 3.13.250\n", 0755);
  FakeReply exe;
  exe.body_file = build;
  fake.setRoute("GET /pg_vardell.version", {textReply(200, "3.13.250\n")});
  fake.setRoute("GET /pg_vardell", {exe});
  // The checksum is computed from the published file itself, so it matches the bytes served for
  // /pg_vardell.
  fake.setRoute("GET /pg_vardell.sha256", {textReply(200, sha256sumLine(build))});

  BinaryRun r = runWith(agent, stateFile("auto_update = \"yes\"", "0"));
  EXPECT_EQ(r.status, 0);
  size_t notice = r.out.find("[AUTO-UPDATE] Nova versao disponivel: 3.13.250 (atual: 3.13.249)\n");
  size_t updated = r.out.find("[UPDT] ✅ Updated 3.13.249 → 3.13.250\n");
  size_t went_on = r.out.find("No metrics to collect for this frequency");
  ASSERT_NE(notice, std::string::npos) << r.out;
  // A missing text has position npos, the largest size_t, so a missing update line would pass here
  // but fail the comparison with went_on below.
  EXPECT_LT(notice, updated);
  EXPECT_NE(went_on, std::string::npos);
  EXPECT_LT(updated, went_on);
  EXPECT_EQ(readTestFile(agent.exe()), readTestFile(build));
  EXPECT_GT(stampOf(readTestFile(agent.file("pg_vardell.toml"))), 0);

  // Stamped: the next run does not ask again.
  fake.clearRequests();
  // The run gets back the state file that the first run stamped. The installed build still carries
  // the old version number inside, so it is the stamp, not the version, that keeps it from asking
  // again.
  EXPECT_EQ(runWith(agent, readTestFile(agent.file("pg_vardell.toml"))).status, 0);
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
