#include "central/routes.h"

#include <string_view>

#include "protocol/messages.h"
#include "protocol/wire.h"

namespace {

struct Route {
  std::string_view method;
  std::string_view path;
  Step<HttpResponse> (*handler)(const ServiceContext&, const HttpRequest&);
};

// Paths compared whole; the published release files are the only GETs
// besides health.
const Route kRoutes[] = {
    {"GET", kHealthPath, handleHealth},
    {"POST", kIngestPath, handleIngest},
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
  for (const Route& route : kRoutes) {
    if (route.path != req.path) continue;
    if (route.method != req.method) return errorResponse(405, "method not allowed");
    Step<HttpResponse> reply = route.handler(ctx, req);
    return reply ? *reply : faultResponse(reply.error());
  }
  return errorResponse(404, "no such route");
}
