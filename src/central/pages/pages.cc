#include "central/pages/pages.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "central/history/fleet_figures.h"
#include "central/history/latest.h"
#include "central/history/samples.h"
#include "central/http/html.h"
#include "central/http/service_metrics.h"
#include "central/http/rate_limit.h"
#include "central/pages/server_page.h"
#include "central/pages/sign_in.h"
#include "central/http/fault.h"
#include "central/store/connection.h"
#include "central/store/db.h"
#include "central/store/secrets.h"
#include "central/store/store.h"
#include "protocol/failure_hints.h"
#include "protocol/metric_catalogue.h"
#include "protocol/payload_format.h"
#include "protocol/wire.h"

namespace {

// The sign-in form's token before there is a session: the same random value
// in a cookie and in the form (a page of another site can set neither).
constexpr std::string_view kSignInCookie = "__Host-vardell-signin";
constexpr const char* kSignInPath = "/tvx/signin";
constexpr const char* kSignOutPath = "/tvx/signout";
constexpr const char* kFleetPath = "/tvx/fleet";
constexpr const char* kStylePath = "/tvx/pages.css";
constexpr const char* kIconPath = "/tvx/icon.svg";

constexpr char kStyle[] =
    "body{font-family:sans-serif;margin:1.5em;color:#222}"
    "table{border-collapse:collapse;margin:.5em 0 1.5em}"
    "th,td{border:1px solid #ccc;padding:.25em .6em;text-align:left;font-size:.9em;vertical-align:top}"
    "th{background:#eef}.stale,.bad{color:#b00;font-weight:bold}.ok{color:#070}"
    "header{display:flex;gap:1em;align-items:center;border-bottom:1px solid #ccc;margin-bottom:1em}"
    ".plots{display:flex;flex-wrap:wrap;gap:1em}figure{margin:0}figcaption{font-size:.85em}"
    "svg{border:1px solid #ddd;background:#fcfcff}.msg{color:#b00}"
    ".scroll{overflow-x:auto;max-width:100%}section.metric h4{margin:.8em 0 .2em}"
    "section.metric small{font-weight:normal;color:#555}td.num{text-align:right;font-variant-numeric:tabular-nums}"
    "td.text{max-width:40em;overflow-wrap:anywhere}"
    // Charts, time ranges and the drill-down pages: the charts shrink with
    // the window, so the page never scrolls sideways.
    ".plots figure.plot{flex:1 1 440px;max-width:720px;min-width:0}"
    "svg.chart{width:100%;height:auto;border:1px solid #ddd;background:#fcfcff}"
    "svg.chart .frame{fill:none;stroke:#ccc}svg.chart .grid{stroke:#eee}svg.chart .tick{stroke:#999}"
    "svg.chart text{font-size:11px;fill:#444}"
    "svg.chart .mean{fill:none;stroke:#336;stroke-width:1.5}"
    "svg.chart .band{fill:#336;fill-opacity:.2;stroke:none}svg.chart .point{fill:#336}"
    "svg.chart .bucket{fill:#000;fill-opacity:0}svg.chart .bucket:hover{fill-opacity:.08}"
    "svg.chart .event line{stroke:#c60;stroke-dasharray:3 2}svg.chart .event path{fill:#c60}"
    "nav.range,nav.drill,form.range{display:flex;flex-wrap:wrap;gap:.4em 1em;margin:.4em 0}"
    "nav.range span{display:flex;flex-wrap:wrap;gap:.4em}nav.range a[aria-current]{font-weight:bold}"
    "details.lines summary{cursor:pointer}"
    "li.blocker{margin:.3em 0}"
    ".scroll table.metric th,.scroll table.metric td.num{white-space:nowrap}"
    // A chart drawn narrower than its 720 units keeps its labels readable.
    "@media (max-width:800px){svg.chart text{font-size:15px}}"
    "@media (max-width:480px){svg.chart text{font-size:21px}}"
    "@media (prefers-color-scheme:dark){svg.chart{background:#1b1d24;border-color:#444}"
    "svg.chart text{fill:#ccc}svg.chart .frame{stroke:#555}svg.chart .grid{stroke:#333}"
    "svg.chart .mean{stroke:#9bd}svg.chart .band,svg.chart .point{fill:#9bd}"
    "svg.chart .bucket{fill:#fff}}";

constexpr char kIcon[] =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 16 16\">"
    "<rect width=\"16\" height=\"16\" rx=\"3\" fill=\"#336\"/>"
    "<polyline points=\"2,12 6,7 9,10 14,3\" fill=\"none\" stroke=\"#fff\" stroke-width=\"2\"/></svg>";

constexpr char kPageTemplate[] =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<title>{{title}} - pg_vardell central</title>"
    "<link rel=\"stylesheet\" href=\"/tvx/pages.css\"><link rel=\"icon\" href=\"/tvx/icon.svg\">"
    "</head><body>{{header}}<main>{{body}}</main></body></html>\n";

constexpr char kHeaderTemplate[] =
    "<header><strong>pg_vardell central</strong><a href=\"/tvx/fleet\">Fleet</a>"
    "<span id=\"tenant\">{{email}}</span>"
    "<form method=\"post\" action=\"/tvx/signout\"><input type=\"hidden\" name=\"csrf\" value=\"{{csrf}}\">"
    "<button type=\"submit\" id=\"signout\">Sign out</button></form></header>";

constexpr char kSignInTemplate[] =
    "<h1>Sign in</h1>{{message}}"
    "<form method=\"post\" action=\"/tvx/signin\" id=\"signin\">"
    "<input type=\"hidden\" name=\"csrf\" value=\"{{csrf}}\">"
    "<p><label>E-mail <input type=\"email\" name=\"email\" id=\"email\" required></label></p>"
    "<p><label>Password <input type=\"password\" name=\"password\" id=\"password\" required></label></p>"
    "<p><button type=\"submit\" id=\"signin-button\">Sign in</button></p></form>";

constexpr char kFleetRowTemplate[] =
    "<tr class=\"server\"><td><a href=\"/tvx/server/{{sid}}\">{{host}}</a></td><td>{{region}}</td>"
    "<td class=\"{{age_class}}\">{{age}}</td><td>{{failed}}</td><td>{{cpu}}</td><td>{{memory}}</td>"
    "<td>{{connections}}</td><td>{{lag}}</td><td>{{disk}}</td></tr>";

constexpr char kFleetTemplate[] =
    "<h1>Fleet</h1><table id=\"fleet\"><thead><tr><th>Host</th><th>Region</th><th>Last payload</th>"
    "<th>Failed metrics</th><th>CPU</th><th>Memory</th><th>Connections</th><th>Replication lag</th>"
    "<th>Fullest file system</th></tr></thead><tbody>{{rows}}</tbody></table>{{empty}}";

// Wrong claim codes allowed per tenant and per client address in any
// window, so that the 40 bits of a code cannot be guessed from the pages.
constexpr size_t kWrongClaimCodes = 10;
constexpr auto kWrongClaimWindow = std::chrono::minutes(15);

// ---- requests and replies ----

std::map<std::string, std::string> formFields(const std::string& body) {
  std::map<std::string, std::string> out;
  for (auto& [name, value] : decodeForm(body)) out.emplace(std::move(name), std::move(value));
  return out;
}

std::string cookie(const HttpRequest& req, std::string_view name) { return cookieValue(req, name); }

void secureHeaders(HttpResponse& r) {
  r.headers.emplace_back("Content-Security-Policy",
                         "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
                         "frame-ancestors 'none'; base-uri 'none'");
  // For browsers that predate frame-ancestors: no page inside another site's frame.
  r.headers.emplace_back("X-Frame-Options", "DENY");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  r.headers.emplace_back("Cache-Control", "no-store");
}

HttpResponse redirect(const std::string& to) {
  HttpResponse r;
  r.status = 303;
  r.content_type = "text/plain; charset=utf-8";
  r.headers.emplace_back("Location", to);
  secureHeaders(r);
  return r;
}

std::string cookieLine(std::string_view name, const std::string& value, int max_age_s) {
  return fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; Secure; SameSite=Strict", name, value, max_age_s);
}

HttpResponse page(int status, const std::string& title, const Html& header, const Html& body) {
  HttpResponse r;
  r.status = status;
  r.content_type = "text/html; charset=utf-8";
  r.body = Html::fill(kPageTemplate, {{"title", Html::text(title)}, {"header", header}, {"body", body}}).str();
  secureHeaders(r);
  return r;
}

HttpResponse message(int status, const std::string& text, const Html& header = {}) {
  return page(status, text, header, Html::fill("<h1>{{t}}</h1>", {{"t", Html::text(text)}}));
}

// A failed statement, counted like any other, answered with a page.
HttpResponse databasePage(const Error& e) {
  (void)databaseFault(e);
  return message(503, "The database is unavailable");
}

HttpResponse signInPage(const std::string& note, int status = 200) {
  std::string token = randomText(43, kTokenAlphabet);
  Html msg = note.empty() ? Html() : Html::fill("<p class=\"msg\" id=\"message\">{{m}}</p>", {{"m", Html::text(note)}});
  HttpResponse r = page(status, "Sign in", {}, Html::fill(kSignInTemplate, {{"message", msg}, {"csrf", Html::text(token)}}));
  r.headers.emplace_back("Set-Cookie", cookieLine(kSignInCookie, token, 3600));
  return r;
}

// How long a request thread waits for its password's digest.
constexpr auto kDigestDeadline = std::chrono::seconds(5);
// What a client is told to wait when the digest pool is full.
constexpr int kBusyRetryAfterS = 5;

// A sign-in refused before its password was checked: 429, the sign-in form
// again with why, and when to come back.
HttpResponse refusedSignIn(SignInRefusal reason, int retry_after_s) {
  countSignInRefused(reason);
  std::string note;
  if (reason == SignInRefusal::kBusy) {
    note = "Too many sign-ins at once: try again in a few seconds.";
  } else if (reason == SignInRefusal::kTooManyFailures) {
    note = fmt::format("Too many failed sign-ins: try again in {} minutes.", retry_after_s / 60);
  } else {
    note = fmt::format("Too many failed sign-ins: try again in {} second{}.", retry_after_s,
                       retry_after_s == 1 ? "" : "s");
  }
  HttpResponse r = signInPage(note, 429);
  r.headers.emplace_back("Retry-After", std::to_string(retry_after_s));
  return r;
}

// ---- fleet page ----

std::string fixed(std::optional<double> v, const char* unit, int decimals = 1) {
  if (!v) return "-";
  return fmt::format("{:.{}f}{}", *v, decimals, unit);
}

std::string ageText(double seconds) {
  long s = std::lround(seconds);
  if (s < 120) return fmt::format("{} s", s);
  if (s < 7200) return fmt::format("{} min", s / 60);
  if (s < 172800) return fmt::format("{} h", s / 3600);
  return fmt::format("{} d", s / 86400);
}

struct FleetRow {
  std::string sid, host, region;
  std::optional<double> age_s;
  bool stale = true;
  int failed = 0;
  KeyFigures k;
};

double worstness(const FleetRow& r) {
  double score = r.stale ? 1000 : 0;
  score += r.failed * 10;
  score += std::max({r.k.cpu_pct.value_or(0), r.k.memory_pct.value_or(0), r.k.disk_pct.value_or(0)});
  return score;
}

Step<HttpResponse> fleetPage(Db& db, const PageSession& s, const Html& header) {
  auto rows = fleetRows(db, s.email);
  if (!rows) return std::unexpected(databaseFault(rows.error()));
  std::vector<FleetRow> fleet;
  for (const FleetLatest& f : *rows) {
    FleetRow r;
    r.sid = f.server_id;
    r.host = f.hostname;
    r.region = f.region;
    if (f.age_s) {
      r.age_s = f.age_s;
      r.failed = f.failed_metrics;
      r.k.cpu_pct = f.cpu_pct;
      r.k.memory_pct = f.memory_pct;
      r.k.connections = f.connections;
      r.k.max_connections = f.max_connections;
      r.k.replication_lag_s = f.lag_s;
      r.k.disk_pct = f.disk_pct;
      r.k.disk_mount = f.disk_mount;
      // Stale when the most frequent run of the last day is overdue twice over.
      LatestView v = parseLatest(f.runs, "{}");
      r.stale = true;
      for (const LatestRun& run : v.runs) {
        int period = frequencyMinutes(run.frequency);
        if (period <= 0 || f.now_unix - run.received_unix > 86400) continue;
        r.stale = f.now_unix - run.received_unix > 2.0 * period * 60;
        r.age_s = f.now_unix - run.received_unix;
        break;
      }
    }
    fleet.push_back(std::move(r));
  }
  std::stable_sort(fleet.begin(), fleet.end(), [](const FleetRow& a, const FleetRow& b) {
    double wa = worstness(a), wb = worstness(b);
    return wa != wb ? wa > wb : a.host < b.host;
  });
  Html body_rows;
  for (const FleetRow& r : fleet) {
    std::string age = r.age_s ? ageText(*r.age_s) + (r.stale ? " (stale)" : "") : "no payload";
    std::string conn = r.k.connections ? fmt::format("{:.0f} / {}", *r.k.connections, fixed(r.k.max_connections, "", 0)) : "-";
    std::string disk = r.k.disk_pct ? fmt::format("{:.0f}% {}", *r.k.disk_pct, r.k.disk_mount) : "-";
    body_rows += Html::fill(kFleetRowTemplate,
                            {{"sid", Html::text(r.sid)},
                             {"host", Html::text(r.host)},
                             {"region", Html::text(r.region)},
                             {"age_class", Html::text(r.stale ? "stale" : "ok")},
                             {"age", Html::text(age)},
                             {"failed", Html::text(std::to_string(r.failed))},
                             {"cpu", Html::text(fixed(r.k.cpu_pct, "%"))},
                             {"memory", Html::text(fixed(r.k.memory_pct, "%"))},
                             {"connections", Html::text(conn)},
                             {"lag", Html::text(fixed(r.k.replication_lag_s, " s"))},
                             {"disk", Html::text(disk)}});
  }
  Html empty = fleet.empty() ? Html::markup("<p>No servers yet: an agent run with -email of this tenant claims its host.</p>")
                             : Html();
  return page(200, "Fleet", header, Html::fill(kFleetTemplate, {{"rows", body_rows}, {"empty", empty}}));
}

// ---- server page ----

// The server page framed, or a drill-down page of it.
Step<HttpResponse> framed(Step<PageBody> body, const Html& header) {
  if (!body) return std::unexpected(body.error());
  return page(body->status, body->title, header, body->body);
}

Step<HttpResponse> serverPage(Db& db, const PageSession& s, const Html& header, const std::string& sid,
                              const std::string& code, int orphan_days, const ClaimNote& note = {},
                              const PageQuery& query = {}) {
  return framed(serverPageBody(db, s, sid, code, orphan_days, note, query), header);
}

Step<HttpResponse> download(Db& db, const PageSession& s, const std::string& sid, const std::string& what) {
  auto owned = tenantServerHost(db, sid, s.email);
  if (!owned) return std::unexpected(databaseFault(owned.error()));
  if (!*owned) return message(404, "No such server");
  auto r = what == "payload" ? newestPayload(db, sid) : newestProfile(db, sid);
  if (!r) return std::unexpected(databaseFault(r.error()));
  if (!*r) return message(404, what == "payload" ? "No payload yet" : "No profile yet");
  HttpResponse out;
  out.server_id = sid;
  if (what == "payload") {
    out.content_type = "text/plain; charset=utf-8";
    out.body = std::move(**r);
    out.headers.emplace_back("Content-Disposition", fmt::format("attachment; filename=\"{}-payload.txt\"", sid));
  } else {
    out.content_type = "application/json";
    out.body = std::move(**r);
    out.headers.emplace_back("Content-Disposition", fmt::format("attachment; filename=\"{}-profile.json\"", sid));
  }
  secureHeaders(out);
  return out;
}

// A server identifier as the service makes them: letters and digits only.
bool plausibleServerId(std::string_view id) {
  return !id.empty() && id.size() <= 64 &&
         std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// The claim code of a server page's address ("" when it has none), as issued.
std::string queryCode(const HttpRequest& req) {
  for (const auto& [name, value] : decodeForm(req.query)) {
    if (name == kClaimCodeParam) return normalClaimCode(value);
  }
  return "";
}

RateLimiter& wrongClaimCodes() {
  static RateLimiter limiter(kWrongClaimCodes, kWrongClaimWindow, 16384);
  return limiter;
}

Step<HttpResponse> claim(Db& db, const PageSession& s, const Html& header, const std::string& sid,
                         const HttpRequest& req, int orphan_days) {
  std::string code = normalClaimCode(formFields(req.body)["code"]);
  if (code.empty()) return serverPage(db, s, header, sid, "", orphan_days, {400, "Enter the claim code."});
  // Counted per tenant and per address: a tenant cannot guess on from
  // another address, nor an address by signing in as another tenant. Past
  // the limit even the right code waits, or guessing would just go slower.
  RateLimiter& wrong = wrongClaimCodes();
  auto now = RateLimiter::Clock::now();
  std::string by_tenant = "tenant " + s.email, by_peer = "peer " + req.peer;
  double limit = static_cast<double>(wrong.limit());
  if (wrong.count(by_tenant, now) >= limit || wrong.count(by_peer, now) >= limit) {
    return serverPage(db, s, header, sid, "", orphan_days, {429, "Too many wrong claim codes: try again in 15 minutes."});
  }
  auto claimed = claimServer(db, sid, s.email, code);
  if (!claimed) return std::unexpected(databaseFault(claimed.error()));
  if (*claimed == ClaimOutcome::kWrongCode) {
    wrong.record(by_tenant, now);
    wrong.record(by_peer, now);
    return serverPage(db, s, header, sid, "", orphan_days, {403, "Wrong claim code."});
  }
  // Otherwise the server's page tells the outcome: the tenant's server, or
  // no such server when another tenant holds it.
  return redirect(std::string(kServerPagePath) + sid);
}

Step<HttpResponse> signedInPage(Db& db, const PageSession& s, const HttpRequest& req, int orphan_days) {
  Html header = Html::fill(kHeaderTemplate, {{"email", Html::text(s.email)}, {"csrf", Html::text(s.csrf)}});
  if (req.method == "POST") {
    auto form = formFields(req.body);
    if (!sameSecret(form["csrf"], s.csrf)) return message(403, "This form has expired: reload the page", header);
  }
  const std::string& path = req.path;
  if (path == kSignInPath && req.method == "GET") return redirect(kFleetPath);
  if (path == kSignOutPath && req.method == "POST") {
    if (auto ended = endSession(db, cookie(req, kSessionCookie)); !ended) {
      return std::unexpected(databaseFault(ended.error()));
    }
    HttpResponse r = redirect(kSignInPath);
    r.headers.emplace_back("Set-Cookie", cookieLine(kSessionCookie, "", 0));
    return r;
  }
  if ((path == "/" || path == "/tvx" || path == "/tvx/") && req.method == "GET") return redirect(kFleetPath);
  if (path == kFleetPath && req.method == "GET") return fleetPage(db, s, header);
  std::string_view prefix = kServerPagePath;
  if (path.starts_with(prefix)) {
    std::string rest = path.substr(prefix.size());
    std::string sid = rest.substr(0, rest.find('/'));
    std::string tail = rest.size() > sid.size() ? rest.substr(sid.size() + 1) : "";
    if (!plausibleServerId(sid)) return message(404, "No such server", header);
    if (tail.empty() && req.method == "GET") {
      return serverPage(db, s, header, sid, queryCode(req), orphan_days, {}, decodeForm(req.query));
    }
    if (isDrillDown(tail) && req.method == "GET") {
      return framed(drillDownBody(db, s, sid, tail, decodeForm(req.query)), header);
    }
    if ((tail == "payload" || tail == "profile") && req.method == "GET") return download(db, s, sid, tail);
    if (tail == "claim" && req.method == "POST") return claim(db, s, header, sid, req, orphan_days);
    if (tail == "remove" && req.method == "POST") {
      // A server someone planted in the fleet (an agent run with this
      // tenant's address) is thrown out here; so is one retired.
      auto removed = removeServer(db, sid, s.email);
      if (!removed) return std::unexpected(databaseFault(removed.error()));
      if (!*removed) return message(404, "No such server", header);
      return redirect(kFleetPath);
    }
  }
  return message(404, "No such page", header);
}

}  // namespace

bool isPagePath(const std::string& path) {
  return path == "/" || (path.starts_with("/tvx") && !path.starts_with("/tvx/v3x/"));
}

HttpResponse handlePage(const ServiceContext& ctx, const HttpRequest& req) {
  // Passwords and session cookies travel only inside TLS.
  if (!req.secure) return errorResponse(404, "no such route");
  if (req.path == kStylePath || req.path == kIconPath) {
    HttpResponse r;
    r.content_type = req.path == kStylePath ? "text/css; charset=utf-8" : "image/svg+xml";
    r.body = req.path == kStylePath ? kStyle : kIcon;
    secureHeaders(r);
    return r;
  }
  auto db = workerDb(ctx);
  if (!db) return message(503, "The database is unavailable");
  auto session = findSession(**db, cookie(req, kSessionCookie));
  if (!session) return databasePage(session.error());
  if (*session) {
    auto reply = signedInPage(**db, **session, req, ctx.settings.orphan_days);
    return reply ? *reply : message(httpStatusOf(reply.error().kind), reply.error().message);
  }
  if (req.path == kSignInPath && req.method == "GET") return signInPage("");
  if (req.path == kSignInPath && req.method == "POST") {
    auto form = formFields(req.body);
    std::string expected = cookie(req, kSignInCookie);
    if (expected.empty() || !sameSecret(form["csrf"], expected)) {
      return message(403, "This form has expired: reload the page");
    }
    // Failures are counted per account and per source; past a few, the
    // next attempt waits, and past the allowed number it is refused before
    // any digest is made.
    SignInGuard& guard = signInGuard();
    const std::string& email = form["email"];
    auto verdict = guard.check(email, req.peer, ctx.settings.signin_failures, std::chrono::steady_clock::now());
    if (verdict.kind == SignInGuard::Verdict::kTooMany) {
      return refusedSignIn(SignInRefusal::kTooManyFailures, verdict.retry_after_s);
    }
    if (verdict.kind == SignInGuard::Verdict::kTooSoon) {
      return refusedSignIn(SignInRefusal::kTooSoon, verdict.retry_after_s);
    }
    auto opened = signIn(**db, signInDigestPool(), email, form["password"],
                         std::chrono::steady_clock::now() + kDigestDeadline);
    if (!opened) return databasePage(opened.error());
    if (opened->kind == SignInOutcome::kBusy) return refusedSignIn(SignInRefusal::kBusy, kBusyRetryAfterS);
    if (opened->kind == SignInOutcome::kWrong) {
      guard.failed(email, req.peer, std::chrono::steady_clock::now());
      countSignInFailed();
      return signInPage("Wrong e-mail address or password.");
    }
    guard.succeeded(email);
    HttpResponse r = redirect(kFleetPath);
    r.headers.emplace_back("Set-Cookie", cookieLine(kSessionCookie, opened->cookie, kSessionHours * 3600));
    r.headers.emplace_back("Set-Cookie", cookieLine(kSignInCookie, "", 0));
    return r;
  }
  // Signed out, every page leads to the sign-in.
  return redirect(kSignInPath);
}
