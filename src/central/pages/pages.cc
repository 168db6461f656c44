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
    "table.fleet td.alias:empty,table.fleet td.tags:empty{display:none}}";

constexpr char kIcon[] =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 16 16\">"
    "<rect width=\"16\" height=\"16\" rx=\"3\" fill=\"#336\"/>"
    "<polyline points=\"2,12 6,7 9,10 14,3\" fill=\"none\" stroke=\"#fff\" stroke-width=\"2\"/></svg>";

constexpr char kPageTemplate[] =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
    "<title>{{title}} - pg_vardell central</title>"
    "<link rel=\"stylesheet\" href=\"/tvx/pages.css\"><link rel=\"icon\" href=\"/tvx/icon.svg\">"
    "</head><body>{{header}}<main>{{body}}</main></body></html>\n";

constexpr char kHeaderTemplate[] =
    "<header><strong>pg_vardell central</strong><a href=\"/tvx/fleet\">Fleet</a><a href=\"/tvx/alerts\">Alerts</a>"
    "<span id=\"tenant\">{{email}}</span>"
    "<form method=\"post\" action=\"/tvx/signout\"><input type=\"hidden\" name=\"csrf\" value=\"{{csrf}}\">"
    "<button type=\"submit\" id=\"signout\">Sign out</button></form></header>";

constexpr char kSignInTemplate[] =
    "<div class=\"signin\"><h1>Sign in</h1>{{message}}"
    "<form method=\"post\" action=\"/tvx/signin\" id=\"signin\">"
    "<input type=\"hidden\" name=\"csrf\" value=\"{{csrf}}\">{{next}}"
    "<p><label for=\"email\">E-mail</label><input type=\"email\" name=\"email\" id=\"email\" value=\"{{email}}\" "
    "required maxlength=\"320\" autocomplete=\"username\"></p>"
    "<p><label for=\"password\">Password</label><input type=\"password\" name=\"password\" id=\"password\" "
    "required autocomplete=\"current-password\"></p>"
    "<p><button type=\"submit\" id=\"signin-button\">Sign in</button></p></form></div>";

constexpr char kOrphanTemplate[] =
    "<h1>{{host}}</h1><p id=\"orphan\">This server is not claimed yet.</p>{{message}}"
    "<table id=\"facts\"><tbody>{{facts}}</tbody></table>"
    "<form method=\"post\" action=\"/tvx/server/{{sid}}/claim\" id=\"claim\">"
    "<input type=\"hidden\" name=\"csrf\" value=\"{{csrf}}\">{{code}}"
    "<button type=\"submit\" id=\"claim-button\">Claim this server for {{email}}</button></form>";

// The claim link carries the code: the form passes it on unseen. Opened by
// the server's address alone, the page asks for it.
constexpr char kClaimCodeGiven[] = "<input type=\"hidden\" name=\"code\" id=\"claim-code\" value=\"{{code}}\">";
constexpr char kClaimCodeAsked[] =
    "<p><label>Claim code <input type=\"text\" name=\"code\" id=\"claim-code\" required maxlength=\"64\" "
    "autocomplete=\"off\"></label></p><p id=\"code-hint\">The agent prints the claim code when it registers: "
    "&quot;[INFO] Register: Server: {{sid}} | Code: &lt;code&gt;&quot;.</p>";

constexpr char kServerTemplate[] =
    "<h1 id=\"host\">{{host}}</h1><table id=\"facts\"><tbody>{{facts}}</tbody></table>"
    "<p>{{downloads}}</p><h2>Last 24 hours</h2><div class=\"plots\">{{plots}}</div>"
    "<h2>Failed metrics</h2>{{failed}}<h2>Newest values</h2>{{families}}{{labels}}"
    "<form method=\"post\" action=\"/tvx/server/{{sid}}/remove\" id=\"remove\">"
    "<input type=\"hidden\" name=\"csrf\" value=\"{{csrf}}\">"
    "<button type=\"submit\" id=\"remove-button\">Remove this server from the fleet</button>"
    " Its tokens stop working at once, and its data is deleted after {{days}} days.</form>";

constexpr char kPlotTemplate[] =
    "<figure class=\"plot\" id=\"plot-{{id}}\"><figcaption>{{title}} ({{last}})</figcaption>"
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"360\" height=\"130\" viewBox=\"0 0 360 130\" "
    "role=\"img\" aria-label=\"{{title}}\"><text x=\"4\" y=\"12\" font-size=\"10\">{{max}}</text>"
    "<text x=\"4\" y=\"124\" font-size=\"10\">{{min}}</text>"
    "<line x1=\"40\" y1=\"115\" x2=\"355\" y2=\"115\" stroke=\"#999\"/>"
    "<polyline fill=\"none\" stroke=\"#336\" stroke-width=\"1.5\" points=\"{{line}}\"/>{{points}}</svg></figure>";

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

// A page function's body in the common frame, or its redirect.
HttpResponse framed(const PageBody& b, const Html& header) {
  if (!b.redirect.empty()) return redirect(b.redirect);
  return page(b.status, b.title, header, b.body);
}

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

HttpResponse signInPage(const std::string& note, int status = 200, const SignInForm& form = {}) {
  std::string token = randomText(43, kTokenAlphabet);
  Html msg = note.empty() ? Html() : Html::fill("<p class=\"msg\" id=\"message\">{{m}}</p>", {{"m", Html::text(note)}});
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
  HttpResponse r = signInPage(note, 429, form);
  r.headers.emplace_back("Retry-After", std::to_string(retry_after_s));
  return r;
}

// ---- ages ----

std::string ageText(double seconds) {
  long s = std::lround(seconds);
  if (s < 120) return fmt::format("{} s", s);
  if (s < 7200) return fmt::format("{} min", s / 60);
  if (s < 172800) return fmt::format("{} h", s / 3600);
  return fmt::format("{} d", s / 86400);
}

// ---- server page ----

struct Series {
  std::string id, title, unit;
  std::vector<std::pair<double, double>> points;  // (Unix seconds, value)
};

Html plot(const Series& s, double t0, double t1) {
  double lo = 0, hi = 0;
  bool first = true;
  for (const auto& [t, v] : s.points) {
    if (first || v < lo) lo = v;
    if (first || v > hi) hi = v;
    first = false;
  }
  if (lo > 0) lo = 0;
  if (hi <= lo) hi = lo + 1;
  Html line, dots;
  for (const auto& [t, v] : s.points) {
    double x = 40 + 315 * (t - t0) / std::max(1.0, t1 - t0);
    double y = 115 - 100 * (v - lo) / (hi - lo);
    Html pt = Html::fill("{{x}},{{y}} ", {{"x", svgNumber(x)}, {"y", svgNumber(y)}});
    line += pt;
    dots += Html::fill("<circle class=\"point\" cx=\"{{x}}\" cy=\"{{y}}\" r=\"2\" fill=\"#336\"/>",
                       {{"x", svgNumber(x)}, {"y", svgNumber(y)}});
  }
  std::string last = s.points.empty() ? "no data" : fmt::format("last {:.2f}{}", s.points.back().second, s.unit);
  return Html::fill(kPlotTemplate, {{"id", Html::text(s.id)},
                                    {"title", Html::text(s.title)},
                                    {"last", Html::text(last)},
                                    {"max", Html::text(fmt::format("{:.1f}", hi))},
                                    {"min", Html::text(fmt::format("{:.1f}", lo))},
                                    {"line", line},
                                    {"points", dots}});
}

Html factRows(const std::vector<std::pair<std::string, std::string>>& facts) {
  Html out;
  for (const auto& [k, v] : facts) {
    out += Html::fill("<tr><th>{{k}}</th><td>{{v}}</td></tr>", {{"k", Html::text(k)}, {"v", Html::text(v)}});
  }
  return out;
}

// A number in its catalogue unit, for people: sizes in binary multiples,
// ratios as percentages, durations in seconds.
std::string valueText(double v, const std::string& unit) {
  auto trimmed = [](double x, int decimals) {
    std::string t = fmt::format("{:.{}f}", x, decimals);
    if (t.find('.') != std::string::npos) {
      while (t.back() == '0') t.pop_back();
      if (t.back() == '.') t.pop_back();
    }
    return t;
  };
  if (unit == "bytes") {
    static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    int i = 0;
    double x = v;
    while (std::fabs(x) >= 1024 && i < 5) {
      x /= 1024;
      ++i;
    }
    return trimmed(x, i == 0 ? 0 : 1) + " " + kUnits[i];
  }
  if (unit == "ratio") return trimmed(v * 100, 1) + " %";
  if (unit == "seconds") return trimmed(v, 3) + " s";
  if (unit == "per second") return trimmed(v, 2) + " /s";
  if (unit == "bits per second") return trimmed(v / 1e6, 2) + " Mbit/s";
  if (unit == "degrees Celsius") return trimmed(v, 1) + " °C";
  if (unit == "hertz") return trimmed(v / 1e6, 0) + " MHz";
  return trimmed(v, 3);
}

std::string unitHeading(const FieldDef& f) {
  if (f.unit == "bytes" || f.unit == "count" || f.unit.empty()) return "";
  if (f.unit == "ratio") return "%";
  if (f.unit == "bits per second") return "Mbit/s";
  if (f.unit == "hertz") return "MHz";
  if (f.unit == "degrees Celsius") return "°C";
  return f.unit;
}

// One metric's newest lines as a table: a column per field, named and with
// its unit from the catalogue.
Html metricTable(const LatestMetric& m, double now) {
  const std::vector<FieldDef>& fields = fieldsOf(*m.def);
  std::string name(m.def->name);
  Html head, rows;
  for (const FieldDef& f : fields) {
    if (f.kind == FieldKind::kLiteral || f.kind == FieldKind::kRest) continue;
    std::string title = f.name.empty() ? "value" : f.name;
    for (char& c : title) c = c == '_' ? ' ' : c;
    std::string unit = unitHeading(f);
    if (f.kind == FieldKind::kCounter) unit = unit.empty() ? "total" : unit + ", total";
    head += Html::fill("<th scope=\"col\">{{t}}{{u}}</th>",
                       {{"t", Html::text(title)}, {"u", Html::text(unit.empty() ? "" : " (" + unit + ")")}});
  }
  size_t shown = 0;
  for (const std::string& line : m.lines) {
    if (++shown > kMaxLinesPerMetric) break;
    auto d = decodeLine(fields, line);
    Html cells;
    if (!d) {
      rows += Html::fill("<tr><td class=\"odd\" colspan=\"{{n}}\">{{l}}</td></tr>",
                         {{"n", Html::text(std::to_string(std::max<size_t>(1, fields.size())))}, {"l", Html::text(line)}});
      continue;
    }
    size_t label = 0, number = 0, text = 0;
    for (const FieldDef& f : fields) {
      if (f.kind == FieldKind::kLiteral || f.kind == FieldKind::kRest) continue;
      std::string field = f.name.empty() ? "value" : f.name;
      if (f.kind == FieldKind::kLabel) {
        cells += Html::fill("<th scope=\"row\">{{v}}</th>", {{"v", Html::text(d->labels[label++].second)}});
      } else if (f.kind == FieldKind::kText) {
        cells += Html::fill("<td class=\"text\" data-metric=\"{{m}}\" data-field=\"{{f}}\">{{v}}</td>",
                            {{"m", Html::text(name)}, {"f", Html::text(field)}, {"v", Html::text(d->texts[text++].second)}});
      } else {
        double v = d->numbers[number++].second;
        cells += Html::fill("<td class=\"num\" data-metric=\"{{m}}\" data-field=\"{{f}}\" data-value=\"{{r}}\">{{v}}</td>",
                            {{"m", Html::text(name)}, {"f", Html::text(field)},
                             {"r", Html::text(fmt::format("{}", v))}, {"v", Html::text(valueText(v, f.unit))}});
      }
    }
    rows += Html::fill("<tr>{{c}}</tr>", {{"c", cells}});
  }
  std::string when = m.has_value ? fmt::format("{} ago, {} run", ageText(now - m.collected_unix), m.frequency)
                                  : "no value yet";
  Html failure;
  if (m.failed_unix) {
    failure = Html::fill("<p class=\"bad\">Failed {{a}} ago ({{f}} run): {{h}}</p>",
                         {{"a", Html::text(ageText(now - *m.failed_unix))}, {"f", Html::text(m.failed_frequency)},
                          {"h", Html::text(failureHint(name))}});
  }
  Html table = rows.empty() ? Html()
                            : Html::fill("<div class=\"scroll\"><table class=\"metric\"><thead><tr>{{h}}</tr></thead>"
                                         "<tbody>{{r}}</tbody></table></div>",
                                         {{"h", head}, {"r", rows}});
  return Html::fill("<section class=\"metric\" id=\"m-{{n}}\"><h4>{{n}} <small>{{help}}; {{w}}</small></h4>{{f}}{{t}}</section>",
                    {{"n", Html::text(name)}, {"help", Html::text(m.def->help)}, {"w", Html::text(when)},
                     {"f", failure}, {"t", table}});
}

Html metricTables(const LatestView& v, double now) {
  Html out;
  for (std::string_view family : catalogueFamilies()) {
    Html metrics;
    for (const LatestMetric& m : v.metrics) {
      if (m.def && m.def->family == family) metrics += metricTable(m, now);
    }
    if (metrics.empty()) continue;
    out += Html::fill("<h3>{{f}}</h3>{{m}}", {{"f", Html::text(family)}, {"m", metrics}});
  }
  return out;
}

Html failedTable(const LatestView& v, double now) {
  Html rows;
  for (const LatestMetric& m : v.metrics) {
    if (!m.failed_unix) continue;
    std::string last = m.has_value ? fmt::format("{} ago", ageText(now - m.collected_unix)) : "never";
    rows += Html::fill("<tr><td>{{n}}</td><td>{{a}} ago ({{f}})</td><td>{{l}}</td><td>{{h}}</td></tr>",
                       {{"n", Html::text(m.key)}, {"a", Html::text(ageText(now - *m.failed_unix))},
                        {"f", Html::text(m.failed_frequency)}, {"l", Html::text(last)},
                        {"h", Html::text(failureHint(m.key))}});
  }
  if (rows.empty()) return Html::markup("<p>None.</p>");
  return Html::fill("<table id=\"failed\"><thead><tr><th>Metric</th><th>Failed</th><th>Last good value</th>"
                    "<th>Hint</th></tr></thead><tbody>{{r}}</tbody></table>",
                    {{"r", rows}});
}

// What the orphan page says above its facts after a claim that failed.
struct ClaimNote {
  int status = 200;
  std::string text;
};

Step<HttpResponse> serverPage(Db& db, const PageSession& s, const Html& header, const std::string& sid,
                              const std::string& code, int orphan_days, const ClaimNote& note = {}) {
  auto known = serverFacts(db, sid);
  if (!known) return std::unexpected(databaseFault(known.error()));
  if (!*known || (!(*known)->tenant.empty() && (*known)->tenant != s.email)) {
    return message(404, "No such server", header);
  }
  const ServerFacts& srv = **known;
  std::vector<std::pair<std::string, std::string>> facts = {
      {"Server", sid},          {"Host", srv.hostname}, {"Region", srv.region},
      {"Address", srv.ip_address}, {"Operating system", srv.os},
      {"PostgreSQL", srv.pg_version}, {"Registered", srv.registered}};
  if (srv.tenant.empty()) {
    Html code_field = code.empty() ? Html::fill(kClaimCodeAsked, {{"sid", Html::text(sid)}})
                                   : Html::fill(kClaimCodeGiven, {{"code", Html::text(code)}});
    Html msg = note.text.empty() ? Html()
                                 : Html::fill("<p class=\"msg\" id=\"message\">{{m}}</p>", {{"m", Html::text(note.text)}});
    return page(note.status, srv.hostname, header,
                Html::fill(kOrphanTemplate, {{"host", Html::text(srv.hostname)},
                                             {"message", msg},
                                             {"facts", factRows(facts)},
                                             {"sid", Html::text(sid)},
                                             {"csrf", Html::text(s.csrf)},
                                             {"code", code_field},
                                             {"email", Html::text(s.email)}}));
  }
  auto profile = hasProfile(db, sid);
  if (!profile) return std::unexpected(databaseFault(profile.error()));

  // The last day's charts, from the decoded samples: each point a bucket's
  // mean, a bucket about a pixel column wide.
  double now = static_cast<double>(std::time(nullptr));
  std::vector<Series> series = {
      {"cpu", "CPU use", "%", {}},        {"memory", "Memory use", "%", {}},
      {"load", "Load (1 min)", "", {}},  {"connections", "Connections", "", {}},
      {"tps", "Transactions per second", "", {}}, {"cache", "Cache hit ratio", "%", {}},
      {"lag", "Replication lag", " s", {}}, {"disk", "Fullest file system", "%", {}}};
  struct Source {
    size_t chart;
    const char* metric;
    const char* field;
    double scale;
    bool sum;  // add the label sets up (else the largest)
  };
  static constexpr Source kSources[] = {
      {0, "cpu_usage", "user_ratio", 100, false},   {1, "memory_usage", "used_ratio", 100, false},
      {2, "system_load", "load1", 1, false},        {2, "load_average", "load1", 1, false},
      {3, "pg_connections", "sessions", 1, false},  {4, "connection_pool_stats", "xact_commit_total", 1, true},
      {4, "connection_pool_stats", "xact_rollback_total", 1, true}, {5, "cache_hit", "ratio", 100, false},
      {6, "replication_lag", "seconds", 1, false},  {7, "disk_space", "used_ratio", 100, false},
  };
  // The arrivals not decoded yet are read once for all the charts (a rate
  // needs the hour before the day).
  auto recent = undecodedSince(db, sid, now - 86400 - 3600);
  if (!recent) return std::unexpected(databaseFault(recent.error()));
  for (const Source& src : kSources) {
    if (!series[src.chart].points.empty() && !src.sum) continue;  // the first source that has data
    SeriesQuery q{sid, src.metric, src.field, {}, now - 86400, now, 300};
    auto r = querySeries(db, q, &*recent);
    if (!r) return std::unexpected(databaseFault(r.error()));
    std::map<double, double> merged(series[src.chart].points.begin(), series[src.chart].points.end());
    std::map<double, double> fresh;
    for (const SeriesAnswer& a : r->series) {
      for (const Bucket& b : a.buckets) {
        double v = b.mean * src.scale;
        auto [it, added] = fresh.try_emplace(b.t, v);
        if (!added) it->second = src.sum ? it->second + v : std::max(it->second, v);
      }
    }
    for (const auto& [t, v] : fresh) merged[t] += v;
    series[src.chart].points.assign(merged.begin(), merged.end());
  }
  Html plots;
  for (const Series& s1 : series) plots += plot(s1, now - 86400, now);

  // The tables show every metric's newest value, whatever run carried it.
  auto newest = serverLatest(db, sid);
  if (!newest) return std::unexpected(databaseFault(newest.error()));
  Html failed, families;
  if (*newest) {
    LatestView view = parseLatest((*newest)->runs, (*newest)->metrics);
    failed = failedTable(view, (*newest)->now_unix);
    families = metricTables(view, (*newest)->now_unix);
    for (const LatestRun& r : view.runs) {
      facts.emplace_back(fmt::format("Newest {} run", r.frequency),
                         fmt::format("{} ago: {} of {} metrics collected", ageText((*newest)->now_unix - r.collected_unix),
                                     r.succeeded, r.attempted));
    }
  } else {
    failed = Html::markup("<p>No payload yet.</p>");
  }
  Html downloads;
  if (*newest) {
    downloads += Html::fill("<a id=\"download-payload\" href=\"/tvx/server/{{sid}}/payload\">Latest payload</a> ",
                            {{"sid", Html::text(sid)}});
  }
  if (*profile) {
    downloads += Html::fill("<a id=\"download-profile\" href=\"/tvx/server/{{sid}}/profile\">Latest PostgreSQL profile</a>",
                            {{"sid", Html::text(sid)}});
  }
  facts.emplace_back("Tenant", s.email);
  auto labels = serverLabelsForm(db, s, sid);
  if (!labels) return std::unexpected(labels.error());
  return page(200, srv.hostname, header,
              Html::fill(kServerTemplate, {{"host", Html::text(srv.hostname)},
                                           {"facts", factRows(facts)},
                                           {"downloads", downloads},
                                           {"plots", plots},
                                           {"failed", failed},
                                           {"families", families},
                                           {"labels", *labels},
                                           {"sid", Html::text(sid)},
                                           {"csrf", Html::text(s.csrf)},
                                           {"days", Html::text(std::to_string(orphan_days))}}));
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

Step<HttpResponse> claim(Db& db, const PageSession& s, const Html& header, const std::string& sid,
                         const HttpRequest& req, int orphan_days) {
  auto claimed = claimWithCode(db, s.email, req.peer, sid, formFields(req.body)["code"]);
  if (!claimed) return std::unexpected(claimed.error());
  if (claimed->kind != CodeClaim::kClaimed && claimed->kind != CodeClaim::kRefused) {
    return serverPage(db, s, header, sid, "", orphan_days, {claimed->status, claimed->message});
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
  // Signed in already: on to where the sign-in was to lead.
  if (path == kSignInPath && req.method == "GET") {
    std::string next = localNextPath(queryValue(req, kNextParam));
    return redirect(next.empty() ? kFleetPath : next);
  }
  if (path == kSignOutPath && req.method == "POST") {
    if (auto ended = endSession(db, cookie(req, kSessionCookie)); !ended) {
      return std::unexpected(databaseFault(ended.error()));
    }
    HttpResponse r = redirect(kSignInPath);
    r.headers.emplace_back("Set-Cookie", cookieLine(kSessionCookie, "", 0));
    return r;
  }
  if ((path == "/" || path == "/tvx" || path == "/tvx/") && req.method == "GET") return redirect(kFleetPath);
  if (path == kFleetPath && req.method == "GET") return framed(fleetPage(db, s.email, req.query), header);
  if (path == kClaimPagePath && req.method == "GET") return framed(claimPage(s, req.query), header);
  if (path == kClaimPagePath && req.method == "POST") return framed(postClaimPage(db, s, req.peer, req.body), header);
  if (path == kAlertsPath || path.starts_with(std::string(kAlertsPath) + "/")) {
    auto alerts = alertsPage(db, s.email, s.csrf, req);
    if (!alerts) return std::unexpected(alerts.error());
    if (!alerts->redirect.empty()) return redirect(alerts->redirect);
    return page(alerts->status, "Alerts", header, alerts->body);
  }
  std::string_view prefix = kServerPagePath;
  if (path.starts_with(prefix)) {
    std::string rest = path.substr(prefix.size());
    std::string sid = rest.substr(0, rest.find('/'));
    std::string tail = rest.size() > sid.size() ? rest.substr(sid.size() + 1) : "";
    if (!plausibleServerId(sid)) return message(404, "No such server", header);
    if (tail.empty() && req.method == "GET") return serverPage(db, s, header, sid, queryCode(req), orphan_days);
    if ((tail == "payload" || tail == "profile") && req.method == "GET") return download(db, s, sid, tail);
    if (tail == "claim" && req.method == "POST") return claim(db, s, header, sid, req, orphan_days);
    if (tail == "labels" && req.method == "POST") return framed(saveServerLabels(db, s, sid, req.body), header);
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
  if (req.path == kSignInPath && req.method == "GET") {
    return signInPage("", 200, {"", localNextPath(queryValue(req, kNextParam))});
  }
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
    // The address is shown again as typed; where to go is checked again,
    // as anything in a form is.
    SignInForm again{email.substr(0, 320), localNextPath(form[std::string(kNextParam)])};
    auto verdict = guard.check(email, req.peer, ctx.settings.signin_failures, std::chrono::steady_clock::now());
    if (verdict.kind == SignInGuard::Verdict::kTooMany) {
      return refusedSignIn(SignInRefusal::kTooManyFailures, verdict.retry_after_s, again);
    }
    if (verdict.kind == SignInGuard::Verdict::kTooSoon) {
      return refusedSignIn(SignInRefusal::kTooSoon, verdict.retry_after_s, again);
    }
    auto opened = signIn(**db, signInDigestPool(), email, form["password"],
                         std::chrono::steady_clock::now() + kDigestDeadline);
    if (!opened) return databasePage(opened.error());
    if (opened->kind == SignInOutcome::kBusy) return refusedSignIn(SignInRefusal::kBusy, kBusyRetryAfterS, again);
    if (opened->kind == SignInOutcome::kWrong) {
      guard.failed(email, req.peer, std::chrono::steady_clock::now());
      countSignInFailed();
      return signInPage("Wrong e-mail address or password.", 200, again);
    }
    guard.succeeded(email);
    HttpResponse r = redirect(again.next.empty() ? kFleetPath : again.next);
    r.headers.emplace_back("Set-Cookie", cookieLine(kSessionCookie, opened->cookie, kSessionHours * 3600));
    r.headers.emplace_back("Set-Cookie", cookieLine(kSignInCookie, "", 0));
    return r;
  }
  // Signed out, every page leads to the sign-in, and a page read (not a
  // form sent) on to itself after it.
  std::string here = req.query.empty() ? req.path : req.path + "?" + req.query;
  std::string next = req.method == "GET" ? localNextPath(here) : "";
  if (next.empty() || next == kFleetPath) return redirect(kSignInPath);
  return redirect(std::string(kSignInPath) + "?" + std::string(kNextParam) + "=" + encodeFormValue(next));
}
