// Self-update of a copy of the built agent against the fake central service's
// download routes: what the operator reads, the exit status of -update, and
// the files left beside the executable.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent/console.h"
#include "control/agent_copy.h"
#include "fake_central.h"

namespace {

// Runs copies of the built agent with -update against a local HTTPS fake, then compares the
// printed lines, the exit status and the directory left behind. A test sets routes for the
// version, the executable and its checksum, and starts an AgentCopy whose settings point at the
// fake. Expected output is put together from vectors of lines: head(), the steps, then an ending
// such as aborted() or rolledBack(). tagged() gives these their printed form, and updateBlock()
// cuts the matching part out of the real output.
std::string repeated(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// Both rules are 72 characters wide but 216 bytes long, since each box character takes three bytes
// in UTF-8.
const std::string kDouble = repeated("═", 72);
const std::string kSingle = repeated("─", 72);

// The lines, each with the tag and a line break.
std::string tagged(const std::vector<std::string>& lines, const std::string& tag = "[UPDT]") {
  std::string out;
  // An empty entry becomes a bare line break without the tag, so {" a", ""} gives "[UPDT] a"
  // followed by a blank line.
  for (const std::string& l : lines) out += l.empty() ? "\n" : tag + l + "\n";
  return out;
}

// The update's own output: from its first tagged line to the end, with the
// download time (which varies) shown as "T".
std::string updateBlock(const std::string& out, const std::string& tag = "[UPDT]") {
  size_t at = out.find(tag);
  // Output without the tag gives an empty block, so the comparison fails with a readable
  // difference instead of substr throwing on npos.
  std::string block = at == std::string::npos ? "" : out.substr(at);
  // Two decimals and an "s" are required, so "(0.42s)" becomes "(T)" while the size and
  // "(v3.13.249)" stay as printed. Static, so the pattern is compiled once.
  static const std::regex kTime(R"(\(\d+\.\d\ds\))");
  return std::regex_replace(block, kTime, "(T)");
}

// True when the file at `path` holds exactly `content`. A mismatch of two
// executables is not printed: the difference of megabytes of binary would
// exhaust the test's memory.
bool holds(const std::string& path, const std::string& content) {
  return readTestFile(path) == content;
}

std::vector<std::string> head(const std::string& source) {
  // 3.13.249 is the version the agent under test reports about itself. When that changes, this
  // line and the other expected lines here must change with it.
  return {" " + kDouble, " Checking for updates...", "   Source          : " + source,
          "   Current version : 3.13.249"};
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  // The left side is a copy, so a vector used in several expectations, such as tail, is not
  // altered. Callers spell out the vector type because a bare braced list can't be an operand of
  // +.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::string> aborted(const std::string& reason = "v3.13.249") {
  // The reason stands in brackets on the one line that varies; without a special reason it is the
  // version that stays installed. The empty last entry is the blank line that closes the block.
  return {" " + kDouble, " ❌ Upgrade aborted. Binary unchanged. (" + reason + ")", " " + kDouble,
          ""};
}

std::vector<std::string> rolledBack() {
  // Replaces the success ending from the validation step on: the new build was already in place
  // when it failed, so the backup has to be put back.
  return {"   Validate binary : ❌ FAILED  (binary did not start)",
          "   Rollback binary : ✅ OK  (restored from pg_vardell.bak)", " " + kDouble,
          " ⚠️  Upgrade failed. Rolled back to v3.13.249.", " " + kDouble, ""};
}

FakeReply fileReply(const std::string& path) {
  FakeReply r;
  r.body_file = path;
  r.headers["Content-Type"] = "application/octet-stream";
  return r;
}

class SelfUpdateTest : public testing::Test {
 protected:
  // gtest builds a new fixture for each test, so routes and recorded requests never carry over
  // from one test to another. Within a test they do, across loop cases too.
  FakeCentral fake;
  TempDir pub;  // what the download site publishes

  // Sets the download host for region br; a test that picks another region finds no download site.
  std::string settings() const { return "br_download_host = " + fake.hostPort() + "\n"; }
  // Makes the agent accept the certificate of the fake, without which its HTTPS requests would
  // fail. Runs that just print the help need no connection and may pass an empty environment.
  std::map<std::string, std::string> env() const { return {{"SSL_CERT_FILE", fake.caFile()}}; }
  // This address is also what the Source line shows; the version and checksum routes add
  // ".version" and ".sha256" to it.
  std::string base() const { return fake.url("https", "/pg_vardell"); }

  // A published file with `content`, executable.
  std::string publishFile(const std::string& name, const std::string& content) {
    writeTestFile(pub.file(name), content, 0755);
    return pub.file(name);
  }

  // The built agent with a marker appended: a different, runnable build.
  std::string publishedBuild() {
    // Bytes after the end of an ELF image don't affect how it runs. The copy therefore has another
    // size and checksum but still calls itself 3.13.249, which is why a successful update to
    // 3.13.250 shows v3.13.249 on its validation line.
    return publishFile("pg_vardell", readTestFile(binaryPath()) + "\n# published 3.13.250\n");
  }

  // Routes for a published version, executable and its checksum line.
  void publish(FakeReply version, const std::string& exe_path, FakeReply checksum) {
    // Each route gets a list with a single reply, which also serves repeated requests: the test
    // with planted links publishes once and updates several times.
    fake.setRoute("GET /pg_vardell.version", {std::move(version)});
    fake.setRoute("GET /pg_vardell", {fileReply(exe_path)});
    fake.setRoute("GET /pg_vardell.sha256", {std::move(checksum)});
  }

  void publishGood(const std::string& version, const std::string& exe_path) {
    // The checksum is computed from the very file that is served, so verification passes and a
    // test can fail a later step on its own.
    publish(textReply(200, version), exe_path, textReply(200, sha256sumLine(exe_path)));
  }

  std::vector<std::string> requestedPaths() const {
    std::vector<std::string> paths;
    // Keeps the order of arrival, so a comparison shows the sequence of requests as well as any
    // extra or absent one.
    for (const RecordedRequest& r : fake.requests()) paths.push_back(r.method + " " + r.path);
    return paths;
  }

  // The download line for a file of `path`'s size.
  static std::string downloaded(const std::string& path) {
    // Uses the agent's own formatBytes, so the size is rounded the same way as in the output. The
    // time is the "T" that updateBlock() puts in.
    return "   Download binary : ✅ OK (" +
           formatBytes(std::filesystem::file_size(path)) + ")  (T)";
  }
};

// The lock file stays after an update, while the .new, .sha256.tmp and .bak files must be gone.
// The names are in sorted order, as the comparisons with dirEntries() need.
const std::vector<std::string> kLeftAfterUpdate = {"pg_vardell", "pg_vardell.conf",
                                                   "pg_vardell.lock"};

TEST_F(SelfUpdateTest, ValidatedUpdateInstallsThePublishedBuild) {
  AgentCopy agent(settings());
  std::string build = publishedBuild();
  // The line break after the version must be stripped by the agent: the expected lines below show
  // 3.13.250 with text following on the same line.
  publishGood("3.13.250\n", build);

  BinaryRun r = agent.run({"-update"}, env());
  EXPECT_EQ(r.status, 0) << r.out;
  std::string digest = sha256sumHex(build);
  EXPECT_EQ(updateBlock(r.out),
            tagged(head(base()) +
                   std::vector<std::string>{
                       "   Remote version  : 3.13.250 ← new available",
                       "   Applying upgrade: 3.13.249 → 3.13.250", " " + kSingle, downloaded(build),
                       "   Download SHA256 : ✅ OK",
                       "   Verify SHA256   : ✅ OK  (" + digest.substr(0, 12) + "...)",
                       "   Backup binary   : ✅ OK  (pg_vardell.bak)", "   Replace binary  : ✅ OK",
                       "   Validate binary : ✅ OK  (v3.13.249)", " " + kDouble,
                       " ✅ Updated 3.13.249 → 3.13.250", " " + kDouble, ""}));
  // The version is asked for first, because it decides whether anything else is fetched. The
  // checksum comes after the executable.
  EXPECT_EQ(requestedPaths(), (std::vector<std::string>{"GET /pg_vardell.version",
                                                         "GET /pg_vardell",
                                                         "GET /pg_vardell.sha256"}));
  EXPECT_TRUE(holds(agent.exe(), readTestFile(build)));
  EXPECT_EQ(dirEntries(agent.dir()), kLeftAfterUpdate);
  // The mask keeps the nine read, write and execute bits. The mode matters because the new file
  // takes the place of the old one and must be executable.
  EXPECT_EQ(std::filesystem::status(agent.exe()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0755));
  EXPECT_EQ(std::filesystem::status(agent.file("pg_vardell.lock")).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms(0600));
  // Started once more from its final name, to show that the installed file itself runs and not
  // just the copy checked during the update.
  BinaryRun help = agent.run({"-help"}, env());
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Tarvex v3.13.249 - PostgreSQL Metrics Collector"), std::string::npos);
}

// Every failed update leaves the old executable, runnable, and no download.
void expectOldExecutableKept(const AgentCopy& agent, const std::string& original) {
  EXPECT_TRUE(holds(agent.exe(), original));
  EXPECT_EQ(dirEntries(agent.dir()), kLeftAfterUpdate);
  // Matching bytes alone would not show a lost execute bit, so the kept file is also started.
  BinaryRun help = agent.run({"-help"}, {});
  EXPECT_EQ(help.status, 0);
}

TEST_F(SelfUpdateTest, FailedDownloadsAndChecksumsAbortWithTheBinaryUnchanged) {
  std::string build = publishedBuild();
  std::string digest = sha256sumHex(build);
  std::string upper = digest;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // before the call.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    FakeReply exe;
    FakeReply checksum;
    // The lines expected between the single rule and the abort message; they end at the step that
    // fails.
    std::vector<std::string> after_rule;
  };
  // The digest is compared with case, so even the right one in capitals is refused. " \n" holds no
  // word and counts as empty, while 64 zeros are well formed but wrong. Both 404 cases fail on the
  // status alone; the checksum one even carries the correct digest in its body.
  std::vector<Case> cases = {
      {"upper-case checksum", fileReply(build), textReply(200, upper + "  pg_vardell\n"),
       {downloaded(build), "   Download SHA256 : ✅ OK",
        "   Verify SHA256   : ❌ FAILED  (checksum mismatch)"}},
      {"empty checksum", fileReply(build), textReply(200, " \n"),
       {downloaded(build), "   Download SHA256 : ✅ OK",
        "   Verify SHA256   : ❌ FAILED  (empty checksum file)"}},
      {"checksum of another file", fileReply(build), textReply(200, repeated("0", 64)),
       {downloaded(build), "   Download SHA256 : ✅ OK",
        "   Verify SHA256   : ❌ FAILED  (checksum mismatch)"}},
      {"executable 404", textReply(404, "no such build"), textReply(200, digest),
       {"   Download binary : ❌ FAILED  (HTTP 404)"}},
      {"checksum 404", fileReply(build), textReply(404, digest),
       {downloaded(build), "   Download SHA256 : ❌ FAILED  (HTTP 404)"}},
      // A checksum line is tiny: a megabyte is refused at 4 KiB, never held whole.
      {"checksum of 1 MiB", fileReply(build),
       textReply(200, sha256sumLine(build) + std::string(1 << 20, '#')),
       {downloaded(build), "   Download SHA256 : ❌ FAILED  (Get \"" +
                               fake.url("https", "/pg_vardell.sha256") +
                               "\": download exceeds 4096 bytes)"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case, so that files left by one failure can't hide or cause another.
    AgentCopy agent(settings());
    // Read before the update, as there is nothing else to compare the executable with afterwards.
    std::string original = readTestFile(agent.exe());
    fake.clearRequests();
    fake.setRoute("GET /pg_vardell.version", {textReply(200, "3.13.250")});
    fake.setRoute("GET /pg_vardell", {c.exe});
    fake.setRoute("GET /pg_vardell.sha256", {c.checksum});
    BinaryRun r = agent.run({"-update"}, env());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(updateBlock(r.out),
              tagged(head(base()) +
                     std::vector<std::string>{"   Remote version  : 3.13.250 ← new available",
                                              "   Applying upgrade: 3.13.249 → 3.13.250",
                                              " " + kSingle} +
                     c.after_rule + aborted()));
    expectOldExecutableKept(agent, original);
  }
}

TEST_F(SelfUpdateTest, NewBuildThatFailsItsHelpIsRolledBack) {
  AgentCopy agent(settings());
  std::string original = readTestFile(agent.exe());
  // Download and checksum are in order for this script, so the failure can come only from running
  // it. It exits with 2 whatever its arguments are.
  std::string script = publishFile("pg_vardell", "#!/bin/sh\necho broken\nexit 2\n");
  publishGood("3.13.250", script);

  BinaryRun r = agent.run({"-update"}, env());
  EXPECT_EQ(r.status, 1);
  std::string digest = sha256sumHex(script);
  EXPECT_EQ(updateBlock(r.out),
            tagged(head(base()) +
                   std::vector<std::string>{
                       "   Remote version  : 3.13.250 ← new available",
                       "   Applying upgrade: 3.13.249 → 3.13.250", " " + kSingle, downloaded(script),
                       "   Download SHA256 : ✅ OK",
                       "   Verify SHA256   : ✅ OK  (" + digest.substr(0, 12) + "...)",
                       "   Backup binary   : ✅ OK  (pg_vardell.bak)", "   Replace binary  : ✅ OK"} +
                   rolledBack()));
  expectOldExecutableKept(agent, original);
}

TEST_F(SelfUpdateTest, NewBuildThatNeverEndsIsKilledAndRolledBack) {
  AgentCopy agent(settings());
  std::string original = readTestFile(agent.exe());
  // The script leaves a child behind in its process group; both must go.
  std::string pid_file = pub.file("sleeper.pid");
  // $! is the process id of the background sleep, written to a file the test can read later. wait
  // keeps the shell alive as well, so the help call doesn't return by itself within ten minutes.
  std::string script =
      publishFile("pg_vardell", "#!/bin/sh\nsleep 600 &\necho $! > " + pid_file + "\nwait\n");
  publishGood("3.13.250", script);

  BinaryRun r = agent.run({"-update"}, env());
  EXPECT_EQ(r.status, 1);
  std::string block = updateBlock(r.out);
  // Just the ending is compared; the steps before it are the same as in the test above.
  EXPECT_NE(block.find(tagged(rolledBack())), std::string::npos) << block;
  expectOldExecutableKept(agent, original);
  // stoi stops at the line break that echo wrote after the number.
  pid_t sleeper = std::stoi(readTestFile(pid_file));
  std::string stat = readTestFile("/proc/" + std::to_string(sleeper) + "/stat");
  // No stat text means the process is gone. State Z, the field after the name as in "1234 (sleep)
  // Z", means it was killed but its new parent has not collected it yet; both count as ended.
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
}

TEST_F(SelfUpdateTest, HelpWithoutVersionLineStillValidates) {
  // The script exits with 0, the status of echo, but prints no version. Validation needs just the
  // status; the version in brackets is left off the OK line.
  std::string script = publishFile("pg_vardell", "#!/bin/sh\necho 'usage: agent [options]'\n");
  std::string digest = sha256sumHex(script);
  // Both blocks below share these steps; they differ in the lines about the version before them
  // and in the closing message.
  std::vector<std::string> tail = {
      " " + kSingle,
      downloaded(script),
      "   Download SHA256 : ✅ OK",
      "   Verify SHA256   : ✅ OK  (" + digest.substr(0, 12) + "...)",
      "   Backup binary   : ✅ OK  (pg_vardell.bak)",
      "   Replace binary  : ✅ OK",
      "   Validate binary : ✅ OK",
      " " + kDouble};
  {
    SCOPED_TRACE("published version known");
    AgentCopy agent(settings());
    publishGood("3.13.250", script);
    BinaryRun r = agent.run({"-update"}, env());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(updateBlock(r.out),
              tagged(head(base()) +
                     std::vector<std::string>{"   Remote version  : 3.13.250 ← new available",
                                              "   Applying upgrade: 3.13.249 → 3.13.250"} +
                     tail +
                     std::vector<std::string>{" ✅ Updated 3.13.249 → 3.13.250", " " + kDouble,
                                              ""}));
    EXPECT_TRUE(holds(agent.exe(), readTestFile(script)));
    EXPECT_EQ(dirEntries(agent.dir()), kLeftAfterUpdate);
  }
  {
    SCOPED_TRACE("no version from the probe");
    AgentCopy agent(settings());
    FakeReply dropped;
    // The version request ends without an answer. With nothing to compare, the update goes ahead,
    // leaves out the "Applying upgrade" line and closes with "Update complete." because it can't
    // name a target version.
    dropped.close = true;
    publish(dropped, script, textReply(200, sha256sumLine(script)));
    BinaryRun r = agent.run({"-update"}, env());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(updateBlock(r.out),
              tagged(head(base()) +
                     std::vector<std::string>{"   Remote version  : (unknown — checking anyway)"} +
                     tail + std::vector<std::string>{" ✅ Update complete.", " " + kDouble, ""}));
    EXPECT_TRUE(holds(agent.exe(), readTestFile(script)));
  }
}

TEST_F(SelfUpdateTest, VersionFileAnswering404GoesAhead) {
  AgentCopy agent(settings());
  std::string build = publishedBuild();
  // The body of the 404 is read as the version. "not found" differs from 3.13.249, so it counts as
  // new and appears in the messages, while the executable and checksum are fetched and verified as
  // usual.
  publish(textReply(404, "not found\n"), build, textReply(200, sha256sumLine(build)));
  BinaryRun r = agent.run({"-update"}, env());
  EXPECT_EQ(r.status, 0);
  std::string block = updateBlock(r.out);
  EXPECT_NE(block.find(tagged({"   Remote version  : not found ← new available",
                               "   Applying upgrade: 3.13.249 → not found"})),
            std::string::npos)
      << block;
  EXPECT_NE(block.find(tagged({" ✅ Updated 3.13.249 → not found"})), std::string::npos) << block;
  EXPECT_TRUE(holds(agent.exe(), readTestFile(build)));
}

TEST_F(SelfUpdateTest, CurrentVersionDownloadsNothing) {
  AgentCopy agent(settings());
  std::string original = readTestFile(agent.exe());
  // The published build differs from the installed one, so an unchanged executable shows that the
  // equal version alone stopped the update.
  publishGood("3.13.249\n", publishedBuild());
  BinaryRun r = agent.run({"-update"}, env());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(updateBlock(r.out),
            tagged(head(base()) + std::vector<std::string>{
                                      "   Remote version  : 3.13.249",
                                      "   Already up to date. Nothing to do. ✅", " " + kDouble, ""}));
  EXPECT_EQ(requestedPaths(), std::vector<std::string>{"GET /pg_vardell.version"});
  EXPECT_TRUE(holds(agent.exe(), original));
  // No lock file here: the versions are compared before the lock is taken, so a check that finds
  // nothing new leaves the directory as it was.
  EXPECT_EQ(dirEntries(agent.dir()), (std::vector<std::string>{"pg_vardell", "pg_vardell.conf"}));
}

TEST_F(SelfUpdateTest, RegionWithoutDownloadSiteAbortsEvenWithASource) {
  AgentCopy agent(settings());
  std::string original = readTestFile(agent.exe());
  // The second set of arguments names a source that could be asked directly; the missing site for
  // the region must still win.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-update", "-region", "ca"},
        std::vector<std::string>{"-update", "-region", "ca", "-source",
                                 fake.url("https", "/custom/agent")}}) {
    BinaryRun r = agent.run(args, env());
    EXPECT_EQ(r.status, 1);
    // The block begins with the abort itself, since the region is checked before the lines from
    // head() are printed.
    EXPECT_EQ(updateBlock(r.out),
              tagged(aborted("download URL nao configurada para a regiao ca")));
  }
  // Checked after both runs: neither the version nor the custom source was requested.
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(holds(agent.exe(), original));
}

TEST_F(SelfUpdateTest, CustomSourceGivesTheExecutableAndItsChecksum) {
  AgentCopy agent(settings());
  std::string build = publishedBuild();
  // The version still comes from the download site. -source replaces the address of the
  // executable, and the checksum address is that one with ".sha256" added.
  fake.setRoute("GET /pg_vardell.version", {textReply(200, "3.13.250")});
  fake.setRoute("GET /custom/agent", {fileReply(build)});
  fake.setRoute("GET /custom/agent.sha256", {textReply(200, sha256sumLine(build))});
  BinaryRun r = agent.run({"-update", "-source", fake.url("https", "/custom/agent")}, env());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(requestedPaths(),
            (std::vector<std::string>{"GET /pg_vardell.version", "GET /custom/agent",
                                      "GET /custom/agent.sha256"}));
  // The Source line keeps showing the download site, not the address given with -source.
  EXPECT_NE(r.out.find("[UPDT]   Source          : " + base() + "\n"), std::string::npos);
  EXPECT_TRUE(holds(agent.exe(), readTestFile(build)));
}

TEST_F(SelfUpdateTest, SecondUpdaterOfTheSameExecutableAbortsWhileTheFirstRuns) {
  AgentCopy agent(settings());
  std::string build = publishedBuild();
  FakeReply slow = fileReply(build);
  slow.body_delay_ms = 4000;  // the first updater holds the lock meanwhile
  fake.setRoute("GET /pg_vardell.version", {textReply(200, "3.13.250")});
  fake.setRoute("GET /pg_vardell", {slow});
  fake.setRoute("GET /pg_vardell.sha256", {textReply(200, sha256sumLine(build))});

  AgentCopy::Started first = agent.start({"-update"}, env());
  // The first updater asks for the executable only once it holds the lock.
  bool downloading = false;
  // Polls up to 300 times with 20 ms between tries, about 6 seconds, and stops as soon as the
  // request for the executable shows up.
  for (int i = 0; i < 300 && !downloading; ++i) {
    for (const RecordedRequest& req : fake.requests()) downloading |= req.path == "/pg_vardell";
    if (!downloading) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(downloading);
  // This run must fall within the 4 second delay and end before the first is waited for; once the
  // first has finished, the lock is free and the second would find nothing to abort on.
  BinaryRun second = agent.run({"-update"}, env());
  BinaryRun winner = agent.wait(first);

  EXPECT_EQ(second.status, 1);
  // The second updater gets as far as the version lines and then gives up at once instead of
  // waiting for the lock.
  EXPECT_EQ(updateBlock(second.out),
            tagged(head(base()) +
                   std::vector<std::string>{"   Remote version  : 3.13.250 ← new available",
                                            "   Applying upgrade: 3.13.249 → 3.13.250"} +
                   aborted("another update is in progress")));
  EXPECT_EQ(winner.status, 0) << winner.out;
  EXPECT_TRUE(holds(agent.exe(), readTestFile(build)));
  // Also shows that the updater that lost left the winner's working files alone and that no
  // leftovers of its own remain.
  EXPECT_EQ(dirEntries(agent.dir()), kLeftAfterUpdate);
  EXPECT_EQ(agent.run({"-help"}, {}).status, 0);
}

TEST_F(SelfUpdateTest, ChecksumFileOfExactlyFourKiBIsAccepted) {
  AgentCopy agent(settings());
  std::string build = publishedBuild();
  std::string line = sha256sumLine(build);
  // Spaces fill the line up to 4096 bytes, the largest body accepted, and the digest must still be
  // found in front of them. The 1 MiB case above covers a body beyond the limit.
  publish(textReply(200, "3.13.250"), build,
          textReply(200, line + std::string(4096 - line.size(), ' ')));
  BinaryRun r = agent.run({"-update"}, env());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(holds(agent.exe(), readTestFile(build)));
}

// Someone who could create files beside the executable planted links under
// the names an update uses: nothing is written through them, and the
// executable never becomes a link.
TEST_F(SelfUpdateTest, PlantedSymlinksBesideTheExecutableAreNeverFollowed) {
  std::string build = publishedBuild();
  publishGood("3.13.250", build);
  // The update creates both of these files itself, so it can drop whatever holds the name and
  // still succeed.
  for (const char* planted : {"pg_vardell.new", "pg_vardell.sha256.tmp"}) {
    SCOPED_TRACE(planted);
    AgentCopy agent(settings());
    // A directory of its own, so that the victim doesn't show up in the listing of the agent's
    // directory.
    TempDir elsewhere;
    std::string victim = elsewhere.file("victim");
    writeTestFile(victim, "victim content", 0600);
    std::filesystem::create_symlink(victim, agent.file(planted));
    BinaryRun r = agent.run({"-update"}, env());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(holds(victim, "victim content"));
    // symlink_status looks at the name itself. status() would follow a link and report the regular
    // file behind it, hiding the very thing tested here.
    EXPECT_EQ(std::filesystem::symlink_status(agent.exe()).type(),
              std::filesystem::file_type::regular);
    EXPECT_TRUE(holds(agent.exe(), readTestFile(build)));
    EXPECT_EQ(dirEntries(agent.dir()), kLeftAfterUpdate);
  }
  {
    // A lock file must stay where it is, so a link there stops the update.
    SCOPED_TRACE("pg_vardell.lock");
    AgentCopy agent(settings());
    std::string original = readTestFile(agent.exe());
    TempDir elsewhere;
    std::string victim = elsewhere.file("victim");
    // The target doesn't exist yet. An open that creates files and follows links would make it,
    // which the check on the victim below would notice.
    std::filesystem::create_symlink(victim, agent.file("pg_vardell.lock"));
    BinaryRun r = agent.run({"-update"}, env());
    EXPECT_EQ(r.status, 1);
    // The system's text for ELOOP, the error open gives when it is told not to follow a link in
    // the last part of the path. The lock comes before the download, so there is no rule or
    // download line.
    EXPECT_EQ(updateBlock(r.out),
              tagged(head(base()) +
                     std::vector<std::string>{"   Remote version  : 3.13.250 ← new available",
                                              "   Applying upgrade: 3.13.249 → 3.13.250"} +
                     aborted("open " + agent.exe() +
                             ".lock: too many levels of symbolic links")));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(victim)));
    EXPECT_TRUE(holds(agent.exe(), original));
    // The link is left in place, neither removed nor replaced by a real lock file.
    EXPECT_EQ(std::filesystem::symlink_status(agent.file("pg_vardell.lock")).type(),
              std::filesystem::file_type::symlink);
  }
}

// What happened to the names in `dir` since the watch began, one
// "<event> <name>" per change, in order.
std::vector<std::string> directoryChanges(int watch) {
  std::vector<std::string> changes;
  // The kernel fills the buffer with inotify_event records that are read in place, so it needs
  // their alignment.
  alignas(inotify_event) char buf[65536];
  while (true) {
    ssize_t n = read(watch, buf, sizeof buf);
    // The descriptor doesn't block: once the queue is empty, read returns -1 and the loop ends.
    // The caller must therefore let the update finish first, or later changes would be missed.
    if (n <= 0) break;
    for (char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      // Records vary in length: a header of 16 bytes, then len bytes of name padded with zeros.
      // "pg_vardell.new" with its padding takes 16, so the step is 32 bytes.
      p += sizeof(inotify_event) + ev->len;
      std::string name = ev->len > 0 ? ev->name : "";
      // An overflow means events were lost. Putting it in the list makes the exact comparison fail
      // instead of passing on a partial record.
      if (ev->mask & IN_Q_OVERFLOW) changes.push_back("overflow");
      if (ev->mask & IN_CREATE) changes.push_back("create " + name);
      if (ev->mask & IN_DELETE) changes.push_back("delete " + name);
      if (ev->mask & IN_MOVED_FROM) changes.push_back("move-from " + name);
      if (ev->mask & IN_MOVED_TO) changes.push_back("move-to " + name);
    }
  }
  return changes;
}

// A timer may start the agent at any instant of an update, so the
// executable's name always holds a whole program: the old image gets a second
// name and the new one is renamed over it in one step.
TEST_F(SelfUpdateTest, ExecutableNameIsNeverMissingDuringTheSwap) {
  AgentCopy agent(settings());
  std::string build = publishedBuild();
  publishGood("3.13.250", build);
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Added after the copy was set up and before the update starts, so the creation of the
  // executable and its settings is not in the list.
  ASSERT_GE(inotify_add_watch(watch, agent.dir().c_str(),
                              IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO),
            0);
  BinaryRun r = agent.run({"-update"}, env());
  // The kernel queues the events while the agent runs, so they can be read together after it has
  // ended.
  std::vector<std::string> changes = directoryChanges(watch);
  close(watch);
  EXPECT_EQ(r.status, 0) << r.out;
  bool missing = false;
  for (const std::string& c : changes) {
    // Renaming another file over the executable reports just a move-to for its name. A delete or
    // move-from would mean that the name was empty for a moment.
    missing |= c == "delete pg_vardell" || c == "move-from pg_vardell";
  }
  EXPECT_FALSE(missing) << testing::PrintToString(changes);
  // The order is part of the rule: the backup exists before the rename and is deleted after it. A
  // hard link is reported as a create, so the .bak entry appears without the executable's name
  // being moved.
  EXPECT_EQ(changes, (std::vector<std::string>{
                         "create pg_vardell.lock", "create pg_vardell.new",
                         "create pg_vardell.sha256.tmp", "create pg_vardell.bak",
                         "move-from pg_vardell.new", "move-to pg_vardell",
                         "delete pg_vardell.bak", "delete pg_vardell.sha256.tmp"}));
  EXPECT_TRUE(holds(agent.exe(), readTestFile(build)));
}

TEST_F(SelfUpdateTest, RollbackThatFailsIsReportedAsFailed) {
  AgentCopy agent(settings());
  // The new build takes the backup's name away, then fails to start.
  std::string script =
      publishFile("pg_vardell", "#!/bin/sh\nrm -f \"$0.bak\" && mkdir \"$0.bak\"\nexit 2\n");
  publishGood("3.13.250", script);

  BinaryRun r = agent.run({"-update"}, env());
  EXPECT_EQ(r.status, 1);
  std::string digest = sha256sumHex(script);
  EXPECT_EQ(updateBlock(r.out),
            tagged(head(base()) +
                   std::vector<std::string>{
                       "   Remote version  : 3.13.250 ← new available",
                       "   Applying upgrade: 3.13.249 → 3.13.250", " " + kSingle, downloaded(script),
                       "   Download SHA256 : ✅ OK",
                       "   Verify SHA256   : ✅ OK  (" + digest.substr(0, 12) + "...)",
                       "   Backup binary   : ✅ OK  (pg_vardell.bak)", "   Replace binary  : ✅ OK",
                       "   Validate binary : ❌ FAILED  (binary did not start)",
                       "   Rollback binary : ❌ FAILED  (rename " + agent.exe() + ".bak " +
                           agent.exe() + ": not a directory)",
                       " " + kDouble,
                       " ❌ Upgrade failed. Rollback failed: restore v3.13.249 from "
                       "pg_vardell.bak by hand.",
                       " " + kDouble, ""}));
  // With the rollback failed, the new build stays under the executable's name.
  EXPECT_TRUE(holds(agent.exe(), readTestFile(script)));
  // Unlike after the other failures, the .bak entry is kept, since the message sends the operator
  // to it.
  EXPECT_EQ(dirEntries(agent.dir()),
            (std::vector<std::string>{"pg_vardell", "pg_vardell.bak", "pg_vardell.conf",
                                      "pg_vardell.lock"}));
}

}  // namespace
