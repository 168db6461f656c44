// Whole local-only runs of the built binary in a temporary directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "base/text.h"
#include "test_support.h"

namespace {

// The payload printed after the untitled separator that follows the statistics.
std::vector<std::string> payloadLines(const std::string& out) {
  std::string sep = "[INFO] " + std::string(93, '=') + "\n";
  // The search runs from the end because earlier separators may look the same. Without any
  // separator the result is empty, and the size check in expectSectionsAndPayload reports it.
  size_t last = out.rfind(sep);
  if (last == std::string::npos) return {};
  return splitString(out.substr(last + sep.size()), "\n");
}

// freq_upper goes into the pattern of the closing line, so "03M" asks for "#F03M". A failed ASSERT
// in here ends this helper only, not the test that called it.
void expectSectionsAndPayload(const BinaryRun& r, const std::string& freq_upper) {
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  for (const char* section : {"API Check:", "Service Check:", "Collection:", "Statistics:"}) {
    // The leading newline ties each title to the start of a line, so the same words within a
    // message do not count.
    EXPECT_NE(r.out.find(std::string("\n[INFO] ") + section + " ="), std::string::npos) << section;
  }
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "escape bytes in redirected output";
  auto lines = payloadLines(r.out);
  // Three is the least possible: the opening line, the closing line and the empty piece after the
  // final newline. That is why the closing line is found at size() - 2.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.back(), "");  // the payload ends with a newline
  EXPECT_TRUE(std::regex_match(lines.front(), std::regex("#AALL[0-9]{12}313249[0-9a-f]{12}SN")))
      << lines.front();
  // Counts and times vary, so they are matched by their number of digits, while the last two
  // fields are fixed at 0.000 and 0%.
  EXPECT_TRUE(std::regex_match(lines[lines.size() - 2],
                               std::regex("#F" + freq_upper +
                                          "[0-9]{12}313249[0-9a-f]{12}SN\\|[0-9]{3,}\\|[0-9]{3,}\\|"
                                          "[0-9]{3,}\\|[0-9]+\\.[0-9]{4}\\|[0-9]{3,}\\|[0-9]+\\.[0-9]{3}"
                                          "\\|0\\.000\\|0%")))
      << lines[lines.size() - 2];
}

}  // namespace

TEST(LocalRunTest, OperatingSystemModeWhenPsqlIsUnusable) {
  TempDir dir;
  writeFakeTool(dir.path, "broken-psql", "exit 1");
  // No configuration file exists yet, so the run writes the default one and reads its metrics from
  // there. The counts 91 and 45 belong to that default list and change with it.
  BinaryRun r = runBinary({"-local-only", "-freq", "03m", "-psql-path", dir.file("broken-psql")},
                          dir.path);
  expectSectionsAndPayload(r, "03M");
  EXPECT_NE(r.out.find("[INFO] PostgreSQL: psql client not found - OS only mode"), std::string::npos);
  EXPECT_NE(r.out.find("[INFO] OS Mode: 📊 PostgreSQL N/A: 91 PG metrics removed | 45 OS metrics "
                       "kept\n"),
            std::string::npos);
  // The default configuration file was created in the working directory.
  EXPECT_NE(r.out.find("[INFO] Config: Configuration file created: pg_vardell.onconfig\n"),
            std::string::npos);
  EXPECT_NE(readTestFile(dir.file("pg_vardell.onconfig")).find("[03m]"), std::string::npos);
}

TEST(LocalRunPostgresTest, FullModeWithTheRealCluster) {
  if (!postgresAvailableForTests()) GTEST_SKIP() << "no PostgreSQL cluster for this run";
  TempDir dir;
  // Without -psql-path the run finds psql by itself. The pattern accepts any minor release of
  // version 15 and no other major one.
  BinaryRun r = runBinary({"-local-only", "-freq", "03m"}, dir.path);
  expectSectionsAndPayload(r, "03M");
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\\[INFO\\] PostgreSQL: Version 15\\.[0-9]+ "
                                                  "connected +✅ OK")))
      << r.out;
  EXPECT_NE(r.out.find("[INFO] Full Mode: 📊 Total metrics to collect: 131\n"), std::string::npos);
}

TEST(LocalRunTest, EmptyOrMissingSectionEndsWithWarnings) {
  TempDir dir;
  writeFakeTool(dir.path, "broken-psql", "exit 1");
  BinaryRun r = runBinary({"-local-only", "-freq", "01h", "-psql-path", dir.file("broken-psql")},
                          dir.path);
  EXPECT_EQ(r.status, 0);
  std::string w1 = "[INFO] Warning: No metrics defined for frequency: 01h\n";
  std::string w2 = "[INFO] Warning: Section [01h] is empty in file: pg_vardell.onconfig\n";
  // The two warnings come twice, in the same order, before the last line. ends_with also shows
  // that nothing follows them, and the run still counts as a success.
  EXPECT_TRUE(r.out.ends_with(w1 + w2 + w1 + w2 +
                              "[INFO] Warning: No metrics to collect for this frequency\n"))
      << r.out;
  EXPECT_EQ(r.out.find("#AALL"), std::string::npos);
}

TEST(LocalRunTest, EnvironmentSettings) {
  TempDir dir;
  writeFakeTool(dir.path, "broken-psql", "exit 1");
  writeTestFile(dir.file("custom.cfg"),
                "[INI-AREA-DE-EXECUCAO]\n[03m]\nuptime\n[FIM-AREA-DE-EXECUCAO]\n");
  // LOCAL_ONLY=TRUE switches local mode on; CONFIG_FILE names the file.
  BinaryRun r = runBinary({"-psql-path", dir.file("broken-psql")}, dir.path,
                          {{"LOCAL_ONLY", "TRUE"}, {"CONFIG_FILE", "custom.cfg"}});
  EXPECT_EQ(r.status, 0) << r.out;
  // A file named by CONFIG_FILE is used in place of the default one, which is then not created.
  EXPECT_FALSE(std::filesystem::exists(dir.file("pg_vardell.onconfig")));
  EXPECT_NE(r.out.find("#F03M"), std::string::npos);
  // An unreadable configuration file ends the run with status 1.
  BinaryRun bad = runBinary({"-local-only", "-psql-path", dir.file("broken-psql")}, dir.path,
                            {{"CONFIG_FILE", dir.path}});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("[ERROR] Config: Failed to read metrics from config: failed to read config "
                         "file: read " + dir.path + ": not a regular file\n"),
            std::string::npos)
      << bad.out;
}
