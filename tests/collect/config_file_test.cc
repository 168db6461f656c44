/*
 * Checks how the agent's metric list is written, read and filtered. The built-in default text is
 * parsed section by section first, then a hand-made text covers the reader's edge cases. The last
 * test runs the same path through a real file: it is created from the default text, read back for
 * one frequency, and stripped of PostgreSQL metrics when no server is available. Counts such as
 * 131 or 45 are pinned, so adding or removing a default metric means updating them here.
 */
#include "collect/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/text.h"
#include "test_support.h"

namespace {

std::vector<std::string> names(std::initializer_list<const char*> list) {
  return {list.begin(), list.end()};
}

}  // namespace

TEST(ConfigFileTest, DefaultContentSections) {
  const std::string& content = defaultConfigContent();
  auto m03 = parseMetricsSection(content, "03m");
  // Asserted rather than expected, because front() and back() on an empty vector are undefined.
  ASSERT_EQ(m03.size(), 131u);
  // The file holds names in upper case and the parser returns them in lower case: ACTIVE_QUERIES
  // becomes active_queries.
  EXPECT_EQ(m03.front(), "active_queries");
  EXPECT_EQ(m03.back(), "wal_receiver_status");
  EXPECT_EQ(parseMetricsSection(content, "15m"),
            names({"network_drops", "top_processes_mem", "top_processes_cpu", "disk_queue_size"}));
  EXPECT_EQ(parseMetricsSection(content, "30m"), names({"corvail_backup"}));
  EXPECT_EQ(parseMetricsSection(content, "60m").size(), 6u);
  EXPECT_TRUE(parseMetricsSection(content, "05m").empty());
  EXPECT_TRUE(parseMetricsSection(content, "01h").empty());

  // Six comment lines, then the area; upper-case names, no blank lines.
  auto lines = splitString(content, "\n");
  for (int i = 0; i < 6; ++i) EXPECT_EQ(lines[i][0], '#') << i;
  EXPECT_EQ(lines[6], "[INI-AREA-DE-EXECUCAO]");
  EXPECT_NE(content.find("pg_vardell.onconfig"), std::string::npos);
  EXPECT_NE(content.find("PRODUCTION READY - ULTRA-COMPATIBLE + API"), std::string::npos);
  EXPECT_TRUE(content.ends_with("[t01]\n[FIM-AREA-DE-EXECUCAO]\n"));
  EXPECT_EQ(content.find("\n\n"), std::string::npos);
  EXPECT_NE(content.find("\n[03m]\nACTIVE_QUERIES\nACTIVE_QUERIES_MINI\n"), std::string::npos);
}

TEST(ConfigFileTest, ReaderEdgeCases) {
  const std::string text =
      "cpu_usage\n"
      "[INI-AREA-DE-EXECUCAO]\n"
      "[03M]\n"
      "load_average\n"
      "[03m]\r\n"
      "  cpu_usage, and a comment\n"
      "\t UPTIME \n"
      ",memory_usage\n"
      "# comment\n"
      "\n"
      "uptime\n"
      "[15m]\n"
      "fd_usage\n"
      "[03m]\n"
      "iostat\n"
      "[FIM-AREA-DE-EXECUCAO]\n"
      "[03m]\n"
      "swap_usage\n";
  // Only three lines count. "cpu_usage, and a comment" is cut at the comma, " UPTIME " is trimmed
  // and lowered, and the later uptime stays as a duplicate. ",memory_usage" has nothing before its
  // comma and is dropped. A second [03m] section is not read, so iostat is missing, and swap_usage
  // lies behind the closing marker.
  EXPECT_EQ(parseMetricsSection(text, "03m"), names({"cpu_usage", "uptime", "uptime"}));
  // Section names are compared with their case, so [03M] and [03m] are two sections.
  EXPECT_EQ(parseMetricsSection(text, "03M"), names({"load_average"}));
  EXPECT_EQ(parseMetricsSection(text, "15m"), names({"fd_usage"}));
  // Without the opening marker nothing is inside the area; the closing
  // marker ends reading even before the opening one.
  EXPECT_TRUE(parseMetricsSection("[03m]\ncpu_usage\n", "03m").empty());
  EXPECT_TRUE(parseMetricsSection("[FIM-AREA-DE-EXECUCAO]\n[INI-AREA-DE-EXECUCAO]\n[03m]\nx\n", "03m")
                  .empty());
}

TEST(ConfigFileTest, OperatingSystemClassificationAndAllLists) {
  EXPECT_FALSE(isPostgreSQLMetric("memory_detail"));
  EXPECT_FALSE(isPostgreSQLMetric("corvail_backup"));
  // Any name not known as an operating system metric counts as PostgreSQL, even one that does not
  // exist or that sounds like a system value.
  for (const char* pg : {"system_boot_time", "os_info", "top_processes", "disk_io_per_device",
                         "pg_locks", "not_a_metric"}) {
    EXPECT_TRUE(isPostgreSQLMetric(pg)) << pg;
  }
  AgentState st;
  st.pg_available = true;
  auto with_pg = getAllMetricNames(st);
  ASSERT_EQ(with_pg.size(), 121u);
  int pg_count = 0;
  for (const auto& n : with_pg) pg_count += isPostgreSQLMetric(n);
  EXPECT_EQ(pg_count, 91);
  st.pg_available = false;
  auto without = getAllMetricNames(st);
  // This list is not the first one filtered: that would leave 121 - 91 = 30 names.
  ASSERT_EQ(without.size(), 58u);
  EXPECT_EQ(without.back(), "top_queries_time");
}

TEST(ConfigFileTest, FileIsCreatedReadAndFilteredWithoutPostgres) {
  TempDir dir;
  AgentState st;
  // Without colour codes the captured output can be compared as plain text.
  st.color_green = st.color_reset = "";
  st.config_file = dir.file("pg_vardell.onconfig");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(checkConfigFile(st));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[INFO] Config: Creating default configuration file: " + st.config_file +
                     "\n[INFO] Config: Configuration file created: " + st.config_file + "\n");
  EXPECT_EQ(readTestFile(st.config_file), defaultConfigContent());
  struct stat sb;
  ASSERT_EQ(stat(st.config_file.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);

  st.pg_available = false;
  auto os_only = readMetricsFromConfig(st, "03m");
  ASSERT_TRUE(os_only);
  // The filter keeps 45 of the 131 names in the default section.
  EXPECT_EQ(os_only->size(), 45u);
  EXPECT_EQ(os_only->front(), "cpu_cores");
  for (const auto& n : *os_only) EXPECT_FALSE(isPostgreSQLMetric(n)) << n;

  testing::internal::CaptureStdout();
  auto empty = readMetricsFromConfig(st, "05m");
  out = testing::internal::GetCapturedStdout();
  // An empty section is a success with an empty list and two warnings; only an unreadable file is
  // an error.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(out, "[INFO] Warning: No metrics defined for frequency: 05m\n"
                 "[INFO] Warning: Section [05m] is empty in file: " + st.config_file + "\n");

  // The directory does not exist, so reading fails, and so does creating the file, since the
  // parent directory is not made.
  st.config_file = dir.file("missing/pg_vardell.onconfig");
  auto missing = readMetricsFromConfig(st, "03m");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "failed to read config file: open " + st.config_file +
                                         ": no such file or directory");
  testing::internal::CaptureStdout();
  auto created = createDefaultConfig(st);
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().message.starts_with("failed to create config file: open "));
}
