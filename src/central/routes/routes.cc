#include "central/routes/routes.h"

#include <chrono>
#include <string_view>

#include "central/api/api.h"
#include "central/exchanges/handlers.h"
#include "central/exposition/scrape.h"
#include "central/http/service_metrics.h"
#include "central/pages/pages.h"
#include "protocol/messages.h"
#include "protocol/wire.h"

namespace {

// An agents' exchange, given the agents' store alone.
template <Step<HttpResponse> (*handler)(const ServiceContext&, AgentStore&, const HttpRequest&)>
Step<HttpResponse> exchange(const ServiceContext& ctx, const ServiceStores& stores, const HttpRequest& req) {
  return handler(ctx, stores.agents, req);
}

Step<void> precheckIngestRoute(const ServiceContext& ctx, const ServiceStores& stores, const HttpRequest& head) {
  return precheckIngest(ctx, stores.agents, head);
}

// GET /metrics, the service's own figures labelled with this table's routes.
Step<HttpResponse> handleMetricsRoute(const ServiceContext& ctx, const ServiceStores& stores, const HttpRequest& req) {
  return handleMetrics(ctx, stores.exposition, req, serviceExposition);
}

// The release files, read from disk alone.
Step<HttpResponse> handleDownloadRoute(const ServiceContext& ctx, const ServiceStores&, const HttpRequest& req) {
  return handleDownload(ctx, req);
}

// Every handler of the table is given the stores, and takes the one it reads.
struct Route {
  std::string_view method;
  std::string_view path;
  Step<HttpResponse> (*handler)(const ServiceContext&, const ServiceStores&, const HttpRequest&);
  RunOn run_on = RunOn::kAgents;
  Step<void> (*precheck)(const ServiceContext&, const ServiceStores&, const HttpRequest&) = nullptr;
};

// The path `-internal` agents use by default for both their health check and
// their upload (on the plain-HTTP listener of a private network).
constexpr std::string_view kInternalPath = "/api/metrics";

// Paths compared whole; the published release files are the only GETs
// besides health.
const Route kRoutes[] = {
    {"GET", kHealthPath, exchange<handleHealth>},
    {"POST", kIngestPath, exchange<handleIngest>, RunOn::kAgents, precheckIngestRoute},
    {"GET", kInternalPath, exchange<handleHealth>},
    {"POST", kInternalPath, exchange<handleIngest>, RunOn::kAgents, precheckIngestRoute},
    {"POST", kRegisterPath, exchange<handleRegister>},
    {"POST", kAssociatePath, exchange<handleAssociate>},
    {"POST", kProfilePath, exchange<handleProfile>},
    // Files on disk: never wait behind the database.
    {"GET", "/pg_vardell", handleDownloadRoute, RunOn::kIoThread},
    {"GET", "/pg_vardell.version", handleDownloadRoute, RunOn::kIoThread},
    {"GET", "/pg_vardell.sha256", handleDownloadRoute, RunOn::kIoThread},
    {"GET", "/metrics", handleMetricsRoute, RunOn::kReaders},
};

constexpr int kRouteCount = static_cast<int>(std::size(kRoutes));

RouteName routeName(int i) { return {kRoutes[i].method, kRoutes[i].path}; }

HttpResponse faultResponse(const Fault& f) {
  HttpResponse r;
  r.status = httpStatusOf(f.kind);
  r.body = errorJson(f.message, f.cmd);
  if (f.retry_after_s > 0) r.headers.emplace_back("Retry-After", std::to_string(f.retry_after_s));
  return r;
}

// Tells a browser that has once reached the service over TLS to use TLS
// only, for a year (no includeSubDomains: other hosts of the domain are not
// the service's to decide for).
constexpr const char* kStrictTransport = "max-age=31536000";

const Route* findRoute(const HttpRequest& req, bool* path_known) {
  for (const Route& route : kRoutes) {
    if (route.path != req.path) continue;
    *path_known = true;
    if (route.method == req.method) return &route;
  }
  return nullptr;
}

HttpResponse routeRequest(const ServiceContext& ctx, const ServiceStores& stores, const HttpRequest& req) {
  bool path_known = false;
  for (int i = 0; i < kRouteCount; ++i) {
    const Route& route = kRoutes[i];
    if (route.path != req.path) continue;
    path_known = true;
    if (route.method != req.method) continue;
    Step<HttpResponse> reply = route.handler(ctx, stores, req);
    if (!reply) countRejection(rejectionOf(reply.error().kind));
    HttpResponse r = reply ? *reply : faultResponse(reply.error());
    countRequest(i, r.status);
    return r;
  }
  if (!path_known && isApiPath(req.path)) {
    HttpResponse r = handleApi(stores.tenants, req);
    countRequest(-1, r.status);
    return r;
  }
  if (!path_known && isPagePath(req.path)) {
    HttpResponse r = handlePage(ctx, stores.tenants, req);
    countRequest(-1, r.status);
    return r;
  }
  countRejection(path_known ? Rejection::kMethodNotAllowed : Rejection::kNoRoute);
  countRequest(-1, path_known ? 405 : 404);
  return path_known ? errorResponse(405, "method not allowed") : errorResponse(404, "no such route");
}

}  // namespace

RequestPlan planRequest(const HttpRequest& head) {
  RequestPlan plan;
  bool path_known = false;
  if (const Route* route = findRoute(head, &path_known)) {
    plan.run_on = route->run_on;
    // An agent's upload right after its health check: its token was found
    // live moments ago, and is judged again as the payload is stored.
    plan.precheck = route->precheck != nullptr &&
                    !(route->precheck == precheckIngestRoute && recentlyAccepted(head, std::chrono::steady_clock::now()));
  } else if (!path_known && (isApiPath(head.path) || isPagePath(head.path))) {
    plan.run_on = RunOn::kReaders;
  } else {
    plan.run_on = RunOn::kIoThread;  // 404 or 405: nothing to look up
  }
  return plan;
}

std::optional<HttpResponse> precheckRequest(const ServiceContext& ctx, const ServiceStores& stores,
                                            const HttpRequest& head) {
  bool path_known = false;
  const Route* route = findRoute(head, &path_known);
  if (route == nullptr || route->precheck == nullptr) return std::nullopt;
  Step<void> verdict = route->precheck(ctx, stores, head);
  if (verdict) return std::nullopt;
  countRejection(rejectionOf(verdict.error().kind));
  HttpResponse r = faultResponse(verdict.error());
  countRequest(static_cast<int>(route - kRoutes), r.status);
  return r;
}

std::optional<HttpResponse> precheckRequest(const ServiceContext& ctx, AgentStore& agents, const HttpRequest& head) {
  PostgresStores postgres(ctx);
  return precheckRequest(ctx, postgres.withAgents(agents), head);
}

std::optional<HttpResponse> precheckRequest(const ServiceContext& ctx, const HttpRequest& head) {
  PostgresStores postgres(ctx);
  return precheckRequest(ctx, postgres.all(), head);
}

HttpResponse dispatch(const ServiceContext& ctx, const ServiceStores& stores, const HttpRequest& req) {
  HttpResponse r = routeRequest(ctx, stores, req);
  if (req.secure) r.headers.emplace_back("Strict-Transport-Security", kStrictTransport);
  return r;
}

HttpResponse dispatch(const ServiceContext& ctx, AgentStore& agents, const HttpRequest& req) {
  PostgresStores postgres(ctx);
  return dispatch(ctx, postgres.withAgents(agents), req);
}

HttpResponse dispatch(const ServiceContext& ctx, const HttpRequest& req) {
  PostgresStores postgres(ctx);
  return dispatch(ctx, postgres.all(), req);
}

std::string serviceExposition() { return renderServiceMetrics(kRouteCount, routeName); }
