/*
 * Answers the browser pages: checks that the request came over TLS, serves the stylesheet and
 * icon, finds the session, and then either routes a signed-in request or runs the sign-in.
 * handlePage is the way in; signedInPage picks the page function, and framed and page put its body
 * into the common frame with the security headers. Faults from the store travel up as Step errors
 * and become error pages in handlePage. A form post is checked against a token before it acts: the
 * session's own when signed in, a cookie's before that.
 */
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
#include "central/pages/alerts_page.h"
#include "central/pages/claim_page.h"
#include "central/pages/fleet_page.h"
#include "central/pages/page_body.h"
#include "central/pages/server_labels.h"
#include "central/pages/server_page.h"
#include "central/pages/sign_in.h"
#include "central/http/fault.h"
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
// The templates below spell some of these addresses out in their HTML, so a change here has to be
// made there too.
constexpr const char* kSignInPath = "/tvx/signin";
constexpr const char* kSignOutPath = "/tvx/signout";
constexpr const char* kFleetPath = "/tvx/fleet";
constexpr const char* kStylePath = "/tvx/pages.css";
constexpr const char* kIconPath = "/tvx/icon.svg";

// The pages' look: light or dark as the reader's system prefers, a visible
// focus ring, and at phone widths (390 px) nothing wider than the screen:
// the fleet's rows become cards, long words break.
constexpr char kStyle[] =
    ":root{color-scheme:light dark;--fg:#1d1d1f;--bg:#fff;--muted:#555;--line:#c4c4cc;--head:#eef;"
    "--link:#1a4fa0;--bad:#b00000;--ok:#06680a;--focus:#1a5fd0;--field:#fff}"
    "@media (prefers-color-scheme:dark){:root{--fg:#e8e8ea;--bg:#15161a;--muted:#b4b4bc;--line:#4a4c55;"
    "--head:#24273a;--link:#93b8ff;--bad:#ff8080;--ok:#74d47e;--focus:#93b8ff;--field:#1f2026}}"
    "*,*::before,*::after{box-sizing:border-box}"
    "body{font-family:system-ui,sans-serif;margin:0;padding:1em 1.5em;color:var(--fg);background:var(--bg);"
    "line-height:1.4}"
    "a{color:var(--link)}:focus-visible{outline:3px solid var(--focus);outline-offset:2px}"
    "table{border-collapse:collapse;margin:.5em 0 1.5em}"
    "th,td{border:1px solid var(--line);padding:.25em .6em;text-align:left;font-size:.9em;vertical-align:top;"
    "overflow-wrap:anywhere}"
    "th{background:var(--head)}.stale,.bad{color:var(--bad);font-weight:bold}.ok{color:var(--ok)}"
    "header{display:flex;flex-wrap:wrap;gap:.5em 1em;align-items:center;border-bottom:1px solid var(--line);"
    "margin-bottom:1em;padding-bottom:.5em}header form{margin:0}"
    "input,select,button{font:inherit;color:var(--fg);background:var(--field);border:1px solid var(--line);"
    "border-radius:4px;padding:.35em .5em;max-width:100%}button{cursor:pointer;background:var(--head)}"
    "label{font-weight:600}form.stacked label,.signin label,.filters label,form.labels label{display:block;"
    "margin-bottom:.2em}form.stacked input,.signin input,form.labels input{width:100%;max-width:30em}"
    ".signin{max-width:24em;margin:2em auto}"
    ".filters{display:flex;flex-wrap:wrap;gap:.5em 1em;align-items:flex-end}.filters p{margin:0}"
    ".hint,small{color:var(--muted)}"
    ".tag{display:inline-block;border:1px solid var(--line);border-radius:.8em;padding:0 .5em;font-size:.85em}"
    "#alerts tr.firing td:first-child{color:var(--bad);font-weight:bold}"
    // The alerts page's tables keep readable columns on a phone and scroll
    // in their box instead.
    "#alerts,#builtin,#rules,#silences,#history,#failures,#targets{min-width:40em}"
    ".alert-badge{display:inline-block;border:1px solid var(--bad);color:var(--bad);border-radius:.8em;padding:0 .5em;"
    "font-size:.85em;font-weight:bold}.alert-badge.info{border-color:var(--line);color:var(--fg)}"
    ".paging{display:flex;flex-wrap:wrap;gap:.5em 1em;margin-bottom:1em}.paging .off{color:var(--muted)}"
    "code,samp{overflow-wrap:anywhere}"
    ".plots{display:flex;flex-wrap:wrap;gap:1em}figure{margin:0;max-width:100%}figcaption{font-size:.85em}"
    "svg{border:1px solid var(--line);background:#fcfcff;max-width:100%;height:auto}.msg{color:var(--bad)}"
    ".scroll{overflow-x:auto;max-width:100%}section.metric h4{margin:.8em 0 .2em}"
    "section.metric small{font-weight:normal;color:var(--muted)}td.num{text-align:right;font-variant-numeric:tabular-nums}"
    "td.text{max-width:40em;overflow-wrap:anywhere}"
    "@media (max-width:640px){body{padding:.75em}"
    "table.fleet,table.fleet tbody,table.fleet tr,table.fleet td{display:block}"
    "table.fleet thead tr{display:flex;flex-wrap:wrap;gap:.3em .8em}"
    "table.fleet th{border:none;background:none;padding:0}"
    "table.fleet tr.server{border:1px solid var(--line);border-radius:4px;margin:.6em 0;padding:.3em .6em}"
    "table.fleet td{border:none;padding:.1em 0;display:flex;gap:.6em;justify-content:space-between;text-align:right}"
    "table.fleet td::before{content:attr(data-label);font-weight:600;text-align:left;color:var(--muted)}"
    "table.fleet td.alias:empty,table.fleet td.tags:empty{display:none}}"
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

// Filled by page(). The security headers allow styles from this origin and nothing inline, so the
// look has to come from the linked stylesheet, not from style attributes or elements in a body.
constexpr char kPageTemplate[] =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
    "<title>{{title}} - pg_vardell central</title>"
    "<link rel=\"stylesheet\" href=\"/tvx/pages.css\"><link rel=\"icon\" href=\"/tvx/icon.svg\">"
    "</head><body>{{header}}<main>{{body}}</main></body></html>\n";

// Signing out is a form rather than a link because it changes state: it is a POST and carries the
// session's token, which signedInPage demands of every POST.
constexpr char kHeaderTemplate[] =
    "<header><strong>pg_vardell central</strong><a href=\"/tvx/fleet\">Fleet</a><a href=\"/tvx/alerts\">Alerts</a>"
    "<a href=\"/tvx/claim\">Claim a server</a>"
    "<span id=\"tenant\">{{email}}</span>"
    "<form method=\"post\" action=\"/tvx/signout\"><input type=\"hidden\" name=\"csrf\" value=\"{{csrf}}\">"
    "<button type=\"submit\" id=\"signout\">Sign out</button></form></header>";

// `message` and `next` take whole elements or nothing, while `csrf` and `email` fill attribute
// values. The field names are the keys handlePage reads from the posted form.
constexpr char kSignInTemplate[] =
    "<div class=\"signin\"><h1>Sign in</h1>{{message}}"
    "<form method=\"post\" action=\"/tvx/signin\" id=\"signin\">"
    "<input type=\"hidden\" name=\"csrf\" value=\"{{csrf}}\">{{next}}"
    "<p><label for=\"email\">E-mail</label><input type=\"email\" name=\"email\" id=\"email\" value=\"{{email}}\" "
    "required maxlength=\"320\" autocomplete=\"username\"></p>"
    "<p><label for=\"password\">Password</label><input type=\"password\" name=\"password\" id=\"password\" "
    "required autocomplete=\"current-password\"></p>"
    "<p><button type=\"submit\" id=\"signin-button\">Sign in</button></p></form></div>";


// ---- requests and replies ----

std::map<std::string, std::string> formFields(const std::string& body) {
  // emplace leaves an existing key alone, so the first of a repeated field counts, unlike
  // queryValue, where the last one does.
  std::map<std::string, std::string> out;
  for (auto& [name, value] : decodeForm(body)) out.emplace(std::move(name), std::move(value));
  return out;
}

std::string cookie(const HttpRequest& req, std::string_view name) { return cookieValue(req, name); }

// Shared by pages, redirects, downloads and the static files. The policy starts from 'none', so
// scripts do not run at all, and styles, images and form targets are limited to this origin. A
// page that needs another kind of resource needs a new directive here.
void secureHeaders(HttpResponse& r) {
  r.headers.emplace_back("Content-Security-Policy",
                         "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
                         "frame-ancestors 'none'; base-uri 'none'");
  // For browsers that predate frame-ancestors: no page inside another site's frame.
  r.headers.emplace_back("X-Frame-Options", "DENY");
  // Keeps the browser to the declared content type, which matters for the payload download, whose
  // text comes from a server's report.
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  // Pages hold a tenant's data and form tokens, so no cache may keep them.
  r.headers.emplace_back("Cache-Control", "no-store");
}

// 303 makes the browser fetch the target with GET even after a POST, so reloading the page that
// follows does not send the form again. `to` goes into the header as given; callers pass fixed
// paths, or ones already checked or built by a page function.
HttpResponse redirect(const std::string& to) {
  HttpResponse r;
  r.status = 303;
  r.content_type = "text/plain; charset=utf-8";
  r.headers.emplace_back("Location", to);
  secureHeaders(r);
  return r;
}

// A lifetime of 0 with an empty value deletes the cookie. Browsers accept a name starting with
// "__Host-" only with Secure, Path=/ and no Domain, so those attributes must stay as they are.
// HttpOnly hides the value from scripts, and Strict keeps it off requests that other sites start.
std::string cookieLine(std::string_view name, const std::string& value, int max_age_s) {
  return fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; Secure; SameSite=Strict", name, value, max_age_s);
}

// The title is plain text and is turned into Html here; header and body are Html already and go in
// unchanged. Signed-out pages pass an empty header.
HttpResponse page(int status, const std::string& title, const Html& header, const Html& body) {
  HttpResponse r;
  r.status = status;
  r.content_type = "text/html; charset=utf-8";
  r.body = Html::fill(kPageTemplate, {{"title", Html::text(title)}, {"header", header}, {"body", body}}).str();
  secureHeaders(r);
  return r;
}

// One sentence serves as both the title and the heading. Without a header the page has no
// navigation, which suits replies made before a session is known.
HttpResponse message(int status, const std::string& text, const Html& header = {}) {
  return page(status, text, header, Html::fill("<h1>{{t}}</h1>", {{"t", Html::text(text)}}));
}

// A sign-in or session look-up that failed (the store counted it), answered
// with a page.
HttpResponse databasePage(const Fault&) { return message(503, "The database is unavailable"); }

// A page function's body in the common frame, or its redirect.
HttpResponse framed(const PageBody& b, const Html& header) {
  // A redirect wins over everything else: status, title and body are then ignored.
  if (!b.redirect.empty()) return redirect(b.redirect);
  return page(b.status, b.title, header, b.body);
}

// Hands a fault on untouched, so that handlePage alone decides its status and text.
Step<HttpResponse> framed(const Step<PageBody>& b, const Html& header) {
  if (!b) return std::unexpected(b.error());
  return framed(*b, header);
}

// The last value of the query parameter `name`, "" when none.
std::string queryValue(const HttpRequest& req, std::string_view name) {
  std::string out;
  for (const auto& [n, value] : decodeForm(req.query)) {
    if (n == name) out = value;
  }
  return out;
}

// The sign-in form, with the address typed before (after a wrong password)
// and where to go after it (already checked by localNextPath).
struct SignInForm {
  std::string email, next;
};

// Every showing of the form makes a new token and sends it twice, in the hidden field and in the
// cookie; handlePage later compares the two. The cookie lasts an hour, so a form sent after that
// finds no cookie and is answered with 403. The default arguments give the plain first visit,
// while a wrong password or a refusal passes a note and what was typed.
HttpResponse signInPage(const std::string& note, int status = 200, const SignInForm& form = {}) {
  std::string token = randomText(43, kTokenAlphabet);
  Html msg = note.empty() ? Html() : Html::fill("<p class=\"msg\" id=\"message\">{{m}}</p>", {{"m", Html::text(note)}});
  // The field is left out when there is nowhere special to go, and the sign-in then leads to the
  // fleet.
  Html next = form.next.empty() ? Html()
                                : Html::fill("<input type=\"hidden\" name=\"next\" value=\"{{n}}\">",
                                             {{"n", Html::text(form.next)}});
  HttpResponse r = page(status, "Sign in", {}, Html::fill(kSignInTemplate, {{"message", msg},
                                                                           {"csrf", Html::text(token)},
                                                                           {"email", Html::text(form.email)},
                                                                           {"next", next}}));
  r.headers.emplace_back("Set-Cookie", cookieLine(kSignInCookie, token, 3600));
  return r;
}

// How long a request thread waits for its password's digest.
constexpr auto kDigestDeadline = std::chrono::seconds(5);
// What a client is told to wait when the digest pool is full.
constexpr int kBusyRetryAfterS = 5;

// A sign-in refused before its password was checked: 429, the sign-in form
// again with why, and when to come back.
HttpResponse refusedSignIn(SignInRefusal reason, int retry_after_s, const SignInForm& form) {
  // Every refusal passes through here, so this is the one place that counts them by reason.
  countSignInRefused(reason);
  std::string note;
  if (reason == SignInRefusal::kBusy) {
    note = "Too many sign-ins at once: try again in a few seconds.";
  } else if (reason == SignInRefusal::kTooManyFailures) {
    // The wait is given in seconds and worded in minutes for the reader: 900 reads "15 minutes".
    // The Retry-After header below carries the seconds themselves.
    note = fmt::format("Too many failed sign-ins: try again in {} minutes.", retry_after_s / 60);
  } else {
    note = fmt::format("Too many failed sign-ins: try again in {} second{}.", retry_after_s,
                       retry_after_s == 1 ? "" : "s");
  }
  HttpResponse r = signInPage(note, 429, form);
  r.headers.emplace_back("Retry-After", std::to_string(retry_after_s));
  return r;
}

// ---- server page ----

Step<HttpResponse> serverPage(TenantStore& store, const PageSession& s, const Html& header, const std::string& sid,
                              const std::string& code, int orphan_days, const ClaimNote& note = {},
                              const PageQuery& query = {}) {
  // Used for a plain view and for a claim that did not go through; in the second case `note`
  // carries the status and message to show on the page.
  return framed(serverPageBody(store, s, sid, code, orphan_days, note, query), header);
}

// Any `what` other than "payload" means the profile, so the caller has to let through just those
// two names.
Step<HttpResponse> download(TenantStore& store, const PageSession& s, const std::string& sid, const std::string& what) {
  // Ownership is settled before anything is read. A server of another tenant gets the same 404 as
  // one that does not exist, so the reply does not tell them apart.
  auto owned = store.tenantServerHost(sid, s.email);
  if (!owned) return std::unexpected(owned.error());
  if (!*owned) return message(404, "No such server");
  auto r = what == "payload" ? store.newestPayload(sid) : store.newestProfile(sid);
  if (!r) return std::unexpected(r.error());
  // The outer result is the store's failure, the inner one says whether anything has been stored
  // yet: a fault goes up to the caller, an empty value is a plain 404.
  if (!*r) return message(404, what == "payload" ? "No payload yet" : "No profile yet");
  HttpResponse out;
  out.server_id = sid;
  if (what == "payload") {
    out.content_type = "text/plain; charset=utf-8";
    out.body = std::move(**r);
    // `sid` stands inside a quoted file name; plausibleServerId has limited it to letters and
    // digits, so it cannot end the quotes. "attachment" makes the browser save the text rather
    // than show it.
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
  // The length limit bounds what reaches the store and the headers. The cast is needed because
  // isalnum is undefined for negative values, which a plain char above 127 may be.
  return !id.empty() && id.size() <= 64 &&
         std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// The claim code of a server page's address ("" when it has none), as issued.
std::string queryCode(const HttpRequest& req) {
  // Stops at the first parameter of that name, and gives the code back in its normal form.
  for (const auto& [name, value] : decodeForm(req.query)) {
    if (name == kClaimCodeParam) return normalClaimCode(value);
  }
  return "";
}

Step<HttpResponse> claim(TenantStore& store, const PageSession& s, const Html& header, const std::string& sid,
                         const HttpRequest& req, int orphan_days) {
  // A form without a `code` field reads as an empty code, since indexing the map creates the
  // entry.
  auto claimed = claimWithCode(store, s.email, req.peer, sid, formFields(req.body)["code"]);
  if (!claimed) return std::unexpected(claimed.error());
  if (claimed->kind != CodeClaim::kClaimed && claimed->kind != CodeClaim::kRefused) {
    // The code field starts out empty again, and the note's status becomes the page's status.
    return serverPage(store, s, header, sid, "", orphan_days, {claimed->status, claimed->message});
  }
  // Otherwise the server's page tells the outcome: the tenant's server, or
  // no such server when another tenant holds it.
  return redirect(std::string(kServerPagePath) + sid);
}

// Tries the routes from top to bottom and ends in a 404, which also answers a known path with the
// wrong method. Each route names its method, apart from the alerts pages, which get the whole
// request and sort that out themselves.
Step<HttpResponse> signedInPage(TenantStore& store, const ServiceContext& ctx, const PageSession& s,
                                const HttpRequest& req) {
  const int orphan_days = ctx.settings.orphan_days;
  Html header = Html::fill(kHeaderTemplate, {{"email", Html::text(s.email)}, {"csrf", Html::text(s.csrf)}});
  // Checked once, ahead of all routes, so a new POST route is covered without doing anything
  // itself, as long as its form carries the session's token in `csrf`. A missing field compares as
  // an empty string.
  if (req.method == "POST") {
    auto form = formFields(req.body);
    if (!sameSecret(form["csrf"], s.csrf)) return message(403, "This form has expired: reload the page", header);
  }
  const std::string& path = req.path;
  // Signed in already: on to where the sign-in was to lead.
  if (path == kSignInPath && req.method == "GET") {
    // An empty result from localNextPath means there is no usable target, and the fleet is shown
    // instead.
    std::string next = localNextPath(queryValue(req, kNextParam));
    return redirect(next.empty() ? kFleetPath : next);
  }
  if (path == kSignOutPath && req.method == "POST") {
    // The session is ended in the store before the cookie is cleared. If the store fails, the
    // reader gets an error and keeps the cookie, rather than being told of a sign-out while the
    // session lives on.
    if (auto ended = store.deleteSession(cookie(req, kSessionCookie)); !ended) {
      return std::unexpected(ended.error());
    }
    HttpResponse r = redirect(kSignInPath);
    r.headers.emplace_back("Set-Cookie", cookieLine(kSessionCookie, "", 0));
    return r;
  }
  if ((path == "/" || path == "/tvx" || path == "/tvx/") && req.method == "GET") return redirect(kFleetPath);
  if (path == kFleetPath && req.method == "GET") return framed(fleetPage(store, s.email, req.query), header);
  if (path == kClaimPagePath && req.method == "GET") return framed(claimPage(s, req.query), header);
  if (path == kClaimPagePath && req.method == "POST") {
    return framed(postClaimPage(store, s, req.peer, req.body), header);
  }
  // The added slash keeps a longer name that merely begins like the alerts path from matching.
  if (path == kAlertsPath || path.starts_with(std::string(kAlertsPath) + "/")) {
    auto alerts = alertsPage(store, ctx, s.email, s.csrf, req);
    if (!alerts) return std::unexpected(alerts.error());
    // alertsPage has its own result type, so the redirect and the frame are handled here rather
    // than through framed.
    if (!alerts->redirect.empty()) return redirect(alerts->redirect);
    return page(alerts->status, "Alerts", header, alerts->body);
  }
  std::string_view prefix = kServerPagePath;
  if (path.starts_with(prefix)) {
    // Splits the rest of the path at its first slash: "ab12/payload" gives `sid` "ab12" and `tail`
    // "payload". Both "ab12" and "ab12/" give an empty tail and so the server's own page. Further
    // slashes stay in the tail.
    std::string rest = path.substr(prefix.size());
    std::string sid = rest.substr(0, rest.find('/'));
    std::string tail = rest.size() > sid.size() ? rest.substr(sid.size() + 1) : "";
    // Has to come before the routes below, which put `sid` into store calls, a redirect and a file
    // name.
    if (!plausibleServerId(sid)) return message(404, "No such server", header);
    if (tail.empty() && req.method == "GET") {
      // A claim code in the address is passed along to the page; claiming itself takes the POST
      // below.
      return serverPage(store, s, header, sid, queryCode(req), orphan_days, {}, decodeForm(req.query));
    }
    if (isDrillDown(tail) && req.method == "GET") {
      return framed(drillDownBody(store, s, sid, tail, decodeForm(req.query)), header);
    }
    if ((tail == "payload" || tail == "profile") && req.method == "GET") return download(store, s, sid, tail);
    if (tail == "claim" && req.method == "POST") return claim(store, s, header, sid, req, orphan_days);
    if (tail == "labels" && req.method == "POST") return framed(saveServerLabels(store, s, sid, req.body), header);
    if (tail == "remove" && req.method == "POST") {
      // A server someone planted in the fleet (an agent run with this
      // tenant's address) is thrown out here; so is one retired.
      auto removed = store.removeServer(sid, s.email);
      // A store fault and "nothing removed" are kept apart: the first is an error, the second a
      // 404 like any server the tenant does not have.
      if (!removed) return std::unexpected(removed.error());
      if (!*removed) return message(404, "No such server", header);
      return redirect(kFleetPath);
    }
  }
  return message(404, "No such page", header);
}

}  // namespace

// Decides which paths come to handlePage. "/tvx/fleet" does and "/tvx/v3x/..." does not; a made-up
// name such as "/tvxabc" does as well, and is answered there like any other unknown page.
bool isPagePath(const std::string& path) {
  return path == "/" || (path.starts_with("/tvx") && !path.starts_with("/tvx/v3x/"));
}

// The order of the steps matters: TLS first, then the static files, then the session, and the
// sign-in only when there is none. A request that passes all of them is signed out and is sent to
// the form.
HttpResponse handlePage(const ServiceContext& ctx, TenantStore& store, const HttpRequest& req) {
  // Passwords and session cookies travel only inside TLS.
  if (!req.secure) return errorResponse(404, "no such route");
  // Served before the session look-up, because the sign-in page needs its look while signed out,
  // and the files then cost no database query.
  if (req.path == kStylePath || req.path == kIconPath) {
    HttpResponse r;
    r.content_type = req.path == kStylePath ? "text/css; charset=utf-8" : "image/svg+xml";
    r.body = req.path == kStylePath ? kStyle : kIcon;
    secureHeaders(r);
    return r;
  }
  // Three outcomes: a fault when the store could not answer, an empty value when there is no valid
  // session, or the session. A fault must not pass for "signed out", or a database outage would
  // send every reader to the sign-in form.
  auto session = findSession(store, cookie(req, kSessionCookie));
  if (!session) return databasePage(session.error());
  if (*session) {
    auto reply = signedInPage(store, ctx, **session, req);
    // Faults of all the signed-in pages end here, with the status chosen from the fault's kind.
    return reply ? *reply : message(httpStatusOf(reply.error().kind), reply.error().message);
  }
  if (req.path == kSignInPath && req.method == "GET") {
    return signInPage("", 200, {"", localNextPath(queryValue(req, kNextParam))});
  }
  if (req.path == kSignInPath && req.method == "POST") {
    auto form = formFields(req.body);
    std::string expected = cookie(req, kSignInCookie);
    // The empty test is essential: with no cookie and no `csrf` field both sides would be empty
    // and would match. The check also comes before the guard, so a post that did not come from
    // this form is not counted against an account.
    if (expected.empty() || !sameSecret(form["csrf"], expected)) {
      return message(403, "This form has expired: reload the page");
    }
    // Failures are counted per account and per source; past a few, the
    // next attempt waits, and past the allowed number it is refused before
    // any digest is made.
    SignInGuard& guard = signInGuard();
    // A reference into the map. The look-ups below may add missing keys, which leaves references
    // to existing entries of a std::map valid.
    const std::string& email = form["email"];
    // The address is shown again as typed; where to go is checked again,
    // as anything in a form is.
    SignInForm again{email.substr(0, 320), localNextPath(form[std::string(kNextParam)])};
    // The guard is asked before the password is looked at, so a refused attempt costs no digest.
    auto verdict = guard.check(email, req.peer, ctx.settings.signin_failures, std::chrono::steady_clock::now());
    if (verdict.kind == SignInGuard::Verdict::kTooMany) {
      return refusedSignIn(SignInRefusal::kTooManyFailures, verdict.retry_after_s, again);
    }
    if (verdict.kind == SignInGuard::Verdict::kTooSoon) {
      return refusedSignIn(SignInRefusal::kTooSoon, verdict.retry_after_s, again);
    }
    // The digest is made by a shared pool, and this thread waits for it until the deadline, so a
    // rush of sign-ins cannot hold request threads for longer than that.
    auto opened = signIn(store, signInDigestPool(), email, form["password"],
                         std::chrono::steady_clock::now() + kDigestDeadline);
    if (!opened) return databasePage(opened.error());
    // No verdict on the password was reached, so neither this nor a database fault counts as a
    // failed attempt.
    if (opened->kind == SignInOutcome::kBusy) return refusedSignIn(SignInRefusal::kBusy, kBusyRetryAfterS, again);
    if (opened->kind == SignInOutcome::kWrong) {
      // Recorded under the address and the source together, the same pair that check was given;
      // both need to stay in step. The message leaves open which of the two entries was wrong.
      guard.failed(email, req.peer, std::chrono::steady_clock::now());
      countSignInFailed();
      return signInPage("Wrong e-mail address or password.", 200, again);
    }
    // Tells the guard that this account has signed in; the source is not passed on.
    guard.succeeded(email);
    HttpResponse r = redirect(again.next.empty() ? kFleetPath : again.next);
    // Max-Age is in seconds, hence the factor 3600 on the hours.
    r.headers.emplace_back("Set-Cookie", cookieLine(kSessionCookie, opened->cookie, kSessionHours * 3600));
    // The form's token has done its work and is deleted. Headers are a list, so both Set-Cookie
    // lines are sent.
    r.headers.emplace_back("Set-Cookie", cookieLine(kSignInCookie, "", 0));
    return r;
  }
  // Signed out, every page leads to the sign-in, and a page read (not a
  // form sent) on to itself after it.
  std::string here = req.query.empty() ? req.path : req.path + "?" + req.query;
  // A form's path is not kept, since coming back to it with GET would not repeat what was sent.
  std::string next = req.method == "GET" ? localNextPath(here) : "";
  // The fleet is where a sign-in leads anyway, so the parameter is left out for it. With a query,
  // as in "/tvx/fleet?q=db", the strings differ and the view is kept.
  if (next.empty() || next == kFleetPath) return redirect(kSignInPath);
  // Encoding keeps a "&" or "=" inside the target from being read as part of the sign-in page's
  // own query.
  return redirect(std::string(kSignInPath) + "?" + std::string(kNextParam) + "=" + encodeFormValue(next));
}
