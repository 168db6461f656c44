#include "central/routes.h"

#include <string_view>

#include "central/pages.h"
#include "protocol/messages.h"
#include "protocol/wire.h"

namespace {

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
};

HttpResponse faultResponse(const Fault& f) {
  HttpResponse r;
  r.status = httpStatusOf(f.kind);
  r.body = errorJson(f.message, f.cmd);
  return r;
}

}  // namespace

HttpResponse dispatch(const ServiceContext& ctx, const HttpRequest& req) {
  bool path_known = false;
  for (const Route& route : kRoutes) {
    if (route.path != req.path) continue;
    path_known = true;
    if (route.method != req.method) continue;
    Step<HttpResponse> reply = route.handler(ctx, req);
    return reply ? *reply : faultResponse(reply.error());
  }
  if (!path_known && isPagePath(req.path)) return handlePage(ctx, req);
  return path_known ? errorResponse(405, "method not allowed") : errorResponse(404, "no such route");
}
