/*
 * Runs the fake service as a child Python process and exchanges files with it in a temporary
 * directory. The constructor writes script.json before the start and returns once the child has
 * published its port. Setters change the routes or the TLS refusal in memory and then rewrite the
 * whole script, while requests() parses the child's log afresh on each call. The destructor kills
 * and reaps the child before deleting the directory. Two small helpers share one bound loopback
 * socket routine: one listens without ever answering, the other never listens.
 */
#include "fake_central.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "test_support.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace {

std::string scriptPath() {
  // The environment variable overrides the built-in source folder; an empty value counts as unset.
  const char* v = getenv("VARDELL_TEST_SOURCE_DIR");
  return (v && *v ? std::string(v) : builtSourceDir()) + "/tests/fake_central/fake_central.py";
}

std::string lower(std::string s) {
  // The cast matters because tolower is undefined for negative values other than EOF, which a
  // signed char can hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A loopback TCP socket bound to an ephemeral port.
int boundLoopbackSocket(int& port) {
  // Close-on-exec keeps a spawned child from inheriting the socket and holding the port after this
  // process has closed it.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("cannot bind a loopback socket");
  }
  socklen_t len = sizeof addr;
  // The address was bound with port 0, so the kernel chose the port and it has to be read back
  // here.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

FakeReply jsonReply(nlohmann::json j, int status) {
  FakeReply r;
  r.status = status;
  r.json = std::move(j);
  return r;
}

FakeReply textReply(int status, std::string body) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  std::string want = lower(name);
  // Headers are kept in the order sent, so the first one wins if a name is repeated.
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return v;
  }
  return std::nullopt;
}

FakeCentral::FakeCentral(std::string passphrase) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vardell-central-XXXXXX").string();
  // mkdtemp fills in the six X characters in place, so it needs the string's own writable buffer.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  writeScript();
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    // An inherited passphrase is dropped so that the one added below is the only entry of that
    // name.
    if (std::string_view(*e).starts_with("FAKE_CENTRAL_PASSPHRASE=")) continue;
    env_text.emplace_back(*e);
  }
  env_text.push_back("FAKE_CENTRAL_PASSPHRASE=" + passphrase);
  // The pointers refer into env_text, so they are collected only after it has stopped growing; a
  // later push_back could move the strings.
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string python = "/usr/bin/python3", script = scriptPath();
  std::vector<char*> argv = {python.data(), script.data(), dir_.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, python.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
    throw std::runtime_error("cannot start the fake central service");
  }
  pid_ = pid;
  // Start-up (imports, key generation) takes a fraction of a second.
  for (int i = 0; i < 1500; ++i) {
    // An empty result means the child is not ready yet. The loop allows 1500 steps of 10 ms, about
    // 15 seconds in all.
    std::string port = readTestFile(dir_ + "/port");
    if (!port.empty()) {
      port_ = std::stoi(port);
      return;
    }
    int status = 0;
    // Checks without blocking whether the child has already ended, so a failed start is reported
    // within a step or so instead of after the full wait.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the fake central service ended at start-up");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("the fake central service did not start");
}

FakeCentral::~FakeCentral() {
  // The guard matters because kill with -1 would signal every process this user may signal.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void FakeCentral::writeScript() {
  nlohmann::json script = {{"routes", routes_}, {"refuse_tls", refuse_tls_}};
  std::string tmp = dir_ + "/script.json.tmp";
  writeTestFile(tmp, script.dump());
  // The rename swaps the script in one step, so the child reads either the old or the new one,
  // never a half-written file.
  std::filesystem::rename(tmp, dir_ + "/script.json");
}

void FakeCentral::setRoute(const std::string& key, std::vector<FakeReply> replies) {
  nlohmann::json list = nlohmann::json::array();
  for (const FakeReply& r : replies) {
    nlohmann::json j = {{"status", r.status}, {"headers", r.headers}, {"delay_ms", r.delay_ms},
                        {"body_delay_ms", r.body_delay_ms}, {"close", r.close}};
    // One source is sent per reply: JSON goes before a body file, and a body file before the plain
    // body.
    if (r.json) j["json"] = *r.json;
    else if (!r.body_file.empty()) j["body_file"] = r.body_file;
    else j["body"] = r.body;
    list.push_back(std::move(j));
  }
  routes_[key] = std::move(list);
  writeScript();
}

void FakeCentral::refuseTLS(bool refuse) {
  refuse_tls_ = refuse;
  writeScript();
}

void FakeCentral::refuseTLSHandshakes(int count) {
  // The field is a JSON value, so the same script key carries either the on/off switch or a number
  // of handshakes.
  refuse_tls_ = count;
  writeScript();
}

std::string FakeCentral::hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::string FakeCentral::url(const std::string& scheme, const std::string& path) const {
  return scheme + "://" + hostPort() + path;
}

std::string FakeCentral::caFile() const { return dir_ + "/ca.pem"; }

std::vector<RecordedRequest> FakeCentral::requests() const {
  std::vector<RecordedRequest> out;
  std::string text = readTestFile(dir_ + "/requests.jsonl");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    nlohmann::json j = nlohmann::json::parse(text.substr(start, end - start));
    start = end + 1;
    RecordedRequest r;
    r.scheme = j["scheme"];
    r.method = j["method"];
    r.path = j["path"];
    for (const auto& h : j["headers"]) r.headers.emplace_back(h[0], h[1]);
    r.body = j["body"];
    // The log has these fields only when an envelope was opened; otherwise the defaults stay.
    if (j.contains("opened")) {
      r.opened = true;
      r.opened_text = j["opened"];
      r.opened_sha256 = j["opened_sha256"];
    }
    if (j.contains("open_error")) r.open_error = j["open_error"];
    out.push_back(std::move(r));
  }
  return out;
}

// Removing a file that does not exist is not an error here, so clearing before the first request
// works.
void FakeCentral::clearRequests() { std::filesystem::remove(dir_ + "/requests.jsonl"); }

SilentListener::SilentListener() {
  fd_ = boundLoopbackSocket(port_);
  listen(fd_, 64);  // connections complete in the backlog; nothing is read
}

SilentListener::~SilentListener() { close(fd_); }

std::string SilentListener::hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

// The port stays bound but never listens, so connections are refused and the kernel does not hand
// the number out as another ephemeral port meanwhile.
RefusingPort::RefusingPort() { fd_ = boundLoopbackSocket(port_); }

RefusingPort::~RefusingPort() { close(fd_); }

std::string RefusingPort::hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
