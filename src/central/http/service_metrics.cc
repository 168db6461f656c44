/*
 * Counts what the service does in one process-wide set of atomic counters and renders them as
 * Prometheus text. The count and observe functions may be called from several threads at once and
 * take no lock; each only adds to its counters. renderServiceMetrics reads the same counters one
 * by one, so a scrape during traffic can show figures from slightly different moments. Label names
 * come from fixed arrays indexed by position, which keeps the number of series bounded.
 */
#include "central/http/service_metrics.h"

#include <array>
#include <atomic>
#include <cstdint>

#include <fmt/format.h>

namespace {

// Routes beyond this many share the "other" row.
constexpr int kMaxRoutes = 63;
// A status missing from this list is still counted, in the extra last column labelled "other".
constexpr std::array<int, 19> kStatuses = {200, 201, 204, 301, 302, 303, 304, 400, 401, 403,
                                           404, 405, 408, 413, 415, 429, 431, 500, 503};
constexpr size_t kOtherStatus = kStatuses.size();

// Indexed by the numeric value of Rejection, so the order here must follow that enum. A new reason
// needs its name at the matching place, or its count lands outside the array or under the wrong
// label.
constexpr std::array<std::string_view, 12> kRejectionNames = {
    "bad_request", "unauthorized",   "not_found",        "too_large", "unavailable", "internal",
    "no_route",    "method_not_allowed", "malformed_http", "header_too_large", "rate_limited", "busy"};

// Indexed by the numeric value of SignInRefusal in the same way.
constexpr std::array<std::string_view, 3> kSignInRefusalNames = {"busy", "too_soon", "too_many_failures"};

// Upper bounds of the ingest duration buckets, in seconds.
constexpr std::array<double, 12> kIngestBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                   0.1,   0.25,   0.5,   1,    2.5,   5};

using Counter = std::atomic<uint64_t>;

// The request table has one extra row for unknown routes and one extra column for unlisted
// statuses. Bucket counters hold only their own range; they are summed up when rendered.
struct Figures {
  Counter requests[kMaxRoutes + 1][kStatuses.size() + 1];
  Counter rejections[kRejectionNames.size()];
  Counter stored, duplicates, db_errors, lines_dropped;
  Counter ingest_buckets[kIngestBuckets.size() + 1];  // the last one is +Inf
  Counter ingest_sum_ns;
  Counter signin_refused[kSignInRefusalNames.size()];
  Counter signin_failed;
};

Figures& figures() {
  // Being static, the counters start at zero and live until the process ends. The first call
  // constructs them, and the language makes that safe when threads race to it.
  static Figures f{};
  return f;
}

// Relaxed order is enough because no other data is published through a counter: additions are
// never lost, but separate counters may be seen out of step.
void bump(Counter& c, uint64_t by = 1) { c.fetch_add(by, std::memory_order_relaxed); }
uint64_t read(const Counter& c) { return c.load(std::memory_order_relaxed); }

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

}  // namespace

Rejection rejectionOf(FaultKind kind) {
  switch (kind) {
    case FaultKind::kBadRequest: return Rejection::kBadRequest;
    // Counted with the refusals for want of a right, so the set of reasons
    // stays the documented one.
    case FaultKind::kUnauthorized:
    case FaultKind::kForbidden: return Rejection::kUnauthorized;
    case FaultKind::kNotFound: return Rejection::kNotFound;
    case FaultKind::kTooLarge: return Rejection::kTooLarge;
    case FaultKind::kTooMany: return Rejection::kRateLimited;
    case FaultKind::kUnavailable: return Rejection::kUnavailable;
    // Leaves the switch for the return below, which also serves a value outside the named kinds.
    case FaultKind::kInternal: break;
  }
  return Rejection::kInternal;
}

void countRequest(int route, int status) {
  // A negative index or one from 63 up goes to the shared last row, so any int is accepted.
  size_t r = route >= 0 && route < kMaxRoutes ? static_cast<size_t>(route) : kMaxRoutes;
  size_t s = kOtherStatus;
  for (size_t i = 0; i < kStatuses.size(); ++i) {
    if (kStatuses[i] == status) s = i;
  }
  bump(figures().requests[r][s]);
}

void countRejection(Rejection reason) { bump(figures().rejections[static_cast<size_t>(reason)]); }

// For refusals made before a route is known: -1 selects the "other" row, and the status alone
// decides the reason. Statuses not named here, such as 400 or 408, count as malformed.
void countUnroutedRefusal(int status) {
  countRequest(-1, status);
  countRejection(status == 413   ? Rejection::kTooLarge
                 : status == 431 ? Rejection::kHeaderTooLarge
                 : status == 500 ? Rejection::kInternal
                 : status == 503 ? Rejection::kBusy
                                 : Rejection::kMalformedHttp);
}

void countPayloadStored(bool duplicate) { bump(duplicate ? figures().duplicates : figures().stored); }
void countLinesDropped(size_t lines) {
  if (lines > 0) figures().lines_dropped.fetch_add(lines, std::memory_order_relaxed);
}

void countDatabaseError() { bump(figures().db_errors); }

void countSignInRefused(SignInRefusal reason) { bump(figures().signin_refused[static_cast<size_t>(reason)]); }
void countSignInFailed() { bump(figures().signin_failed); }

// Finds the first bucket whose bound is not below the value. 0.003 s passes 0.001 and 0.0025 and
// lands under 0.005; exactly 0.005 lands there too, since bounds are inclusive. Anything above 5
// goes to the last bucket.
void observeIngestSeconds(double seconds) {
  Figures& f = figures();
  size_t b = 0;
  while (b < kIngestBuckets.size() && seconds > kIngestBuckets[b]) ++b;
  bump(f.ingest_buckets[b]);
  // The sum is kept in whole nanoseconds so that an integer add suffices. Negative values count as
  // 0, because converting them to an unsigned type is undefined.
  bump(f.ingest_sum_ns, static_cast<uint64_t>(seconds > 0 ? seconds * 1e9 : 0));
}

// Recording in the destructor covers every way out of the timer's scope, early returns and
// exceptions included.
IngestTimer::~IngestTimer() {
  observeIngestSeconds(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
}

// routeName is called only for indexes below both `routes` and kMaxRoutes, and its names go into
// the labels unescaped, so they must not hold quotes, backslashes or line breaks.
std::string renderServiceMetrics(int routes, RouteName (*routeName)(int)) {
  const Figures& f = figures();
  std::string out;
  family(out, "pg_vardell_central_http_requests_total", "counter",
         "Requests answered, by route and HTTP status code.");
  for (int r = 0; r <= kMaxRoutes; ++r) {
    bool other = r == kMaxRoutes;
    // Rows past the known routes are skipped, but the last, shared row is visited whatever
    // `routes` is.
    if (!other && r >= routes) continue;
    RouteName name = other ? RouteName{"", "other"} : routeName(r);
    for (size_t s = 0; s <= kStatuses.size(); ++s) {
      uint64_t n = read(f.requests[r][s]);
      // Combinations that never occurred are left out, which keeps the table short. The reason
      // counters below are written even at zero.
      if (n == 0) continue;
      out += fmt::format("pg_vardell_central_http_requests_total{{method=\"{}\",route=\"{}\",code=\"{}\"}} {}\n",
                         name.method, name.path, s == kOtherStatus ? "other" : std::to_string(kStatuses[s]), n);
    }
  }
  family(out, "pg_vardell_central_rejections_total", "counter", "Requests refused, by reason.");
  for (size_t i = 0; i < kRejectionNames.size(); ++i) {
    out += fmt::format("pg_vardell_central_rejections_total{{reason=\"{}\"}} {}\n", kRejectionNames[i],
                       read(f.rejections[i]));
  }
  family(out, "pg_vardell_central_payloads_stored_total", "counter", "Payloads stored for the first time.");
  out += fmt::format("pg_vardell_central_payloads_stored_total {}\n", read(f.stored));
  family(out, "pg_vardell_central_payloads_duplicate_total", "counter",
         "Uploads of a payload already stored, answered with its first acknowledgement.");
  out += fmt::format("pg_vardell_central_payloads_duplicate_total {}\n", read(f.duplicates));
  family(out, "pg_vardell_central_value_lines_dropped_total", "counter",
         "Value lines of accepted payloads left out of the newest values: past 64 per metric or 5000 per server.");
  out += fmt::format("pg_vardell_central_value_lines_dropped_total {}\n", read(f.lines_dropped));
  family(out, "pg_vardell_central_database_errors_total", "counter",
         "Database statements or connections that failed.");
  out += fmt::format("pg_vardell_central_database_errors_total {}\n", read(f.db_errors));
  family(out, "pg_vardell_central_signin_failures_total", "counter",
         "Sign-ins with a wrong address or password.");
  out += fmt::format("pg_vardell_central_signin_failures_total {}\n", read(f.signin_failed));
  family(out, "pg_vardell_central_signin_refused_total", "counter",
         "Sign-ins refused before their password was checked, by reason.");
  for (size_t i = 0; i < kSignInRefusalNames.size(); ++i) {
    out += fmt::format("pg_vardell_central_signin_refused_total{{reason=\"{}\"}} {}\n", kSignInRefusalNames[i],
                       read(f.signin_refused[i]));
  }
  family(out, "pg_vardell_central_ingest_duration_seconds", "histogram",
         "Time from a routed ingest request to its reply.");
  // Prometheus buckets are cumulative: own counts of 2, 3 and 1 are written as 2, 5 and 6. The
  // +Inf line therefore holds the total.
  uint64_t cumulative = 0;
  for (size_t b = 0; b <= kIngestBuckets.size(); ++b) {
    cumulative += read(f.ingest_buckets[b]);
    std::string le = b < kIngestBuckets.size() ? fmt::format("{}", kIngestBuckets[b]) : "+Inf";
    out += fmt::format("pg_vardell_central_ingest_duration_seconds_bucket{{le=\"{}\"}} {}\n", le, cumulative);
  }
  out += fmt::format("pg_vardell_central_ingest_duration_seconds_sum {}\n", read(f.ingest_sum_ns) / 1e9);
  // Taken from the running total rather than a counter of its own, so it equals the +Inf bucket
  // even while new durations arrive.
  out += fmt::format("pg_vardell_central_ingest_duration_seconds_count {}\n", cumulative);
  return out;
}
