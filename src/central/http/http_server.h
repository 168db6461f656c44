#pragma once
// The HTTP(S) front of the service: asynchronous accept and reads on a pool
// of worker threads, so idle or slow clients cost a socket each and never a
// thread. Every TLS handshake, and every request's header and body together,
// must arrive within one time limit; bodies past the cap are refused unread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "base/error.h"
#include "central/http/http_types.h"

struct HttpServerConfig {
  std::string https_listen;  // host:port
  std::string http_listen;   // host:port, "" for none
  std::string tls_cert, tls_key;
  size_t max_body_bytes = 8 * 1024 * 1024;
  int workers = 8;
  std::chrono::seconds request_time_limit{20};
};

// Answers one request; runs on a worker thread and may block it.
using RequestHandler = std::function<HttpResponse(const HttpRequest&)>;

// Serves until SIGINT or SIGTERM. Prints "listening <scheme> <host>:<port>"
// once per listener when it is bound, one log line per request, and runs
// `upkeep` at start and every hour on a worker thread.
[[nodiscard]] Status runHttpServer(const HttpServerConfig& config, const RequestHandler& handler,
                                   const std::function<void()>& upkeep);

// Writes one line to standard output, whole, whatever the thread.
void printLine(const std::string& line);
