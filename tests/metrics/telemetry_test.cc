/*
 * Checks the report the agent gives about itself: twelve lines in a fixed order, with five more
 * when the host is the configured backup host. Most tests fill an AgentState by hand and call the
 * collector directly, while the last one runs the whole binary and reads the lines from its
 * output. Hashes are compared with those of the real sha256sum.
 */
#include "metrics/telemetry.h"

#include <chrono>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "collect/host.h"
#include "test_support.h"

namespace {

// First 16 hex characters of the file's digest as the real sha256sum prints it.
std::string sha256sumPrefix(const std::string& path) {
  auto out = runProgram({"sha256sum", path});
  return out ? out->substr(0, 16) : "sha256sum failed";
}

// A state with both tokens set, the backup one used last, and a different number in each counter,
// so that swapped counters would show.
AgentState runState() {
  AgentState st;
  st.token_main = "main-token";
  st.token_back = "backup-token";
  st.token_last_used = "backup-token";
  st.queries_run = 7;
  st.metrics_success = 5;
  st.metrics_failed = 2;
  st.hostname = "db1";
  // 90 seconds ago gives the 1.5 expected on the uptime_minutes line.
  st.collection_started_at = std::chrono::system_clock::now() - std::chrono::seconds(90);
  return st;
}

TEST(TelemetryTest, TwelveLinesOffTheBackupHost) {
  AgentState st = runState();
  auto lines = collectCollectorTelemetry(st);
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(*lines, Lines({
                        "version|3.13.249",
                        "binary_hash|" + sha256sumPrefix(executablePath()),
                        "uptime_minutes|1.5",
                        "postgres_connections_used|7",
                        "metrics_success|5",
                        "metrics_failed|2",
                        "api_errors|0",
                        "token_in_use|secondary",
                        "primary_token_set|true",
                        "secondary_token_set|true",
                        "compress_encrypt|aes-256-gcm-zstd22",
                        "hostname|db1",
                    }));
}

// The line says secondary only when the token last used is the backup one; with nothing used yet
// it says primary, even if no token is set.
TEST(TelemetryTest, TokenLines) {
  struct Case {
    const char* name;
    std::string main, back, last_used;
    Lines want;
  };
  const Case cases[] = {
      {"no backup token", "m", "", "",
       {"token_in_use|primary", "primary_token_set|true", "secondary_token_set|false"}},
      {"last used the main token", "m", "b", "m",
       {"token_in_use|primary", "primary_token_set|true", "secondary_token_set|true"}},
      {"last used the backup token", "m", "b", "b",
       {"token_in_use|secondary", "primary_token_set|true", "secondary_token_set|true"}},
      {"no tokens at all", "", "", "",
       {"token_in_use|primary", "primary_token_set|false", "secondary_token_set|false"}},
  };
  for (const Case& c : cases) {
    AgentState st;
    st.token_main = c.main;
    st.token_back = c.back;
    st.token_last_used = c.last_used;
    Lines lines = *collectCollectorTelemetry(st);
    ASSERT_EQ(lines.size(), 12u);
    // Indexes 7 to 9 are the three token lines, so a line added before them shifts this slice.
    EXPECT_EQ(Lines(lines.begin() + 7, lines.begin() + 10), c.want) << c.name;
  }
}

TEST(TelemetryTest, BinaryHashOfUnreadableFiles) {
  TempDir dir;
  writeTestFile(dir.file("abc"), "abc");
  // The SHA-256 of "abc" is a published test value, which checks the hash without relying on the
  // tool.
  EXPECT_EQ(binaryHashPrefix(dir.file("abc")), "ba7816bf8f01cfea");
  EXPECT_EQ(binaryHashPrefix(dir.file("missing")), "");
  // A directory gives "" just as a missing file and an empty path do.
  EXPECT_EQ(binaryHashPrefix(dir.path), "");
  EXPECT_EQ(binaryHashPrefix(""), "");
  EXPECT_EQ("binary_hash|" + binaryHashPrefix(dir.file("missing")), "binary_hash|");
}

TEST(TelemetryTest, BackupReportAppendedOnTheBackupHost) {
  TempDir tools;
  // The fakes come first in PATH and all fail, which makes the backup lines the same on every
  // machine.
  for (const char* tool : {"pgbackrest", "du", "ps", "ls", "df"}) {
    writeFakeTool(tools.path, tool, "exit 1");
  }
  ScopedPathPrefix path(tools.path);
  AgentState st = runState();
  // The host setting is this machine's real name while the state says db1, so the backup lines
  // appear because of the real name, not the hostname field.
  st.settings.values = {{"backup_host", hostNameOrUnknown(systemEnv())}, {"backup_stanzas", "demo"}};
  Lines lines = *collectCollectorTelemetry(st);
  // 12 usual lines and 5 backup lines; the backup part comes after hostname, which stays at index
  // 11.
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines[11], "hostname|db1");
  // Each line has its own form for a failed tool: ERROR for the stanza and disk usage, 0 for the
  // two counts, and nothing after the bar for the repository space.
  EXPECT_EQ(Lines(lines.begin() + 12, lines.end()),
            Lines({"backup_stanza_demo|ERROR", "backup_disk_usage|ERROR", "backup_processes|0",
                   "backup_locks|0", "backup_repo_space|"}));
}

TEST(TelemetryTest, SharedEnvelopeLabel) {
  EXPECT_STREQ(kEnvelopeLabel, "aes-256-gcm-zstd22");
}

// A whole local run whose section lists only collector_telemetry: the start-up
// connection test and version query do not count as collection queries.
TEST(TelemetryTest, PostgresRunListingOnlyTelemetryReportsZeroCounters) {
  if (!postgresAvailableForTests()) GTEST_SKIP() << "needs PostgreSQL";
  TempDir dir;
  // The section name tele is what -freq selects below.
  writeTestFile(dir.file("pg_vardell.onconfig"),
                "[INI-AREA-DE-EXECUCAO]\n[tele]\ncollector_telemetry\n[FIM-AREA-DE-EXECUCAO]\n");
  BinaryRun run = runBinary({"-local-only", "-freq", "tele"}, dir.path,
                            {{"CONFIG_FILE", dir.file("pg_vardell.onconfig")}});
  ASSERT_EQ(run.status, 0) << run.out;
  std::vector<std::string> telemetry;
  // The output holds other lines too, so those of this metric are picked out by their prefix.
  for (const std::string& line : splitString(run.out, "\n")) {
    if (startsWith(line, "COLLECTOR_TELEMETRY|")) telemetry.push_back(line);
  }
  ASSERT_EQ(telemetry.size(), 12u) << run.out;
  EXPECT_EQ(telemetry[0], "COLLECTOR_TELEMETRY|version|3.13.249");
  // The agent runs as a process of its own here, so the hash is that of its binary and not of the
  // test program.
  EXPECT_EQ(telemetry[1], "COLLECTOR_TELEMETRY|binary_hash|" + sha256sumPrefix(binaryPath()));
  EXPECT_EQ(telemetry[3], "COLLECTOR_TELEMETRY|postgres_connections_used|0");
  EXPECT_EQ(telemetry[4], "COLLECTOR_TELEMETRY|metrics_success|0");
  EXPECT_EQ(telemetry[5], "COLLECTOR_TELEMETRY|metrics_failed|0");
  EXPECT_EQ(telemetry[6], "COLLECTOR_TELEMETRY|api_errors|0");
  EXPECT_EQ(telemetry[10], "COLLECTOR_TELEMETRY|compress_encrypt|aes-256-gcm-zstd22");
  EXPECT_EQ(telemetry[11], "COLLECTOR_TELEMETRY|hostname|" + hostNameOrUnknown(systemEnv()));
}

}  // namespace
