// The service when the network or the database misbehaves, and when
// strangers send more than it may hold: a loopback proxy in front of
// PostgreSQL passes, stalls or cuts the service's connections, and raw
// sockets send bodies that never end and connections that never speak.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "central/central_service.h"
#include "central/registered_host.h"
#include "control/agent_copy.h"
#include "fake_central.h"
#include "protocol/messages.h"
#include "protocol/payload_format.h"
#include "protocol/wire.h"

namespace {

using namespace std::chrono_literals;

// A TCP proxy on loopback in front of the local cluster's Unix socket.
// Passing, it copies bytes both ways; stalled, it holds every byte (as a
// network that dropped them would) while keeping connections open; cut, it
// closes every connection and each new one at once.
class PgProxy {
 public:
  enum class Mode { kPass, kStall, kCut };

  PgProxy() {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_, 64) != 0) {
      throw std::runtime_error("proxy: cannot listen");
    }
    socklen_t len = sizeof addr;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~PgProxy() {
    stopping_ = true;
    acceptor_.join();
    closeAll();
    std::lock_guard lock(mu_);
    for (auto& t : pumps_) t.join();
    close(listen_);
  }
  int port() const { return port_; }

  void set(Mode m) {
    mode_ = m;
    if (m == Mode::kCut) closeAll();
  }

 private:
  struct Link {
    int client, server;
    std::atomic<bool> closed{false};
  };

  static int connectToCluster() {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = "/var/run/postgresql/.s.PGSQL.5432";
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  void acceptLoop() {
    while (!stopping_) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int client = accept(listen_, nullptr, nullptr);
      if (client < 0) continue;
      if (mode_ == Mode::kCut) {
        close(client);
        continue;
      }
      int server = connectToCluster();
      if (server < 0) {
        close(client);
        continue;
      }
      auto link = std::make_shared<Link>();
      link->client = client;
      link->server = server;
      std::lock_guard lock(mu_);
      links_.push_back(link);
      pumps_.emplace_back([this, link] { pump(*link); });
    }
  }

  void pump(Link& link) {
    char buf[16384];
    while (!link.closed && !stopping_) {
      if (mode_ == Mode::kStall) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      pollfd p[2] = {{link.client, POLLIN, 0}, {link.server, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      if (mode_ == Mode::kStall) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
        int to = i == 0 ? link.server : link.client;
        if (n <= 0 || ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
          link.closed = true;
          break;
        }
      }
    }
    shutdown(link.client, SHUT_RDWR);
    shutdown(link.server, SHUT_RDWR);
  }

  void closeAll() {
    std::lock_guard lock(mu_);
    for (auto& link : links_) {
      link->closed = true;
      shutdown(link->client, SHUT_RDWR);
      shutdown(link->server, SHUT_RDWR);
    }
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<Mode> mode_{Mode::kPass};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Link>> links_;
  std::vector<std::thread> pumps_;
};

// A plain TCP connection to `port` on loopback, -1 when refused.
int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What arrives on `fd` until the peer closes or `wait` passes.
std::string readFor(int fd, std::chrono::milliseconds wait) {
  std::string got;
  char buf[4096];
  auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

void sendAll(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

class DatabaseFaultsTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!postgresAvailableForTests() || !runningAsRoot()) GTEST_SKIP() << "needs VARDELL_TEST_PG=1 and root";
  }

  // The service reaching its database through the proxy, with a short
  // deadline per statement.
  std::unique_ptr<CentralService> serviceBehindProxy(const std::string& extra = "") {
    return std::make_unique<CentralService>(
        db_, certs_,
        "database = host=127.0.0.1 port=" + std::to_string(proxy_.port()) + " dbname=" + db_.name() +
            "\ndb_deadline_s = 2\nworkers = 2\n" + extra);
  }

  TestDatabase db_;
  TestCertificates certs_;
  ScopedEnv ca_{"SSL_CERT_FILE", certs_.caFile()};
  PgProxy proxy_;
};

HttpExchange healthOf(const CentralService& service, const std::string& token) {
  return httpExchange("GET", service.url(kHealthPath), {{kHeaderAuthorization, kBearerPrefix + token}}, "", 30s);
}

TEST_F(DatabaseFaultsTest, AStalledDatabaseDelaysOnlyWhatNeedsItAndACutOneIsReopened) {
  auto service = serviceBehindProxy();
  auto host = registerHost(*service, "UTC");
  ASSERT_TRUE(host);
  ASSERT_EQ(healthOf(*service, host->token).reply.status, 200);

  proxy_.set(PgProxy::Mode::kStall);
  // Every request that needs the database is answered 503 within its
  // deadline, several at once, none left hanging.
  std::vector<std::thread> askers;
  std::vector<HttpExchange> answers(4);
  for (size_t i = 0; i < answers.size(); ++i) {
    askers.emplace_back([&, i] { answers[i] = healthOf(*service, host->token); });
  }
  // Meanwhile what needs no database answers at once.
  HttpExchange version = httpExchange("GET", service->url("/pg_vardell.version"), {}, "", 5s);
  EXPECT_EQ(version.reply.status, 404);
  EXPECT_EQ(version.reply.body, R"({"error":"no release published"})");
  for (auto& t : askers) t.join();
  for (const HttpExchange& a : answers) {
    EXPECT_EQ(a.reply.status, 503) << a.reply.body;
    EXPECT_TRUE(a.reply.body == R"({"error":"database error"})" ||
                a.reply.body == R"({"error":"database unavailable"})")
        << a.reply.body;
  }

  // The database's connections are cut, then it answers again: from the
  // first request on, every one succeeds (no worker keeps a dead connection
  // to fail a request with).
  proxy_.set(PgProxy::Mode::kCut);
  std::this_thread::sleep_for(200ms);
  proxy_.set(PgProxy::Mode::kPass);
  for (int i = 0; i < 12; ++i) {
    HttpExchange h = healthOf(*service, host->token);
    EXPECT_EQ(h.reply.status, 200) << i << " " << h.reply.body;
  }
  EXPECT_TRUE(registerHost(*service, "UTC"));
}

TEST_F(DatabaseFaultsTest, IdleConnectionsBrokenByTheDatabaseFailNoLaterRequest) {
  auto service = serviceBehindProxy();
  auto host = registerHost(*service, "UTC");
  ASSERT_TRUE(host);
  // Every worker holds a connection; the database ends them all (as a
  // restart does) while they sit idle.
  for (int i = 0; i < 6; ++i) ASSERT_EQ(healthOf(*service, host->token).reply.status, 200);
  db_.query("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = current_database()"
            " AND pid <> pg_backend_pid()");
  for (int i = 0; i < 12; ++i) {
    HttpExchange h = healthOf(*service, host->token);
    EXPECT_EQ(h.reply.status, 200) << i << " " << h.reply.body;
  }
}

TEST_F(DatabaseFaultsTest, AnUploadIsJudgedByItsHeadBeforeItsBodyIsRead) {
  CentralService service(db_, certs_);
  int fd = connectTo(service.httpPort());
  ASSERT_GE(fd, 0);
  // An 8 MB body announced with a token nobody issued: refused from the
  // head alone, not one byte of the body sent.
  sendAll(fd, "POST /api/metrics HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer not-a-token\r\n"
              "X-Encrypted: aes-256-gcm-zstd22\r\nX-Original-Size: 1000\r\nContent-Length: 8000000\r\n\r\n");
  std::string reply = readFor(fd, 15s);
  close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with(R"({"cmd":"reregister","error":"unknown token"})")) << reply;
}

TEST_F(DatabaseFaultsTest, ConnectionsAndBytesInFlightAreCapped) {
  CentralService service(db_, certs_, "max_connections = 4\nmax_inflight_bytes = 1000000\n");
  const std::string busy = R"({"error":"service busy, try again later"})";
  auto servers = [&] { return db_.query("SELECT count(*) FROM servers"); };
  const std::string before = servers();
  // A body being sent holds its announced size of the budget: another that
  // would pass it is refused at once, unread.
  int slow = connectTo(service.httpPort());
  ASSERT_GE(slow, 0);
  sendAll(slow, "POST /tvx/v3x/auth/register HTTP/1.1\r\nHost: x\r\nContent-Length: 900000\r\n\r\n{");
  std::this_thread::sleep_for(300ms);
  int second = connectTo(service.httpPort());
  ASSERT_GE(second, 0);
  sendAll(second, "POST /tvx/v3x/auth/register HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n");
  std::string refused = readFor(second, 10s);
  close(second);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
  EXPECT_NE(refused.find("\r\nRetry-After: 5\r\n"), std::string::npos) << refused;
  EXPECT_TRUE(refused.ends_with(busy)) << refused;
  close(slow);
  // Neither the refused registration nor the one cut off stored a server.
  EXPECT_EQ(servers(), before);

  // Past the cap on connections a new one is closed without a word; one
  // freed lets the next in.
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) {
    // The closed ones above leave their places a moment after.
    for (int tries = 0; tries < 50; ++tries) {
      int fd = connectTo(service.httpPort());
      ASSERT_GE(fd, 0);
      sendAll(fd, "GET /pg_vardell.version HTTP/1.1\r\nHost: x\r\n\r\n");
      std::string r = readFor(fd, 2s);
      if (r.starts_with("HTTP/1.1 404")) {
        idle.push_back(fd);
        break;
      }
      close(fd);
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_EQ(idle.size(), 4u);
  int over = connectTo(service.httpPort());
  ASSERT_GE(over, 0);
  sendAll(over, "GET /pg_vardell.version HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(readFor(over, 3s), "");
  close(over);
  close(idle.back());
  idle.pop_back();
  std::string served;
  for (int tries = 0; tries < 50 && served.empty(); ++tries) {
    int fd = connectTo(service.httpPort());
    sendAll(fd, "GET /pg_vardell.version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    served = readFor(fd, 2s);
    close(fd);
    if (served.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served.starts_with("HTTP/1.1 404")) << served;
  for (int fd : idle) close(fd);

  // Once places are free again, a host registers and uploads.
  std::optional<RegisteredHost> host;
  for (int tries = 0; tries < 50 && !host; ++tries) {
    HttpExchange reg = httpExchange("POST", service.url(kRegisterPath), {},
                                    registerRequestJson({"db1", "10.0.0.1", "Debian", "15", "0123456789abcdef", "m",
                                                         "", {}})
                                        .dump(),
                                    5s);
    if (auto who = decodeRegisterResult(reg.reply.body); reg.reply.status == 200 && who) {
      host = RegisteredHost{who->token_main, who->server_id_ext};
    } else {
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(host);
  EXPECT_EQ(std::stoi(servers()), std::stoi(before) + 1);
  uploadPayload(service, host->token,
                formatHeaderLine("060526140327", "313249", "abcdef012345") + "CPU_USAGE|1|0.012\n" +
                    formatFooterLine({"03M", "060526140339", "313249", "abcdef012345", 1, 1, 0, 0.5, 0, 0.012}));
  EXPECT_EQ(db_.query("SELECT count(*) FROM payloads WHERE server_id = '" + host->server_id + "'"), "1");
}

// Agents keep uploading while the database stalls and its connections are
// cut: the service answers each request within its deadline, and every
// payload the agents made is stored exactly once after their spools drain.
TEST_F(DatabaseFaultsTest, AgentsLoseNothingWhileTheDatabaseStallsAndIsCut) {
  auto service = serviceBehindProxy();
  RefusingPort metadata;
  std::string settings = agentSettingsFor(service->hostPort(), metadata.hostPort());
  std::vector<std::unique_ptr<AgentCopy>> agents;
  for (int i = 0; i < 2; ++i) {
    auto agent = std::make_unique<AgentCopy>(settings);
    writeTestFile(agent->file("pg_vardell.conf"), settings, 0600);
    writeTestFile(agent->file("pg_vardell.onconfig"),
                  "[INI-AREA-DE-EXECUCAO]\n[01m]\nuptime\n[FIM-AREA-DE-EXECUCAO]\n");
    writeFakeTool(agent->dir(), "broken-psql", "exit 1");
    agents.push_back(std::move(agent));
  }
  auto runAll = [&](std::vector<std::string>& outputs) {
    // Payloads are stamped to the second: each round in a second of its own.
    std::this_thread::sleep_for(1100ms);
    for (auto& agent : agents) {
      BinaryRun r = agent->run({"-freq", "01m", "-region", "br", "-psql-path", agent->file("broken-psql")},
                               {{"SSL_CERT_FILE", certs_.caFile()},
                                {"CONFIG_FILE", agent->file("pg_vardell.onconfig")}});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      outputs.push_back(r.out);
    }
  };
  std::vector<std::string> outputs;
  runAll(outputs);
  proxy_.set(PgProxy::Mode::kStall);
  runAll(outputs);
  for (size_t i = 2; i < 4; ++i) {
    EXPECT_NE(outputs[i].find("[INFO] Spool: payload kept for a later run | left: 1 ("), std::string::npos)
        << outputs[i];
  }
  proxy_.set(PgProxy::Mode::kCut);
  std::this_thread::sleep_for(200ms);
  proxy_.set(PgProxy::Mode::kPass);
  runAll(outputs);
  for (size_t i = 4; i < 6; ++i) {
    EXPECT_NE(outputs[i].find("[INFO] Spool: sent: 1 | left: 0\n"), std::string::npos) << outputs[i];
  }
  // Three runs a server, each payload stored once; every hash an agent
  // printed is among them.
  EXPECT_EQ(db_.query("SELECT string_agg(n::text, ',') FROM (SELECT count(*) AS n FROM payloads"
                      " GROUP BY server_id) c"),
            "3,3");
  EXPECT_EQ(db_.query("SELECT count(*) - count(DISTINCT (server_id, sha256)) FROM payloads"), "0");
  for (const std::string& out : outputs) {
    for (size_t at = out.find("Hash: "); at != std::string::npos; at = out.find("Hash: ", at + 1)) {
      std::string hash = out.substr(at + 6, 64);
      // Two hosts may make the same payload in the same second: once per server.
      EXPECT_EQ(db_.query("SELECT max(n) FROM (SELECT count(*) AS n FROM payloads WHERE sha256 = '" + hash +
                          "' GROUP BY server_id) c"),
                "1")
          << hash;
    }
  }
}

}  // namespace
