#pragma once
// A fake central monitoring service for tests: tests/fake_central/fake_central.py
// run as a child process on one ephemeral loopback port that speaks HTTPS
// (test CA in caFile(), trusted through SSL_CERT_FILE) and plain HTTP. It
// answers from routes that the test sets, records every request, and opens
// every envelope with its own code (Python's cryptography and zstandard).
//
// Route keys: "<scheme> <METHOD> <path>" (scheme https or http), or
// "<METHOD> <path>", or "*". A route's replies are used in turn; the last
// one repeats. Unrouted requests get 404.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// The envelope passphrase shared by tests and the fake (35 characters).
inline constexpr const char* kTestPassphrase = "fake-central-test-passphrase-35char";

struct FakeReply {
  int status = 200;
  std::string body;
  std::optional<nlohmann::json> json;  // sent instead of body when set
  std::string body_file;               // sent instead of body when set
  std::map<std::string, std::string> headers;
  int delay_ms = 0;       // before the status line
  int body_delay_ms = 0;  // between the headers and the body
  bool close = false;     // drop the connection without a reply
};

// A reply carrying the JSON `j`.
FakeReply jsonReply(nlohmann::json j, int status = 200);

// A reply carrying `body` as it is.
FakeReply textReply(int status, std::string body);

struct RecordedRequest {
  std::string scheme;  // "https" or "http"
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;
  bool opened = false;  // the fake opened an envelope from the body
  std::string opened_text;
  std::string opened_sha256;
  std::string open_error;

  // The value of header `name` (any letter case), or nullopt.
  std::optional<std::string> header(const std::string& name) const;
};

class FakeCentral {
 public:
  explicit FakeCentral(std::string passphrase = kTestPassphrase);
  ~FakeCentral();
  FakeCentral(const FakeCentral&) = delete;
  FakeCentral& operator=(const FakeCentral&) = delete;

  // Sets the replies of one route (counters of every route restart).
  void setRoute(const std::string& key, std::vector<FakeReply> replies);
  // Drops TLS handshakes while set: HTTPS fails, plain HTTP still answers.
  void refuseTLS(bool refuse);
  // Drops only the next `count` TLS handshakes.
  void refuseTLSHandshakes(int count);

  int port() const { return port_; }
  // "127.0.0.1:<port>", the form of a host setting.
  std::string hostPort() const;
  std::string url(const std::string& scheme, const std::string& path) const;
  // PEM file of the test certificate authority.
  std::string caFile() const;

  std::vector<RecordedRequest> requests() const;
  void clearRequests();

 private:
  void writeScript();
  std::string dir_;
  int pid_ = -1;
  int port_ = 0;
  nlohmann::json routes_ = nlohmann::json::object();
  nlohmann::json refuse_tls_ = false;
};

// A loopback port that accepts connections (the kernel completes them) but
// never answers: a host that does not reply.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }
  std::string hostPort() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port with no listener (connections are refused) for the life of
// the object.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }
  std::string hostPort() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};
