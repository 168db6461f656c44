#pragma once
// The HTTP(S) front of the service: asynchronous accept and reads on a few
// I/O threads, so idle or slow clients cost a socket each and never a
// thread. Every TLS handshake, and every request's header and body together,
// must arrive within one time limit; bodies past the cap are refused unread.
// Work that may wait on the database runs on pools of worker threads, never
// on the I/O threads: a stalled database delays the requests that need it,
// not those that do not, and not the reading of others.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "central/http/http_types.h"

struct HttpServerConfig {
  std::string https_listen;  // host:port
  std::string http_listen;   // host:port, "" for none
  std::string tls_cert, tls_key;
  size_t max_body_bytes = 8 * 1024 * 1024;
  int io_threads = 2;
  int workers = 8;         // threads (each with its database connection) for agents' exchanges
  int reader_workers = 2;  // threads for pages, the API and scrapes, so readers never starve agents
  std::chrono::seconds request_time_limit{20};
  int max_connections = 2048;                     // open connections; past it new ones are closed
  size_t max_inflight_bytes = 256 * 1024 * 1024;  // bodies being read or handled at once
  size_t queue_limit = 1024;                      // requests waiting for a worker, per pool
};

// Where a request is answered.
enum class RunOn {
  kIoThread,  // cheap and needs no database: answered at once
  kAgents,    // the agents' pool
  kReaders,   // the pool of pages, API and scrapes
};

// What the router decides from a request's head, before its body is read.
struct RequestPlan {
  RunOn run_on = RunOn::kAgents;
  size_t body_limit = 0;  // 0: max_body_bytes
  bool precheck = false;  // judge the head (on the request's pool) before reading the body
};

struct RequestHandlers {
  std::function<RequestPlan(const HttpRequest& head)> plan;
  // A reply refusing the request from its head alone (an unknown token), or
  // nothing to read the body and go on. Runs on the request's pool.
  std::function<std::optional<HttpResponse>(const HttpRequest& head)> precheck;
  // Answers one whole request; may block its thread.
  std::function<HttpResponse(const HttpRequest&)> handle;
};

// Serves until SIGINT or SIGTERM. Prints "listening <scheme> <host>:<port>"
// once per listener when it is bound, one log line per request, and runs
// `upkeep` at start and every few minutes on a thread of its own.
[[nodiscard]] Status runHttpServer(const HttpServerConfig& config, const RequestHandlers& handlers,
                                   const std::function<void()>& upkeep);

// Writes one line to standard output, whole, whatever the thread.
void printLine(const std::string& line);
