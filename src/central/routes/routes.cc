#include "central/routes/routes.h"

#include <string_view>

#include "central/api/api.h"
#include "central/exchanges/handlers.h"
#include "central/exposition/scrape.h"
#include "central/http/service_metrics.h"
#include "central/pages/pages.h"
#include "protocol/messages.h"
#include "protocol/wire.h"

namespace {

// GET /metrics, the service's own figures labelled with this table's routes.
Step<HttpResponse> handleMetricsRoute(const ServiceContext& ctx, const HttpRequest& req) {
  return handleMetrics(ctx, req, serviceExposition);
}

struct Route {
  std::string_view method;
  std::string_view path;
  Step<HttpResponse> (*handler)(const ServiceContext&, const HttpRequest&);
};

// The path `-internal` agents use by default for both their health check and
// their upload (on the plain-HTTP listener of a private network).
constexpr std::string_view kInternalPath = "/api/metrics";

// Paths compared whole; the published release files are the only GETs
// besides health.
const Route kRoutes[] = {
    {"GET", kHealthPath, handleHealth},
    {"POST", kIngestPath, handleIngest},
    {"GET", kInternalPath, handleHealth},
    {"POST", kInternalPath, handleIngest},
    {"POST", kRegisterPath, handleRegister},
    {"POST", kAssociatePath, handleAssociate},
    {"POST", kProfilePath, handleProfile},
    {"GET", "/pg_vardell", handleDownload},
    {"GET", "/pg_vardell.version", handleDownload},
    {"GET", "/pg_vardell.sha256", handleDownload},
    {"GET", "/metrics", handleMetricsRoute},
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

}  // namespace

HttpResponse dispatch(const ServiceContext& ctx, const HttpRequest& req) {
  bool path_known = false;
  for (int i = 0; i < kRouteCount; ++i) {
    const Route& route = kRoutes[i];
    if (route.path != req.path) continue;
    path_known = true;
    if (route.method != req.method) continue;
    Step<HttpResponse> reply = route.handler(ctx, req);
    if (!reply) countRejection(rejectionOf(reply.error().kind));
    HttpResponse r = reply ? *reply : faultResponse(reply.error());
    countRequest(i, r.status);
    return r;
  }
  if (!path_known && isApiPath(req.path)) {
    HttpResponse r = handleApi(ctx, req);
    countRequest(-1, r.status);
    return r;
  }
  if (!path_known && isPagePath(req.path)) {
    HttpResponse r = handlePage(ctx, req);
    countRequest(-1, r.status);
    return r;
  }
  countRejection(path_known ? Rejection::kMethodNotAllowed : Rejection::kNoRoute);
  countRequest(-1, path_known ? 405 : 404);
  return path_known ? errorResponse(405, "method not allowed") : errorResponse(404, "no such route");
}

std::string serviceExposition() { return renderServiceMetrics(kRouteCount, routeName); }
