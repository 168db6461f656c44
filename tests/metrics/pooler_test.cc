#include "metrics/pooler.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

Lines collect() {
  AgentState st;
  auto lines = collectPGBouncerStats(st);
  EXPECT_TRUE(lines.has_value());
  return lines.value_or(Lines{});
}

TEST(PoolerTest, AnswerOfPgrep) {
  struct Case {
    const char* name;
    const char* body;
    const char* want;
  };
  // The first fake exits 0 only when called with -f pgbouncer, so that case also pins the
  // arguments.
  const Case cases[] = {
      {"match", "[ \"$1 $2\" = '-f pgbouncer' ] && exit 0; exit 2", "pgbouncer_running"},
      {"no match", "exit 1", "pgbouncer_not_running"},
      {"pgrep fails", "exit 3", "pgbouncer_not_running"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    writeFakeTool(dir.path, "pgrep", c.body);
    ScopedPathPrefix path(dir.path);
    EXPECT_EQ(collect(), Lines({c.want})) << c.name;
  }
}

TEST(PoolerTest, PgrepMissing) {
  TempDir empty;
  // PATH is replaced, not extended, so no system pgrep can be found.
  ScopedEnv path("PATH", empty.path);
  EXPECT_EQ(collect(), Lines({"pgbouncer_not_running"}));
}

// Any process whose command line mentions pgbouncer counts, such as a viewer
// left open on its configuration file.
TEST(PoolerTest, RealPgrepFindsAnyCommandLineWithPgbouncer) {
  TempDir dir;
  std::string ini = dir.file("pgbouncer.ini");
  writeTestFile(ini, "[databases]\n");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(open("/dev/null", O_WRONLY), STDOUT_FILENO);
    execlp("tail", "tail", "-f", ini.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // Until the child has exec'd, its command line is still this test's: on a
  // loaded machine pgrep would look before the tail is there to be found.
  std::string cmdline;
  for (int i = 0; i < 500 && cmdline.find("pgbouncer.ini") == std::string::npos; ++i) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (cmdline.find("pgbouncer.ini") == std::string::npos) usleep(10000);
  }
  Lines seen = collect();
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(seen, Lines({"pgbouncer_running"}));
}

}  // namespace
