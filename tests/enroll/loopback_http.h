/*
 * Serves scripted replies from one background thread that takes connections in turn, reads a
 * request, records it and answers from the route map. The constructor has the port listening
 * before it returns, so base() can be used at once. Tests and thread share the request list under
 * a mutex; the route map does not change once the thread runs, so it needs no lock. Destruction
 * wakes the thread through a pipe and joins it before closing descriptors.
 */
#pragma once
// A small in-process HTTP server for the instance-metadata probes: fixed
// routes, header checks like the cloud metadata services make, and routes that
// never answer. Binds 127.0.0.1 on an ephemeral port.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

// One scripted answer.
struct LoopbackRoute {
  // Spelled out because the constructor below would otherwise suppress it; a hanging route is
  // built this way and then has hang set.
  LoopbackRoute() = default;
  LoopbackRoute(int s, std::string b, std::map<std::string, std::string> r = {})
      : status(s), body(std::move(b)), required(std::move(r)) {}
  int status = 200;
  std::string body;
  // Header (lower-case name) the request must carry with this value; without
  // it the route answers like an unknown path.
  std::map<std::string, std::string> required;
  bool hang = false;  // never answer (the client's time limit decides)
};

// A request as received: method, path with query, lower-case header names.
struct LoopbackRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;
  std::string body;
};

namespace loopback_detail {

inline int boundSocket(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back.
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

inline std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace loopback_detail

// Answers `routes` (keyed by path with query); other paths get 404 with the
// error page kNotFoundPage, as the AWS-style metadata services do.
inline const std::string kNotFoundPage =
    "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\n"
    "<html><body><h1>404 - Not Found</h1></body></html>";

class LoopbackServer {
 public:
  explicit LoopbackServer(std::map<std::string, LoopbackRoute> routes) : routes_(std::move(routes)) {
    fd_ = loopback_detail::boundSocket(port_);
    listen(fd_, 64);
    pipe2(wake_, O_CLOEXEC);
    // Started in the body, when every member exists; mu_ and requests_ are declared after thread_
    // and would not be ready in its initializer.
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    // The order matters: the flag and the byte end the unlimited poll, join waits for a request in
    // progress, and only then can the descriptors be closed and parked_ be read without a lock.
    stop_ = true;
    (void)!write(wake_[1], "x", 1);
    thread_.join();
    for (int fd : parked_) close(fd);
    close(fd_);
    close(wake_[0]);
    close(wake_[1]);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string base() const { return fmt::format("http://127.0.0.1:{}", port_); }
  int port() const { return port_; }
  std::vector<LoopbackRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) <= 0) continue;
      // Looked at before the listener, so a connection still queued at shutdown is not served.
      if (fds[1].revents) break;
      int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      handle(conn);
    }
  }

  void handle(int conn) {
    std::string data;
    char buf[4096];
    size_t header_end = std::string::npos;
    // Headers may arrive in pieces; each wait is limited to 2 seconds so that a client gone quiet
    // does not block the thread.
    while (header_end == std::string::npos) {
      pollfd p{conn, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) break;
      ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      header_end = data.find("\r\n\r\n");
    }
    if (header_end == std::string::npos) {
      close(conn);
      return;
    }
    LoopbackRequest req;
    size_t line_end = data.find("\r\n");
    std::string first = data.substr(0, line_end);
    // The target lies between the first and the last space: in "GET /a?b=1 HTTP/1.1" they are at 3
    // and 10, which leaves the 6 characters "/a?b=1".
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end + 2;
    // The last header's line break is the one at header_end, so the loop still takes that line and
    // then stops.
    while (pos < header_end) {
      size_t end = data.find("\r\n", pos);
      std::string line = data.substr(pos, end - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers[loopback_detail::lower(line.substr(0, colon))] = value;
      }
      pos = end + 2;
    }
    size_t length = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
      length = std::stoul(it->second);
    }
    req.body = data.substr(header_end + 4);
    while (req.body.size() < length) {
      pollfd p{conn, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) break;
      ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) break;
      req.body.append(buf, static_cast<size_t>(n));
    }
    {
      // Recorded before the reply, so a client holding its answer finds its request in requests();
      // unknown paths and hanging routes are recorded too.
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    int status = 404;
    std::string body = kNotFoundPage;
    if (auto it = routes_.find(req.target); it != routes_.end()) {
      const LoopbackRoute& route = it->second;
      if (route.hang) {
        // Kept open, since a close would end the client's wait early; the thread moves on to the
        // next connection.
        parked_.push_back(conn);
        return;
      }
      bool allowed = true;
      for (const auto& [name, value] : route.required) {
        auto h = req.headers.find(name);
        if (h == req.headers.end() || h->second != value) allowed = false;
      }
      if (allowed) {
        status = route.status;
        body = route.body;
      }
    }
    std::string reply = fmt::format(
        "HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
        body.size(), body);
    (void)!write(conn, reply.data(), reply.size());
    close(conn);
  }

  std::map<std::string, LoopbackRoute> routes_;
  int fd_ = -1;
  int port_ = 0;
  // Read end at 0, polled by serve(); write end at 1, used by the destructor.
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<LoopbackRequest> requests_;
  std::vector<int> parked_;
};
