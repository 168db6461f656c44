// Against a real single-node Patroni: raft DCS, REST API and PostgreSQL all on
// loopback, started for the test and stopped after it.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/http.h"
#include "base/process.h"
#include "base/text.h"
#include "collect/host.h"
#include "metrics/patroni.h"
#include "metrics/patroni_api.h"
#include "test_support.h"

namespace {

// Patroni's bin_dir, the initdb check and the pg_ctl fallback share this path, and the test
// expects a server version that starts with 15 to match it.
constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin";
constexpr int kPgPort = 25499;

// The constructor returns as soon as Patroni is launched, so call waitRunning before using the
// cluster. Ports 8008, 25010 and 25499 are fixed, so two instances cannot run on one host at once.
class LivePatroni {
 public:
  LivePatroni() {
    config = dir.file("patroni.yml");
    writeTestFile(config, fmt::format(R"(scope: main
name: node1
restapi:
  listen: 127.0.0.1:8008
  connect_address: 127.0.0.1:8008
raft:
  data_dir: {0}/raft
  self_addr: 127.0.0.1:25010
  bind_addr: 127.0.0.1:25010
bootstrap:
  dcs:
    ttl: 30
    loop_wait: 10
    retry_timeout: 10
  initdb:
    - encoding: UTF8
postgresql:
  listen: 127.0.0.1:{1}
  connect_address: 127.0.0.1:{1}
  data_dir: {0}/data
  bin_dir: {2}
  pgpass: {0}/pgpass
  authentication:
    replication:
      username: replicator
      password: test-replication
    superuser:
      username: postgres
      password: test-superuser
  parameters:
    unix_socket_directories: {0}
)",
                                      dir.path, kPgPort, kPgBin));
    passwd* pg = getpwnam("postgres");
    // PostgreSQL refuses to run as root, so root hands the directory to postgres before the fork;
    // the child has dropped root by the time Patroni writes there.
    if (runningAsRoot() && pg != nullptr) {
      runProgram({"chown", "-R", "postgres:postgres", dir.path}).value_or("");
    }
    std::string log = dir.file("patroni.log");
    pid = fork();
    if (pid == 0) {
      // The child leads a new process group whose id is its pid, which lets the destructor signal
      // the group as -pid.
      setsid();
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      if (getuid() == 0 && pg != nullptr) {
        // The user id changes last, because after setuid the process may no longer change its
        // groups.
        if (initgroups("postgres", pg->pw_gid) != 0 || setgid(pg->pw_gid) != 0 ||
            setuid(pg->pw_uid) != 0) {
          // _exit skips the exit handlers and buffered test output that the child inherited from
          // the parent.
          _exit(126);
        }
        setenv("HOME", pg->pw_dir, 1);
      }
      execlp("patroni", "patroni", config.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }

  ~LivePatroni() {
    // After a failed fork pid is -1, and kill(-1) would signal every process this user may signal.
    if (pid <= 0) return;
    kill(pid, SIGTERM);  // Patroni stops its PostgreSQL, then exits
    // waitpid gives 0 while the child still runs, so this allows about 30 s (300 pauses of 100 ms)
    // for a clean stop.
    for (int i = 0; i < 300 && waitpid(pid, nullptr, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // If the loop already reaped the child, this call returns -1 and the forced kill is skipped.
    if (waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    // A leftover postmaster.pid suggests that PostgreSQL outlived Patroni. Immediate mode skips
    // the shutdown checkpoint, which is fine for data about to be thrown away.
    if (pathExists(dir.file("data/postmaster.pid"))) {
      std::vector<std::string> stop = {std::string(kPgBin) + "/pg_ctl", "-D", dir.file("data"),
                                       "stop", "-m", "immediate"};
      if (runningAsRoot()) stop.insert(stop.begin(), {"runuser", "-u", "postgres", "--"});
      runProgram(stop).value_or("");
    }
  }

  // Waits (up to 40 s) until the REST API reports a running PostgreSQL.
  bool waitRunning() const {
    for (int i = 0; i < 160; ++i) {
      auto body = httpGet("http://127.0.0.1:8008/patroni", {}, std::chrono::seconds(1));
      // A node can be running before it is promoted, so the role must match too. The match is on
      // raw text, including the blank after each colon.
      if (body && body->find("\"state\": \"running\"") != std::string::npos &&
          body->find("\"role\": \"master\"") != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
  }

  // Members are destroyed after the destructor body, so the data directory is still there when
  // pg_ctl needs it.
  TempDir dir;
  std::string config;
  pid_t pid = -1;
};

bool isDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

TEST(PatroniLiveTest, SingleNodeRaftCluster) {
  if (!runCommand("command -v patroni && command -v patronictl") ||
      !pathExists(std::string(kPgBin) + "/initdb")) {
    GTEST_SKIP() << "Patroni or PostgreSQL 15 server not installed";
  }
  LivePatroni patroni;
  ASSERT_TRUE(patroni.waitRunning()) << readTestFile(patroni.dir.file("patroni.log"));

  // patronictl's own answer for the version; ps for this Patroni's age.
  auto version_out = runProgram({"patronictl", "version"});
  ASSERT_TRUE(version_out.has_value());
  std::string version = splitFields(*version_out).back();

  PatroniParser parser;
  parser.configPath = patroni.config;
  Lines status = patroniStatusLines(parser);
  ASSERT_EQ(status.size(), 1u) << status[0];
  // Patroni 3.x draws "+ Cluster: main ---+" without an identifier in
  // parentheses, so cluster and identifier are empty.
  std::string prefix =
      fmt::format("||node1|leader|running|1|0|127.0.0.1:{}|0|{}|", kPgPort, version);
  // The prefix covers everything but the last field, the uptime, which differs from run to run and
  // is only checked for digits.
  ASSERT_TRUE(startsWith(status[0], prefix)) << status[0];
  EXPECT_TRUE(isDigits(status[0].substr(prefix.size()))) << status[0];

  AgentState st;
  EXPECT_EQ(*collectHAPatroniAPICluster(st),
            Lines({fmt::format("node1|leader|running|http://127.0.0.1:8008/patroni|127.0.0.1|{}|1|"
                               "false|0|false",
                               kPgPort)}));

  Lines instance = *collectHAPatroniAPIPatroni(st);
  ASSERT_EQ(instance.size(), 1u);
  std::vector<std::string> f = splitString(instance[0], "|");
  ASSERT_EQ(f.size(), 10u) << instance[0];
  EXPECT_EQ(f[0], "running");
  EXPECT_FALSE(f[1].empty());
  EXPECT_EQ(f[2], "master");
  // The version is in PostgreSQL's numeric form, where 15.4 is 150004, hence six digits.
  EXPECT_TRUE(startsWith(f[3], "15") && f[3].size() == 6 && isDigits(f[3])) << f[3];
  EXPECT_EQ(f[4], "false");
  EXPECT_EQ(f[5], "1");
  EXPECT_TRUE(isDigits(f[6])) << f[6];
  EXPECT_EQ(f[7], "false");
  EXPECT_EQ(f[8], version);
  EXPECT_EQ(f[9], "main");
}

}  // namespace
