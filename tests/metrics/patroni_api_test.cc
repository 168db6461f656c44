/*
 * Runs the two Patroni collectors against a small HTTP server inside the test process and compares
 * the pipe-separated lines they produce. A test hands the server a map from path to reply; a
 * worker thread then answers one connection at a time until the destructor joins it. The
 * collectors take only an AgentState and no address, so the server must own the fixed port 8008:
 * one server lives at a time, and each test that starts one checks listening() first. Failures of
 * the API come back as marker lines, not as failed results.
 */
#include "metrics/patroni_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace {

struct Reply {
  int status = 200;
  std::string body;
  bool cut_short = false;  // announce more body than is sent, then close
  size_t endless = 0;      // announce and stream this many bytes of '[' instead of body
};

// A tiny HTTP server on 127.0.0.1:8008 serving fixed replies by path, or,
// when `silent`, accepting connections and never answering.
class LoopbackPatroniApi {
 public:
  LoopbackPatroniApi(std::map<std::string, Reply> replies, bool silent = false)
      : replies_(std::move(replies)), silent_(silent) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // The server closes connections first, which leaves them in TIME-WAIT; without this option the
    // next server might fail to bind the port.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(8008);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                 listen(fd_, 16) == 0;
    // Started last, after listen() and with every member built, since serve() uses them at once. A
    // client can connect as soon as the constructor returns.
    if (listening_) worker_ = std::thread([this] { serve(); });
  }
  ~LoopbackPatroniApi() {
    // An idle worker leaves its loop within about 50 ms, the poll timeout. Only after the join may
    // held_ be read without a lock and the descriptors be closed.
    stop_ = true;
    if (worker_.joinable()) worker_.join();
    for (int c : held_) close(c);
    close(fd_);
  }
  bool listening() const { return listening_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (silent_) {
        // Kept open so that the client waits in vain instead of seeing a closed connection.
        held_.push_back(c);
        continue;
      }
      answer(c);
      close(c);
    }
  }
  void answer(int c) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    // For "GET /cluster HTTP/1.1" start is 4 and the next space is at 12, which leaves the 8
    // characters of /cluster.
    size_t start = request.find(' ') + 1;
    std::string path = request.substr(start, request.find(' ', start) - start);
    auto it = replies_.find(path);
    Reply r = it == replies_.end() ? Reply{404, "not found"} : it->second;
    // With cut_short a 13-byte body is announced as 113, and the close in serve() then ends it 100
    // bytes early.
    std::string out = fmt::format(
        "HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        r.status, r.body.size() + (r.cut_short ? 100 : 0), r.body);
    if (r.endless > 0) {
      out = fmt::format("HTTP/1.1 200 X\r\nContent-Length: {}\r\n\r\n", r.endless);
      std::string chunk(1 << 20, '[');
      // The headers go out with the first chunk; out is then empty and sendAll returns true at
      // once. Checking stop_ lets the destructor end the stream.
      for (size_t sent = 0; sent < r.endless && !stop_; sent += chunk.size()) {
        if (!sendAll(c, out) || !sendAll(c, chunk)) return;  // the reader gave up
        out.clear();
      }
      return;
    }
    sendAll(c, out);
  }
  static bool sendAll(int c, std::string_view data) {
    while (!data.empty()) {
      // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a hung-up reader
      // into an error return; a SIGPIPE would kill the test program.
      ssize_t n = send(c, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  std::map<std::string, Reply> replies_;
  bool silent_;
  int fd_ = -1;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::thread worker_;
  std::vector<int> held_;
};

std::string fixture(const std::string& name) {
  return readTestFile(fixturePath("patroni/" + name));
}

struct ApiCase {
  const char* name;
  Reply reply;
  Lines want;
};

TEST(PatroniApiTest, ClusterView) {
  // Wrong types and absent members fall back one by one to an empty string, 0 or false: timeline
  // 2.9 is cut to 2, port "5433" as a string gives 0 and pending_restart "yes" gives false. An
  // array without any object gives no lines at all, an empty array the no_members marker.
  const ApiCase cases[] = {
      {"real single-node leader", {200, fixture("api_cluster.json")},
       {"node1|leader|running|http://127.0.0.1:8008/patroni|127.0.0.1|5499|1|false|0|false"}},
      {"real stopped member: textual lag, no timeline, no tags",
       {200, fixture("api_cluster_stopped.json")},
       {"node1|replica|stopped|http://127.0.0.1:8008/patroni|127.0.0.1|5499|0|true|0|false"}},
      {"two members, a non-object element skipped, status code ignored",
       {503,
        R"({"members": [{"name": "pg1", "role": "leader", "state": "running", "host": "127.0.0.1",)"
        R"( "port": 5432, "timeline": 2.9, "tags": {"nosync": true}}, 42,)"
        R"( {"name": "pg2", "role": "sync_standby", "state": "streaming", "port": "5433",)"
        R"( "lag": 1048576, "pending_restart": "yes", "tags": {}}]})"},
       {"pg1|leader|running||127.0.0.1|5432|2|false|0|true",
        "pg2|sync_standby|streaming|||0|0|false|1048576|false"}},
      {"no object among the members", {200, R"({"members": [1, "x", null]})"}, {}},
      {"empty members", {200, R"({"members": []})"}, {"ha_patroni_api_cluster_no_members"}},
      {"members not an array", {200, R"({"members": {"name": "pg1"}})"},
       {"ha_patroni_api_cluster_no_members"}},
      {"no members key", {200, R"({"scope": "main"})"}, {"ha_patroni_api_cluster_no_members"}},
      {"not JSON", {200, "<html>bad gateway</html>"}, {"ha_patroni_api_cluster_json_error"}},
      {"JSON but not an object", {200, "[1, 2]"}, {"ha_patroni_api_cluster_json_error"}},
      {"body breaks off after the headers", {200, R"({"members": [)", true},
       {"ha_patroni_api_cluster_read_error"}},
  };
  for (const ApiCase& c : cases) {
    LoopbackPatroniApi api({{"/cluster", c.reply}});
    ASSERT_TRUE(api.listening()) << "127.0.0.1:8008 is taken";
    AgentState st;
    auto lines = collectHAPatroniAPICluster(st);
    ASSERT_TRUE(lines.has_value());
    EXPECT_EQ(*lines, c.want) << c.name;
  }
}

TEST(PatroniApiTest, LocalInstance) {
  // A missing or mistyped member keeps its place, so each data line has ten fields. A reply that
  // breaks off is a read error, although its half text would not parse as JSON either.
  const ApiCase cases[] = {
      {"real running leader", {200, fixture("api_patroni.json")},
       {"running|2026-12-14 05:09:32.676128+00:00|master|150018|false|1|7719022478044938931|"
        "false|3.0.2|main"}},
      {"real pending restart", {200, fixture("api_patroni_pending_restart.json")},
       {"running|2026-12-14 05:09:32.676128+00:00|master|150018|false|1|7719022478044938931|"
        "true|3.0.2|main"}},
      {"real stopped PostgreSQL: no server_version", {200, fixture("api_patroni_stopped.json")},
       {"stopped||master|0|true|0|7719022478044938931|true|3.0.2|main"}},
      {"mistyped members and no patroni object",
       {503, R"({"state": 1, "role": "replica", "server_version": "150018", "timeline": 3.7})"},
       {"||replica|0|false|3||false||"}},
      {"not JSON", {200, "upstream timeout"}, {"ha_patroni_api_patroni_json_error"}},
      {"body breaks off after the headers", {200, R"({"state": "run)", true},
       {"ha_patroni_api_patroni_read_error"}},
  };
  for (const ApiCase& c : cases) {
    LoopbackPatroniApi api({{"/patroni", c.reply}});
    ASSERT_TRUE(api.listening()) << "127.0.0.1:8008 is taken";
    AgentState st;
    auto lines = collectHAPatroniAPIPatroni(st);
    ASSERT_TRUE(lines.has_value());
    EXPECT_EQ(*lines, c.want) << c.name;
  }
}

// The API is on loopback: a proxy named in the environment is not used.
TEST(PatroniApiTest, ProxyEnvironmentIsIgnored) {
  LoopbackPatroniApi api({{"/cluster", {200, fixture("api_cluster.json")}},
                          {"/patroni", {200, fixture("api_patroni.json")}}});
  ASSERT_TRUE(api.listening()) << "127.0.0.1:8008 is taken";
  // Port 9 is not this server, so a client that used the proxy could not produce the lines
  // expected below.
  ScopedEnv lower("http_proxy", "http://127.0.0.1:9");
  ScopedEnv upper("HTTP_PROXY", "http://127.0.0.1:9");
  AgentState st;
  EXPECT_EQ(*collectHAPatroniAPICluster(st),
            Lines({"node1|leader|running|http://127.0.0.1:8008/patroni|127.0.0.1|5499|1|false|0|"
                   "false"}));
  EXPECT_EQ(*collectHAPatroniAPIPatroni(st),
            Lines({"running|2026-12-14 05:09:32.676128+00:00|master|150018|false|1|"
                   "7719022478044938931|false|3.0.2|main"}));
}

// A 200 MB reply is cut at the reply cap and reported as a broken body.
TEST(PatroniApiTest, EndlessReplyIsAReadError) {
  Reply endless;
  // 200 shifted left by 20 is 209715200 bytes, sent as 200 chunks of 1 MiB unless the reader hangs
  // up.
  endless.endless = 200u << 20;
  LoopbackPatroniApi api({{"/cluster", endless}, {"/patroni", endless}});
  ASSERT_TRUE(api.listening()) << "127.0.0.1:8008 is taken";
  AgentState st;
  EXPECT_EQ(*collectHAPatroniAPICluster(st), Lines({"ha_patroni_api_cluster_read_error"}));
  EXPECT_EQ(*collectHAPatroniAPIPatroni(st), Lines({"ha_patroni_api_patroni_read_error"}));
}

// Needs port 8008 to be free. A refused connection gives the _error marker, distinct from the
// _read_error of a body that breaks off.
TEST(PatroniApiTest, NoListener) {
  AgentState st;
  EXPECT_EQ(*collectHAPatroniAPICluster(st), Lines({"ha_patroni_api_cluster_error"}));
  EXPECT_EQ(*collectHAPatroniAPIPatroni(st), Lines({"ha_patroni_api_patroni_error"}));
}

// An API that accepts the connection and never answers is cut off by the
// time limit (shortened here; the collectors use kPatroniApiTimeLimit).
TEST(PatroniApiTest, ListenerThatNeverAnswers) {
  LoopbackPatroniApi api({}, /*silent=*/true);
  ASSERT_TRUE(api.listening()) << "127.0.0.1:8008 is taken";
  // Calls the function that takes a limit, so the wait is 500 ms; a timeout gives the same marker
  // as a refused connection.
  EXPECT_EQ(patroniClusterLines(kPatroniApiBase, std::chrono::milliseconds(500)),
            Lines({"ha_patroni_api_cluster_error"}));
  EXPECT_EQ(patroniInstanceLines(kPatroniApiBase, std::chrono::milliseconds(500)),
            Lines({"ha_patroni_api_patroni_error"}));
  EXPECT_EQ(kPatroniApiTimeLimit, std::chrono::seconds(5));
  EXPECT_STREQ(kPatroniApiBase, "http://127.0.0.1:8008");
}

}  // namespace
