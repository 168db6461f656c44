#pragma once
// The real central service for tests: a throw-away database in the local
// PostgreSQL cluster, a certificate authority and an ECDSA P-256 certificate
// for 127.0.0.1 made with the openssl tool, and pg_vardell_central started
// as a process on an ephemeral loopback port. Tests need VARDELL_TEST_PG=1
// and the login role that scripts/pg-test-setup.sh creates for root.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/text.h"
#include "test_support.h"

// The envelope passphrase shared by the service and the agents in these tests.
inline constexpr const char* kCentralPassphrase = "central-test-passphrase-35-charsxyz";

// Settings of an agent copy that talks to the service at `service`
// (host:port): every ingest address and the panel of region "br" there, the
// shared passphrase, no jitter, and the cloud metadata bases on the loopback
// fake at `metadata` (host:port). `download` also points the download site
// at the service.
inline std::string agentSettingsFor(const std::string& service, const std::string& metadata,
                                    bool download = false) {
  const std::string& h = service;
  std::string m = "http://" + metadata;
  return "br_ingest_hosts = " + h + "," + h + "," + h + "\nbr_panel_host = " + h +
         (download ? "\nbr_download_host = " + h : "") +
         "\nenvelope_passphrase = " + kCentralPassphrase +
         "\njitter_unit_ms = 0\ncloud_metadata_url = " + m + "\ngcp_metadata_url = " + m + "\n";
}

// The central service binary, built beside the agent.
inline std::string centralBinaryPath() {
  std::string agent = builtBinaryPath();
  return agent.substr(0, agent.rfind('/')) + "/pg_vardell_central";
}

// Output of psql -At on `db` (throws on failure).
inline std::string psqlOn(const std::string& db, const std::string& sql) {
  ProcessOptions options;
  options.stderr_mode = StderrMode::kCapture;
  auto out = spawnAndWait({"psql", "-X", "-At", "-v", "ON_ERROR_STOP=1", "-d", db, "-c", sql}, options);
  if (!out) throw std::runtime_error("psql: " + out.error().message);
  // What went wrong is in psql's own words, with the statement it ran.
  if (std::string failed = exitFailureText(*out); !failed.empty()) {
    throw std::runtime_error("psql: " + failed + ": " + trimSpace(out->err) + "\nin: " + sql.substr(0, 2000));
  }
  return trimSpace(out->out);
}

// A database of its own, dropped (with whatever still uses it) at the end.
class TestDatabase {
 public:
  TestDatabase() {
    std::random_device rd;
    name_ = "vardell_central_test_" + std::to_string(getpid()) + "_" + std::to_string(rd() % 1000000);
    psqlOn("postgres", "CREATE DATABASE " + name_);
  }
  ~TestDatabase() {
    (void)runProgram({"psql", "-X", "-q", "-d", "postgres", "-c",
                      "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"});
  }
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;
  const std::string& name() const { return name_; }
  std::string query(const std::string& sql) const { return psqlOn(name_, sql); }

 private:
  std::string name_;
};

// A test CA and a server certificate for 127.0.0.1 and localhost.
class TestCertificates {
 public:
  TestCertificates() {
    writeTestFile(dir_.file("ext.cnf"), "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", dir_.file("ca.key"), "-out", caFile(), "-days", "2", "-subj",
         "/CN=pg_vardell central test CA"});
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", keyFile(), "-out", dir_.file("server.csr"), "-subj", "/CN=localhost"});
    run({"openssl", "x509", "-req", "-in", dir_.file("server.csr"), "-CA", caFile(), "-CAkey",
         dir_.file("ca.key"), "-CAcreateserial", "-out", certFile(), "-days", "2", "-extfile",
         dir_.file("ext.cnf")});
  }
  std::string caFile() const { return dir_.file("ca.pem"); }
  std::string certFile() const { return dir_.file("server.pem"); }
  std::string keyFile() const { return dir_.file("server.key"); }

 private:
  static void run(const std::vector<std::string>& argv) {
    ProcessOptions options;
    options.stderr_mode = StderrMode::kCapture;
    auto r = spawnAndWait(argv, options);
    if (!r || r->exit_status != 0) throw std::runtime_error("openssl failed: " + argv[1]);
  }
  TempDir dir_;
};

// Runs `argv` and waits for it, both streams kept (status -1 when it could
// not be run).
inline BinaryRun capturedRun(const std::vector<std::string>& argv, ProcessOptions options) {
  options.stderr_mode = StderrMode::kCapture;
  auto r = spawnAndWait(argv, options);
  BinaryRun out;
  if (r) {
    out.out = r->out;
    out.err = r->err;
    out.status = r->exit_status;
  }
  return out;
}

// Runs `pg_vardell_central args...` and waits for it, both streams kept.
inline BinaryRun runCentral(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {centralBinaryPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return capturedRun(argv, ProcessOptions{});
}

// One pg_vardell_central process serving a database, with its settings file,
// release directory and log (its standard output).
class CentralService {
 public:
  // Settings lines added to (or replacing) the defaults.
  explicit CentralService(const TestDatabase& db, const TestCertificates& certs,
                          const std::string& extra_settings = "")
      : db_(db), certs_(certs) {
    std::string settings = "listen = 127.0.0.1:0\nhttp_listen = 127.0.0.1:0\n"
                           "tls_cert = " + certs.certFile() + "\ntls_key = " + certs.keyFile() +
                           "\ndatabase = dbname=" + db.name() +
                           "\nenvelope_passphrase = " + kCentralPassphrase +
                           "\nregion = br\nrelease_dir = " + dir_.file("release") +
                           "\nworkers = 4\n" + extra_settings;
    writeTestFile(config(), settings, 0600);
    BinaryRun init = admin({"init-db"});
    if (init.status != 0) throw std::runtime_error("init-db failed: " + init.err);
    start();
  }
  ~CentralService() { stop(); }
  CentralService(const CentralService&) = delete;
  CentralService& operator=(const CentralService&) = delete;

  std::string config() const { return dir_.file("central.conf"); }
  int port() const { return https_port_; }
  int httpPort() const { return http_port_; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(https_port_); }
  std::string url(const std::string& path) const { return "https://" + hostPort() + path; }
  std::string httpUrl(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + path;
  }
  std::string log() const { return readTestFile(dir_.file("central.out")); }
  std::string releaseDir() const { return dir_.file("release"); }

  // Runs `pg_vardell_central -config <settings> args...`.
  BinaryRun admin(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"-config", config()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCentral(argv);
  }

  // Ends the process at once, as a crash would: nothing of it runs after.
  void killNow() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  void start() {
    std::string out = dir_.file("central.out"), err = dir_.file("central.err");
    pid_ = fork();
    if (pid_ == 0) {
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int in = open("/dev/null", O_RDONLY);
      dup2(in, 0);
      dup2(o, 1);
      dup2(e, 2);
      std::string bin = centralBinaryPath(), flag = "-config", cfg = config(), cmd = "serve";
      char* argv[] = {bin.data(), flag.data(), cfg.data(), cmd.data(), nullptr};
      execv(bin.c_str(), argv);
      _exit(127);
    }
    for (int i = 0; i < 2000; ++i) {
      std::string text = readTestFile(out);
      https_port_ = portAfter(text, "listening https 127.0.0.1:");
      http_port_ = portAfter(text, "listening http 127.0.0.1:");
      if (https_port_ > 0 && http_port_ > 0) return;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("the central service ended at start-up: " + readTestFile(err));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("the central service did not start");
  }

  static int portAfter(const std::string& text, const std::string& marker) {
    size_t at = text.find(marker);
    if (at == std::string::npos) return 0;
    size_t end = text.find('\n', at);
    if (end == std::string::npos) return 0;
    return std::stoi(text.substr(at + marker.size(), end - at - marker.size()));
  }

  const TestDatabase& db_;
  const TestCertificates& certs_;
  TempDir dir_;
  pid_t pid_ = -1;
  int https_port_ = 0, http_port_ = 0;
};

// `pg_vardell_central -config ... args` with `line` on standard input.
inline BinaryRun adminWithInput(const CentralService& service, const std::vector<std::string>& args,
                                 const std::string& line) {
  std::vector<std::string> argv = {"/bin/bash", "-c", "printf '%s\\n' \"$INPUT_LINE\" | \"$0\" \"$@\"",
                                   centralBinaryPath(), "-config", service.config()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.extra_env = {"INPUT_LINE=" + line};
  return capturedRun(argv, options);
}

// A test of the real service on a throw-away database of its own: its
// certificates, the service running, and its CA trusted by this process.
class ServiceTest : public testing::Test {
 protected:
  // Starts the service with `settings` beside the test defaults; skips the
  // test where there is no PostgreSQL to run it on (IsSkipped() tells).
  void startService(const std::string& settings = "") {
    if (!postgresAvailableForTests() || !runningAsRoot()) GTEST_SKIP() << "needs VARDELL_TEST_PG=1 and root";
    db_ = std::make_unique<TestDatabase>();
    certs_ = std::make_unique<TestCertificates>();
    service_ = std::make_unique<CentralService>(*db_, *certs_, settings);
    ca_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", certs_->caFile());
  }
  // The service stops before its database is dropped.
  void TearDown() override {
    ca_.reset();
    service_.reset();
    certs_.reset();
    db_.reset();
  }

  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<TestCertificates> certs_;
  std::unique_ptr<CentralService> service_;
  std::unique_ptr<ScopedEnv> ca_;
};
