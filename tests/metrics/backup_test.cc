/*
 * Checks the backup report from its parts up to the whole: info text to a status word, settings to
 * a BackupSettings, and both together as the lines a host reports. The parser and settings tests
 * work on plain values. The report tests fill an AgentState whose backup_host is the name of the
 * machine running the test, since a different name yields an empty report. They then let the
 * collector run pgbackrest, du, ps, ls and df, which are either fakes on PATH or the real
 * programs. PATH and the PGBACKREST_ variables must be set before the collector is called and stay
 * in scope until it returns.
 */
#include "metrics/backup.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "collect/host.h"
#include "test_support.h"

namespace {

std::string fixture(const std::string& name) {
  return readTestFile(fixturePath("backup/" + name));
}

// Output captured from pgBackRest 2.45.
TEST(BackupTest, StanzaStatusOfRealInfoOutputs) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  };
  // Status words are lower case here. Text that names neither a good, a running nor an error
  // state, including no text at all, reads as unknown rather than error.
  const Case cases[] = {
      {"full backup present", fixture("info_ok.txt"), "ok"},
      {"backup running", fixture("info_running.txt"), "running"},
      {"stanza without backups", fixture("info_no_valid_backups.txt"), "error"},
      {"unknown stanza (exit status 0)", fixture("info_missing_stanza.txt"), "error"},
      {"neither status", "stanza: main\n    status: mixed\n", "unknown"},
      {"empty output", "", "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(parseStanzaStatus(c.text), c.want) << c.name;
}

TEST(BackupTest, SettingsAndDefaults) {
  AgentState st;
  BackupSettings d = readBackupSettings(st);
  EXPECT_EQ(d.host, "");
  EXPECT_EQ(d.stanzas, std::vector<std::string>({"main", "replica", "archive", "reports"}));
  EXPECT_EQ(d.repo_dir, "/var/lib/pgbackrest");

  // The padded list with a doubled comma must give three names: blanks around an item are trimmed
  // and the empty item between beta and gamma is dropped.
  st.settings.values = {{"backup_host", "db-backup"},
                        {"backup_stanzas", " alpha , beta,,gamma "},
                        {"backup_repo_dir", "/srv/backup"}};
  BackupSettings s = readBackupSettings(st);
  EXPECT_EQ(s.host, "db-backup");
  EXPECT_EQ(s.stanzas, std::vector<std::string>({"alpha", "beta", "gamma"}));
  EXPECT_EQ(s.repo_dir, "/srv/backup");
}

TEST(BackupTest, EmptyReportOnAnyOtherHost) {
  for (const char* host : {"", "not-this-host"}) {
    AgentState st;
    // For the empty name the key is left out, so the loop covers both an unset backup_host and one
    // naming another machine.
    if (*host) st.settings.values["backup_host"] = host;
    auto lines = collectCorvailBackup(st);
    // Not being the backup host is a success with no lines, not an error.
    ASSERT_TRUE(lines.has_value());
    EXPECT_TRUE(lines->empty()) << host;
  }
}

// Fake pgbackrest, du, ps, ls and df on PATH; the repository directory holds
// two entries so the disk-usage value shows the glob and its "|" joins.
TEST(BackupTest, FullReportOnTheBackupHost) {
  TempDir tools, repo;
  writeTestFile(repo.file("archive/x"), "");
  writeTestFile(repo.file("backup/x"), "");
  // The stanza comes first and the info command second. The broken stanza exits 1 and must give
  // upper-case ERROR, whereas nosuch exits 0 with an error text and gives the parsed lower-case
  // error.
  writeFakeTool(tools.path, "pgbackrest",
                "[ \"$2\" = info ] || exit 2\n"
                "case \"$1\" in\n"
                "  --stanza=demo) cat '" + fixturePath("backup/info_ok.txt") + "' ;;\n"
                "  --stanza=busy) cat '" + fixturePath("backup/info_running.txt") + "' ;;\n"
                "  --stanza=broken) exit 1 ;;\n"
                "  *) cat '" + fixturePath("backup/info_missing_stanza.txt") + "' ;;\n"
                "esac");
  writeFakeTool(tools.path, "du",
                "[ \"$1\" = -sh ] || exit 2\nshift\n"
                "for a in \"$@\"; do printf '4.0K\\t%s\\n' \"$a\"; done");
  // Two of the three processes mention pgbackrest, hence backup_processes|2 below.
  writeFakeTool(tools.path, "ps",
                "echo 'postgres  11 0.0 pgbackrest --stanza=demo archive-push'\n"
                "echo 'postgres  12 0.0 pgbackrest --stanza=demo backup'\n"
                "echo 'root      13 0.0 bash'");
  // Three printed names become backup_locks|3.
  writeFakeTool(tools.path, "ls", "printf 'a\\nb\\nc\\n'");
  // Exits 2 on any arguments but -h and the repository path, so a wrong call shows up as a wrong
  // backup_repo_space line.
  writeFakeTool(tools.path, "df",
                "[ \"$1 $2\" = '-h " + repo.path + "' ] || exit 2\n"
                "echo 'Filesystem      Size  Used Avail Use% Mounted on'\n"
                "echo '/dev/vdb1        50G   20G   28G  42% /srv'");
  ScopedPathPrefix path(tools.path);

  AgentState st;
  st.settings.values = {{"backup_host", hostNameOrUnknown(systemEnv())},
                        {"backup_stanzas", "demo,busy,broken,nosuch"},
                        {"backup_repo_dir", repo.path}};
  auto lines = collectCorvailBackup(st);
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(*lines, Lines({
                        "backup_stanza_demo|ok",
                        "backup_stanza_busy|running",
                        "backup_stanza_broken|ERROR",
                        "backup_stanza_nosuch|error",
                        "backup_disk_usage|4.0K\t" + repo.path + "/archive|4.0K\t" + repo.path +
                            "/backup|",
                        "backup_processes|2",
                        "backup_locks|3",
                        "backup_repo_space|50G|20G|28G|42%",
                    }));
}

// Real du and df: a missing repository directory fails du, while the df
// pipeline still succeeds with empty output (its status is awk's).
TEST(BackupTest, RealToolsOnTheRepositoryDirectory) {
  TempDir repo;
  writeTestFile(repo.file("a"), "");
  writeTestFile(repo.file("b"), "");
  struct Case {
    std::string dir;
    std::string disk_usage;
    bool space_empty;
  };
  // Stops pgbackrest, where it is installed, from writing a log file during the test.
  ScopedEnv log("PGBACKREST_LOG_LEVEL_FILE", "off");
  const Case cases[] = {
      {repo.path, "backup_disk_usage|0\t" + repo.path + "/a|0\t" + repo.path + "/b|", false},
      {repo.file("missing"), "backup_disk_usage|ERROR", true},
  };
  for (const Case& c : cases) {
    AgentState st;
    st.settings.values = {{"backup_host", hostNameOrUnknown(systemEnv())},
                          {"backup_stanzas", "demo"},
                          {"backup_repo_dir", c.dir}};
    Lines lines = getCorvailMetrics(st);
    // One stanza line plus disk usage, processes, locks and space make five, so index 1 is the
    // disk usage and index 4 the space. The assertion also guards those two indexes.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], c.disk_usage);
    EXPECT_EQ(lines[4] == "backup_repo_space|", c.space_empty) << lines[4];
  }
}

// The real pgbackrest against a repository captured from a stanza with two
// full backups (only its info files): a known stanza reads ok, an unknown one
// reads error although pgbackrest exits 0.
TEST(BackupTest, RealPgBackRestInfo) {
  if (!runCommand("command -v pgbackrest")) GTEST_SKIP() << "pgbackrest not installed";
  TempDir work;
  // The tool works on a copy, so nothing it does can alter the fixture tree.
  std::filesystem::copy(fixturePath("backup/repo"), work.file("repo"),
                        std::filesystem::copy_options::recursive);
  // pgbackrest takes options from PGBACKREST_ variables, which lets the test steer it without a
  // configuration file or changes to the collector's command line.
  ScopedEnv repo("PGBACKREST_REPO1_PATH", work.file("repo"));
  ScopedEnv log("PGBACKREST_LOG_LEVEL_FILE", "off");
  ScopedEnv lock("PGBACKREST_LOCK_PATH", work.path);
  AgentState st;
  st.settings.values = {{"backup_host", hostNameOrUnknown(systemEnv())},
                        {"backup_stanzas", "demo,nosuch"},
                        {"backup_repo_dir", work.file("repo")}};
  Lines lines = getCorvailMetrics(st);
  // Two stanzas plus the four fixed lines; the stanza lines come first, in the order of the
  // setting.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "backup_stanza_demo|ok");
  EXPECT_EQ(lines[1], "backup_stanza_nosuch|error");
}

}  // namespace
