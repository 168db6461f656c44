#pragma once
// The service's own figures for the exposition: process-wide atomic
// counters, cheap enough to bump on every request.

#include <chrono>
#include <string>
#include <string_view>

#include "central/http/fault.h"

// Why a request was refused; a fixed set, so the label stays bounded.
enum class Rejection {
  kBadRequest,
  kUnauthorized,
  kNotFound,
  kTooLarge,
  kUnavailable,
  kInternal,
  kNoRoute,
  kMethodNotAllowed,
  kMalformedHttp,
  kHeaderTooLarge,
  kRateLimited,  // past a limit per source, token or account
  kBusy,  // over the bounds of connections, bytes in flight or queued work
};

Rejection rejectionOf(FaultKind kind);

// One answered request: `route` is the index in the route table, -1 for a
// request that matched none or was refused before routing.
void countRequest(int route, int status);
void countRejection(Rejection reason);
// A request the HTTP layer refused before reading it whole (413 for a body
// past the cap, 431 for a header past its limit, else malformed), or 500
// for a handler that failed outright: counted with no route.
void countUnroutedRefusal(int status);
void countPayloadStored(bool duplicate);
// Value lines an accepted payload had past the per-metric or per-server bound.
void countLinesDropped(size_t lines);
void countDatabaseError();

// Why a sign-in was refused before its password was checked: the digest
// pool was full (or its answer late), the source or account must wait after
// its last failures, or it has failed too often in the window.
enum class SignInRefusal { kBusy, kTooSoon, kTooManyFailures };
void countSignInRefused(SignInRefusal reason);
// A sign-in whose address or password was wrong.
void countSignInFailed();
void observeIngestSeconds(double seconds);

// Observes the ingest's duration when it leaves scope, whatever the outcome.
class IngestTimer {
 public:
  IngestTimer() : start_(std::chrono::steady_clock::now()) {}
  ~IngestTimer();
  IngestTimer(const IngestTimer&) = delete;
  IngestTimer& operator=(const IngestTimer&) = delete;

 private:
  std::chrono::steady_clock::time_point start_;
};

// The figures in the text exposition format. `routeName(i)` gives the
// method and path of route i, for i below `routes`.
struct RouteName {
  std::string_view method, path;
};
std::string renderServiceMetrics(int routes, RouteName (*routeName)(int));
