// The state file and the identity file: readers, rewrites, template, and
// replacement that a kill cannot tear.
#include "enroll/state_files.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// The exact text that formatStateFile must produce from templateValues(). Several later tests also
// rely on what it contains: it ends in a line feed and has an auto_update line, but neither
// last_update_check nor jitter, so sanitizing it appends just those two keys.
const std::string kTemplateText =
    "# ==========================================================\n"
    "# Brimwell Collector Configuration\n"
    "# This file is automatically managed by the Brimwell agent.\n"
    "# Manual changes may be overwritten by system updates.\n"
    "# For support: https://support.example.test\n"
    "# ==========================================================\n"
    "\n"
    "[server]\n"
    "hostname   = \"db1\"                        # Auto-detected from system (read-only)\n"
    "server_id_ext = \"srvB123\"                     # Unique server ID (assigned by Brimwell)\n"
    "machine_id = \"abc\" # System unique identifier (read-only)\n"
    "region     = \"br\"                               # Configured region\n"
    "timeout    = 55                                 # Max execution time (seconds)\n"
    "\n"
    "[auth]\n"
    "token_main = \"tok-main\"         # Available in your dashboard or ask support\n"
    "token_back = \"tok-back\"         # Auto-managed backup token\n"
    "channel    = 1                                  # Auto-managed, best channel for this server\n"
    "delta      = \"S\"\n"
    "auto_update = \"yes\"                             # Auto-update agent: yes | no\n";

// The initialiser is positional and all six fields take strings, so a changed field order would
// still compile and only show up as values on the wrong template lines.
StateFileValues templateValues() {
  return {"db1", "srvB123", "abc", "br", "tok-main", "tok-back"};
}

// Gives the permission bits without the file type, so results compare directly with octal
// literals. A failed stat gives 0, which makes a missing file fail a comparison with 0600.
mode_t modeOf(const std::string& path) {
  struct stat sb;
  if (stat(path.c_str(), &sb) != 0) return 0;
  return sb.st_mode & 07777;
}

}  // namespace

TEST(StateFileTest, TemplateIsByteExactAndNewFileIsPrivate) {
  TempDir dir;
  std::string path = dir.file("pg_vardell.toml");
  EXPECT_EQ(formatStateFile(templateValues(), "https://support.example.test"), kTemplateText);
  ASSERT_TRUE(writeStateFile(path, templateValues(), "https://support.example.test"));
  EXPECT_EQ(readTestFile(path), kTemplateText);
  EXPECT_EQ(modeOf(path), 0600u);
  // Line 20: auto_update, "yes" in quotes, 29 blanks, the comment.
  EXPECT_NE(kTemplateText.find("auto_update = \"yes\"" + std::string(29, ' ') + "# Auto-update"),
            std::string::npos);
}

// Each case spoils one field of otherwise valid values through a pointer to member, so the error
// can only come from that field. The first token_main value would close its quotes and add a line
// of its own, auto_update = "no", to the file.
TEST(StateFileTest, WritersRefuseValuesThatWouldAddLines) {
  const std::string server_rule =
      "allowed are up to 512 bytes of printable ASCII without quotes, backslashes or blanks";
  // The local values follow a looser rule than the tokens and server_id_ext: its message names
  // neither blanks nor a length limit. In the cases below, "srvB1 x" fails for its blank alone and
  // the 513 b's for being one byte over 512.
  const std::string local_rule = "it holds a quote, backslash or control character";
  struct Case {
    std::string StateFileValues::*field;
    std::string value;
    std::string error;
  };
  const Case cases[] = {
      {&StateFileValues::token_main, "tm\"\nauto_update = \"no",
       "refusing to write token_main: " + server_rule},
      {&StateFileValues::token_back, std::string(513, 'b'),
       "refusing to write token_back: " + server_rule},
      {&StateFileValues::server_id_ext, "srvB1 x",
       "refusing to write server_id_ext: " + server_rule},
      {&StateFileValues::hostname, "db1\nregion = \"au\"",
       "refusing to write hostname: " + local_rule},
      {&StateFileValues::machine_id, "ab\\c", "refusing to write machine_id: " + local_rule},
      {&StateFileValues::region, "b\"r", "refusing to write region: " + local_rule},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    TempDir dir;
    std::string path = dir.file("pg_vardell.toml");
    StateFileValues v = templateValues();
    v.*c.field = c.value;
    Status written = writeStateFile(path, v, "https://support.example.test");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message, c.error);
    // The check has to come before anything is created, so a refusal leaves no empty or partial
    // file behind.
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  TempDir dir;
  std::string id_path = dir.file("pg_vardell.id");
  writeIDFile(id_path, "srvE77", "eu", 1765700000);
  std::string kept = readTestFile(id_path);
  // writeIDFile is judged by its effect alone. Each call has one bad value, first the ID and then
  // the region, and a new timestamp, so a write that got through would change the kept text.
  writeIDFile(id_path, "srvB1\nregion        = \"au\"", "br", 1765700001);
  writeIDFile(id_path, "srvB1", "b\nr", 1765700001);
  EXPECT_EQ(readTestFile(id_path), kept);
}

TEST(StateFileTest, SupportAddressFromSettings) {
  EXPECT_EQ(supportURL(Settings{}), "https://support.brimwell.example");
  // The blanks around the configured address are trimmed; without the setting, the built-in
  // address above is used.
  EXPECT_EQ(supportURL(Settings{{{"support_url", " https://help.test "}}}), "https://help.test");
}

TEST(StateFileTest, SanitizeAppendsTheMissingKeysOnceAndNeverRewritesASettledFile) {
  TempDir dir;
  std::string path = dir.file("pg_vardell.toml");
  // Mode 0640 differs from the 0600 of a newly created file, so the check below can tell kept bits
  // from default ones.
  writeTestFile(path, kTemplateText, 0640);
  sanitizeTOML(path);
  EXPECT_EQ(readTestFile(path), kTemplateText + "last_update_check = 0\njitter     = 0\n");
  EXPECT_EQ(modeOf(path), 0640u);  // an existing file keeps its bits
  // Putting a new file in place of the old one changes the inode number even when the text is
  // identical, so comparing inodes catches a needless replacement that comparing text would miss.
  struct stat before;
  stat(path.c_str(), &before);
  sanitizeTOML(path);
  struct stat after;
  stat(path.c_str(), &after);
  EXPECT_EQ(readTestFile(path), kTemplateText + "last_update_check = 0\njitter     = 0\n");
  EXPECT_EQ(before.st_ino, after.st_ino) << "a settled file was rewritten";
}

TEST(StateFileTest, SanitizeTable) {
  struct Case {
    std::string in, out;
  };
  // The leading line feed makes the empty line: after text that already ends its last line, it
  // leaves one blank line before auto_update.
  const std::string au = "\nauto_update = \"yes\"                             # Auto-update agent: yes | no\n";
  const Case cases[] = {
      // No auto_update text at all: the line comes after an empty line.
      {"token_main = \"x\"\n", "token_main = \"x\"\n" + au + "last_update_check = 0\njitter     = 0\n"},
      // Appends carry no leading line feed, even after a text without one.
      {"auto_update = \"no\"", "auto_update = \"no\"last_update_check = 0\njitter     = 0\n"},
      // A "jitter =" anywhere counts, even without digits.
      {"auto_update last_update_check jitter =", "auto_update last_update_check jitter ="},
      {"auto_update last_update_check jitter", "auto_update last_update_check jitterjitter     = 0\n"},
  };
  // The keys are looked for as plain text, not as settings. The bare words auto_update and
  // last_update_check count as present, while jitter needs its equals sign: the last case lacks it
  // and gets the line glued on as "jitterjitter     = 0".
  for (const Case& c : cases) EXPECT_EQ(sanitizedStateText(c.in), c.out) << c.in;
}

TEST(StateFileTest, MissingFileGivesDefaultsAndCreatesNothing) {
  TempDir dir;
  std::string path = dir.file("pg_vardell.toml");
  EXPECT_EQ(readChannelFromTOML(path), 1);
  EXPECT_TRUE(readAutoUpdateFromTOML(path));
  EXPECT_EQ(readLastUpdateCheckFromTOML(path), zeroTime());
  EXPECT_EQ(readRegionFromTOML(path), "");
  // The four rewriting functions must do nothing when there is no file, rather than create one
  // holding only their own key.
  sanitizeTOML(path);
  updateChannelInTOML(2, path);
  updateLastUpdateCheckInTOML(1765700000, path);
  clearTokensInTOML(path);
  EXPECT_FALSE(std::filesystem::exists(path));
  // A default-constructed directory_iterator is the end iterator, so equality means the directory
  // is empty. This also rules out a leftover lock file or temporary file.
  EXPECT_EQ(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator());
}

TEST(StateFileTest, ChannelReads) {
  TempDir dir;
  std::string path = dir.file("pg_vardell.toml");
  // Zero, negative, non-numeric and overflowing values all fall back to channel 1; the twenty
  // nines do not fit in 64 bits and must not throw. The search is unanchored, so it matches in
  // comments and inside longer keys, and the blanks after the equals sign may include line feeds.
  const std::pair<std::string, int> cases[] = {
      {"channel    = 3\n", 3},  {"channel=2", 2},       {"channel = 0\n", 1},
      {"channel = -2\n", 1},    {"channel = x\n", 1},    {"# channel = 4 in a comment\n", 4},
      {"xchannel = 5\n", 5},    {"channel = 99999999999999999999\n", 1},
      {"channel =\n\t 7\n", 7},
  };
  for (const auto& [text, want] : cases) {
    writeTestFile(path, text);
    EXPECT_EQ(readChannelFromTOML(path), want) << text;
  }
}

TEST(StateFileTest, UpdateChannelRewritesEveryMatchAndOnlyOnChange) {
  TempDir dir;
  std::string path = dir.file("pg_vardell.toml");
  // The old values 1 and 4 both become 2. The match starts at the word channel, so the x_ prefix
  // and the trailing comment survive, while the spacing before the equals sign is normalised to
  // the template's four blanks.
  writeTestFile(path, "[auth]\nchannel=1 # c\nx_channel = 4\n", 0600);
  updateChannelInTOML(2, path);
  EXPECT_EQ(readTestFile(path), "[auth]\nchannel    = 2 # c\nx_channel    = 2\n");
  struct stat before, after;
  stat(path.c_str(), &before);
  // Both matches already hold 2 in the normalised form, so the new text equals the old and the
  // file must stay the same inode.
  updateChannelInTOML(2, path);
  stat(path.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino) << "rewritten although nothing changed";
}

TEST(StateFileTest, LastUpdateCheck) {
  TempDir dir;
  std::string path = dir.file("pg_vardell.toml");
  // Replaced where present.
  writeTestFile(path, "last_update_check = 0\njitter     = 0\n");
  updateLastUpdateCheckInTOML(1765700000, path);
  EXPECT_EQ(readTestFile(path), "last_update_check = 1765700000\njitter     = 0\n");
  // The count equals the number written to the file, so the returned time point counts whole
  // seconds since the epoch.
  EXPECT_EQ(readLastUpdateCheckFromTOML(path).time_since_epoch().count(), 1765700000);
  // Inserted after the jitter line, which stays as it was.
  writeTestFile(path, "a = 1\njitter = 7\nb = 2\n");
  // With no last_update_check line to replace, the jitter line serves as the anchor. The new line
  // goes right behind it, not at the end of the file.
  updateLastUpdateCheckInTOML(42, path);
  EXPECT_EQ(readTestFile(path), "a = 1\njitter = 7\nlast_update_check = 42\nb = 2\n");
  // Neither key: unchanged.
  writeTestFile(path, "a = 1\n");
  // With neither line present there is no place to put the stamp, so it is dropped and the later
  // read still gives the zero time.
  updateLastUpdateCheckInTOML(42, path);
  EXPECT_EQ(readTestFile(path), "a = 1\n");
  EXPECT_EQ(readLastUpdateCheckFromTOML(path), zeroTime());
}

TEST(StateFileTest, AutoUpdateAndRegionReads) {
  TempDir dir;
  std::string path = dir.file("pg_vardell.toml");
  // Quoted values are compared without regard to case or surrounding blanks, and "off" shows that
  // a quoted word other than yes means no. Empty text gives the default, true; the unquoted yes
  // gives the same answer, so that case cannot show whether the word itself was read.
  const std::pair<std::string, bool> cases[] = {
      {"auto_update = \"no\"", false},   {"auto_update=\"NO\"", false},
      {"auto_update = \" YES \"", true}, {"auto_update = yes", true},
      {"auto_update = \"off\"", false},  {"", true},
  };
  for (const auto& [text, want] : cases) {
    writeTestFile(path, text);
    EXPECT_EQ(readAutoUpdateFromTOML(path), want) << text;
  }
  writeTestFile(path, "x = 1\nregion     = \"Europe\"\n");
  EXPECT_EQ(readRegionFromTOML(path), "Europe");  // as written, not normalised
  // An empty region value does not count as a match, so the search goes on and finds the quoted
  // value in the subregion line.
  writeTestFile(path, "region = \"\"\nsubregion = \"au\"\n");
  EXPECT_EQ(readRegionFromTOML(path), "au");  // unanchored: matches inside another key
}

TEST(StateFileTest, LineRule) {
  // This parser works line by line, unlike the readers above. Commented lines are skipped, leading
  // blanks are allowed and a later line for the same key wins, so "second" replaces "first".
  StateLineValues v = parseStateLines(
      "# token_main = \"commented\"\n"
      "  token_main = \"first\"  \n"
      "token_main = \"second\" # a \"quoted\" comment\n"
      "token_back = no quotes\n"
      "server_id_ext = \"srvA9\"\n"
      "region_old = \"europe\"\n");
  EXPECT_EQ(v.token_main, "second\" # a \"quoted");  // first to last double quote
  EXPECT_FALSE(v.token_back.has_value());
  EXPECT_EQ(v.server_id_ext, "srvA9");
  // Keys match by prefix, so the region_old line sets the region, and its value "europe" is
  // reduced to "eu".
  EXPECT_EQ(v.region, "eu");
  // A region is recognised by its first two letters, in lower case only: "australia" gives "au",
  // but "Au" does not. Whatever is not recognised, including one letter or nothing, becomes "br".
  const std::pair<std::string, std::string> regions[] = {
      {"au", "au"}, {"australia", "au"}, {"Au", "br"}, {"e", "br"}, {"", "br"},
      {"ca", "ca"}, {"eu", "eu"},        {"br", "br"}, {"xx", "br"},
  };
  for (const auto& [value, want] : regions) {
    EXPECT_EQ(parseStateLines("region = \"" + value + "\"\n").region, want) << value;
  }
  // Empty quotes give a value that is present but empty, whereas a line without quotes gives no
  // value at all. This is how a cleared token differs from an unreadable one.
  EXPECT_EQ(parseStateLines("token_main = \"\"\n").token_main, "");
}

TEST(StateFileTest, ClearingTokensKeepsEveryOtherLine) {
  TempDir dir;
  std::string path = dir.file("pg_vardell.toml");
  writeTestFile(path, kTemplateText, 0600);
  clearTokensInTOML(path);
  std::string want = kTemplateText;
  // 23 is the length of token_main = "tok-main": ten characters of key, three for the equals sign
  // with its blanks, and ten for the quoted value. The blanks and comment behind it must stay
  // untouched; the token_back line has the same length.
  want.replace(want.find("token_main = \"tok-main\""), 23, "token_main = \"\"");
  want.replace(want.find("token_back = \"tok-back\""), 23, "token_back = \"\"");
  EXPECT_EQ(readTestFile(path), want);
  // The comments on the token lines contain no double quotes, so reading from the first to the
  // last quote still gives an empty value after clearing.
  StateLineValues v = parseStateLines(readTestFile(path));
  EXPECT_EQ(v.token_main, "");
  EXPECT_EQ(v.token_back, "");
}

// An identity file either has key lines, which can carry a region, or is just a bare ID on its
// first line, for which the region comes back empty.
TEST(IdentityFileTest, ReadsBothFormsAndWritesThreeLines) {
  TempDir dir;
  std::string path = dir.file("pg_vardell.id");
  writeIDFile(path, "srvE77", "eu", 1765700000);
  EXPECT_EQ(readTestFile(path),
            "server_id_ext = \"srvE77\"\ncreated_at    = 1765700000\nregion        = \"eu\"\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(readIDFile(path), std::make_pair(std::string("srvE77"), std::string("eu")));
  // For the bare form only the first line counts, cut at the comment and trimmed, so an empty
  // first line gives no ID even if one follows. Empty quotes do not satisfy the key form, so that
  // whole line is returned as if it were a bare ID.
  const std::pair<std::string, std::pair<std::string, std::string>> cases[] = {
      {"srvB55 # issued 2024\nmore\n", {"srvB55", ""}},
      {"  srvA1  ", {"srvA1", ""}},
      {"\nsrvB55\n", {"", ""}},
      {"", {"", ""}},
      {"server_id_ext = \"srvC3\"\n", {"srvC3", ""}},
      {"server_id_ext = \"\"\n", {"server_id_ext = \"\"", ""}},
  };
  for (const auto& [text, want] : cases) {
    writeTestFile(path, text);
    EXPECT_EQ(readIDFile(path), want) << text;
  }
  EXPECT_EQ(readIDFile(dir.file("absent.id")), std::make_pair(std::string(), std::string()));
  // The identity file sits beside the state file with the extension swapped; a name without a
  // directory stays without one.
  EXPECT_EQ(idPathFor("/opt/agent/pg_vardell.toml"), "/opt/agent/pg_vardell.id");
  EXPECT_EQ(idPathFor("pg_vardell.toml"), "pg_vardell.id");
}

// A kill at any moment of the rewrites leaves the old or the new file whole.
TEST(StateFileTest, KilledRewritesNeverTearTheFile) {
  TempDir dir;
  std::string path = dir.file("pg_vardell.toml");
  // Padding makes each write long enough to be caught in the middle.
  std::string padding = "# " + std::string(200000, 'p') + "\n";
  std::string base = kTemplateText + padding;
  // Builds the full text expected for one channel. 14 is the length of "channel    = 1", and the
  // spacing matches what updateChannelInTOML writes, so whole files can be compared byte for byte.
  auto withChannel = [&](int c) {
    std::string t = base;
    t.replace(t.find("channel    = 1"), 14, "channel    = " + std::to_string(c));
    return t;
  };
  // The fixed seed repeats the same delays on every run, though where each kill lands still
  // depends on scheduling.
  std::mt19937 rng(12345);
  for (int round = 0; round < 40; ++round) {
    // Each round starts again from channel 1, which is not an accepted result below because the
    // first rewrite has finished by then.
    writeTestFile(path, withChannel(1), 0600);
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(done[0]);
      // The child loops until it is killed. The channel alternates between 2 and 3 because setting
      // the same value twice would write nothing and leave no write to interrupt.
      for (int i = 0;; ++i) {
        updateChannelInTOML(2 + i % 2, path);
        if (i == 0) (void)!write(done[1], "x", 1);  // one rewrite is complete
      }
    }
    // With the parent's write end closed, a child that dies before its first rewrite makes the
    // read return 0 and fail the assertion instead of blocking for ever.
    close(done[1]);
    // Kill at a random moment after the first rewrite, mostly in the middle
    // of a later one.
    char c;
    // A lock held by the child killed in the previous round must not outlive it, or this round's
    // first rewrite, and with it this read, would never finish.
    ASSERT_EQ(read(done[0], &c, 1), 1);
    close(done[0]);
    usleep(std::uniform_int_distribution<int>(0, 20000)(rng));
    kill(pid, SIGKILL);
    int status = 0;
    // Waiting makes sure the child is gone before the file is read, so what is checked is what the
    // kill left behind.
    waitpid(pid, &status, 0);
    std::string now = readTestFile(path);
    bool whole = now == withChannel(2) || now == withChannel(3);
    ASSERT_TRUE(whole) << "torn file of " << now.size() << " bytes in round " << round;
    EXPECT_EQ(modeOf(path), 0600u);
  }
}

// Regression: runs rewriting at once each read the same old text, and the
// last one to write dropped every other run's change.
TEST(StateFileTest, FiftyConcurrentRewritesOfDifferentKeysLoseNone) {
  TempDir dir;
  std::string path = dir.file("pg_vardell.toml");
  // A settled file but for its auto_update line, which sanitizeTOML appends,
  // behind a long comment that keeps each rewrite busy while the others read.
  std::string settled = sanitizedStateText(kTemplateText);
  size_t auto_update = settled.find("auto_update");
  // Removes the whole line including its line feed, hence the + 1. The text then ends with the
  // jitter line, and the line that sanitizeTOML appends must end up last.
  settled.erase(auto_update, settled.find('\n', auto_update) + 1 - auto_update);
  std::string padding = "# " + std::string(200000, 'p') + "\n";
  const int kWriters = 50;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    writeTestFile(path, padding + settled, 0600);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> writers;
    for (int i = 0; i < kWriters; ++i) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // A read reports end of file only once every copy of the write end is closed, so each
        // child has to close the one it inherited.
        close(go[1]);
        char c;
        (void)!read(go[0], &c, 1);  // end of file: every writer starts at once
        // The remainder of i decides the key, so each result can be traced to its kind of writer:
        // channels are 2, 5, ... 50, stamps are 1001, 1004, ... 1049, and the rest append the
        // auto_update line.
        if (i % 3 == 0) {
          updateChannelInTOML(2 + i, path);
        } else if (i % 3 == 1) {
          updateLastUpdateCheckInTOML(1000 + i, path);
        } else {
          sanitizeTOML(path);
        }
        // Ends the child here, without the exit handlers inherited from the test process;
        // otherwise it would go on with the loop and fork writers of its own.
        _exit(0);
      }
      writers.push_back(pid);
    }
    close(go[0]);
    // Closing the last write end releases all the waiting writers together.
    close(go[1]);
    for (pid_t pid : writers) {
      int status = 0;
      waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string text = readTestFile(path);
    ASSERT_TRUE(text.starts_with(padding)) << "torn file";
    int channel = readChannelFromTOML(path);
    int64_t stamp = readLastUpdateCheckFromTOML(path).time_since_epoch().count();
    // Which writer of a kind came last is open, so any value from that kind passes. The starting
    // channel 1 and stamp 0 lie outside the ranges and would mean that all changes of that kind
    // were lost.
    EXPECT_TRUE(channel >= 2 && channel < 2 + kWriters && (channel - 2) % 3 == 0)
        << "every channel change was lost: channel " << channel;
    EXPECT_TRUE(stamp > 1000 && stamp < 1000 + kWriters && (stamp - 1000) % 3 == 1)
        << "every update stamp was lost: last_update_check " << stamp;
    EXPECT_TRUE(text.ends_with("\nauto_update = \"yes\"                             "
                               "# Auto-update agent: yes | no\n"))
        << "the appended auto_update line was lost";
    EXPECT_EQ(modeOf(path), 0600u);
  }
  // The lock is a separate file that stays after the rewrites. Being private as well, it cannot be
  // opened by other users.
  EXPECT_EQ(lockPathFor(path), dir.file("pg_vardell.toml.lock"));
  EXPECT_EQ(modeOf(lockPathFor(path)), 0600u);
}

TEST(StateFileTest, FilesOthersMayReadDrawAWarningAndStayAsTheyAre) {
  TempDir dir;
  std::string toml = dir.file("pg_vardell.toml");
  std::string id = dir.file("pg_vardell.id");
  auto tomlLine = [&](const char* mode) {
    return toml + " holds token_main and token_back and is readable by group or others (mode " +
           mode + "); chmod 600 it";
  };
  auto idLine = [&](const char* mode) {
    return id + " holds server_id_ext and is readable by group or others (mode " + mode +
           "); chmod 600 it";
  };
  EXPECT_TRUE(stateFilesExposureWarnings(toml).empty()) << "no files, nothing to say";
  struct Case {
    mode_t toml_mode;
    mode_t id_mode;
    std::vector<std::string> warnings;
  } cases[] = {
      {0600, 0600, {}},
      {0400, 0600, {}},
      {0644, 0600, {tomlLine("0644")}},
      {0640, 0604, {tomlLine("0640"), idLine("0604")}},
      {0600, 0444, {idLine("0444")}},
      {0620, 0602, {}},  // others may write, not read
  };
  for (const Case& c : cases) {
    writeTestFile(toml, kTemplateText);
    writeTestFile(id, "srvB123\n");
    // chmod sets the exact mode, unaffected by the umask that applies when a file is created.
    chmod(toml.c_str(), c.toml_mode);
    chmod(id.c_str(), c.id_mode);
    EXPECT_EQ(stateFilesExposureWarnings(toml), c.warnings) << std::oct << c.toml_mode;
    // The function only reports: it must neither tighten the modes itself nor touch the text.
    EXPECT_EQ(modeOf(toml), c.toml_mode);
    EXPECT_EQ(modeOf(id), c.id_mode);
    EXPECT_EQ(readTestFile(toml), kTemplateText);
  }
}
