/*
 * Answers GET requests for a tenant's data and the metric catalogue as JSON. handleApi passes a
 * request to answer, which picks the route, finds the tenant and, for latest and series, proves
 * that the tenant owns the server before either runs, since those two look only at the server id.
 * Failures travel back as a fault kind with a message, and handleApi counts them and turns them
 * into a status. The code keeps no state of its own between requests, and handleApi expects a path
 * that isApiPath has accepted.
 */
#include "central/api/api.h"

#include <array>
#include <charconv>
#include <cmath>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "central/history/latest.h"
#include "central/history/samples.h"
#include "central/http/service_metrics.h"
#include "central/http/times.h"
#include "central/pages/sign_in.h"
#include "central/http/fault.h"
#include "central/store/store.h"

namespace {

using json = nlohmann::json;

constexpr std::string_view kPrefix = "/tvx/api/v1/";
// The widest range one series query may ask for.
constexpr double kMaxRangeSeconds = 400.0 * 86400;

HttpResponse jsonText(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(body);
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

// Compact output, which series relies on to find its slot. Text that is not valid UTF-8 gets
// replacement characters; the library's default would throw in the middle of an answer.
std::string jsonDump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

HttpResponse jsonAnswer(int status, const json& body) { return jsonText(status, jsonDump(body)); }

// A number as the JSON library writes it: the shortest text that reads
// back as the same double, null when not finite.
void appendJsonNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  std::array<char, 64> buf;
  // The library's own routine, from its internal namespace, so that numbers here match those from
  // jsonDump: 5 is written as 5.0. It adds no terminating null, hence the append up to end.
  char* end = nlohmann::detail::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), end);
}

// The series of an answer as the JSON library writes them, without a
// value object per number: a week of a metric of many databases is some
// 200 000 numbers, which took longer to build and free as objects than
// to read from the database.
std::string seriesJson(const std::vector<SeriesAnswer>& series) {
  std::string out = "[";
  for (const SeriesAnswer& a : series) {
    if (out.size() > 1) out += ',';
    json labels = json::object();
    for (const auto& [k, v] : splitSeriesKey(a.key).labels) labels[k] = v;
    out += "{\"labels\":";
    out += jsonDump(labels);
    out += ",\"points\":[";
    out.reserve(out.size() + a.buckets.size() * 64);
    bool first = true;
    for (const Bucket& b : a.buckets) {
      out += first ? "[" : ",[";
      first = false;
      // The order must stay that of the columns list in series, with count last, because a point
      // is a bare array without names.
      for (double v : {b.t, b.min, b.max, b.mean}) {
        appendJsonNumber(out, v);
        out += ',';
      }
      out += std::to_string(b.count);
      out += ']';
    }
    out += "]}";
  }
  return out + "]";
}

HttpResponse problem(int status, const std::string& message) { return jsonAnswer(status, json{{"error", message}}); }


json fieldJson(const FieldDef& f) {
  static constexpr const char* kKinds[] = {"label", "gauge", "counter", "text", "literal", "rest"};
  // The kind's number is the index, so kKinds must follow the order of FieldKind and grow with it.
  // A field without a name is called value, here and in linesJson, so that a client can match the
  // two.
  json j{{"name", f.name.empty() ? "value" : f.name}, {"kind", kKinds[static_cast<int>(f.kind)]}};
  if (!f.unit.empty()) j["unit"] = f.unit;
  if (!f.note.empty()) j["note"] = f.note == "size" ? "a size written for people" : "free text";
  return j;
}

json catalogueJson() {
  json out = json::array();
  for (const MetricDef& d : metricCatalogue()) {
    json fields = json::array();
    for (const FieldDef& f : fieldsOf(d)) {
      if (f.kind == FieldKind::kLiteral || f.kind == FieldKind::kRest) continue;
      fields.push_back(fieldJson(f));
    }
    out.push_back({{"name", d.name},
                   {"block", d.block},
                   {"family", d.family},
                   {"frequency", d.frequency},
                   {"source", sourceName(d.source)},
                   {"help", d.help},
                   {"fields", fields}});
  }
  return out;
}

json optionalNumber(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

json linesJson(const LatestMetric& m) {
  json lines = json::array();
  if (!m.def) return lines;
  const std::vector<FieldDef>& fields = fieldsOf(*m.def);
  for (const std::string& line : m.lines) {
    // A line that does not decode under the metric's fields is dropped, so the answer can hold
    // fewer lines than were stored.
    auto d = decodeLine(fields, line);
    if (!d) continue;
    json labels = json::object(), values = json::object(), texts = json::object();
    for (const auto& [k, v] : d->labels) labels[k] = v;
    for (const auto& [k, v] : d->numbers) values[k.empty() ? "value" : k] = v;
    for (const auto& [k, v] : d->texts) texts[k] = v;
    lines.push_back({{"labels", labels}, {"values", values}, {"texts", texts}});
  }
  return lines;
}

Step<HttpResponse> servers(TenantStore& store, const std::string& email) {
  auto rows = store.fleetRows(email);
  if (!rows) return std::unexpected(rows.error());
  json list = json::array();
  for (const FleetLatest& f : *rows) {
    json s{{"server_id", f.server_id}, {"host", f.hostname}, {"region", f.region}};
    s["last_payload"] = f.age_s ? json(rfc3339Text(f.now_unix - *f.age_s)) : json(nullptr);
    s["failed_metrics"] = f.failed_metrics;
    // Percentages leave as ratios, 42 as 0.42, and a missing figure as null rather than 0, which
    // would read as a real measurement.
    s["cpu_ratio"] = f.cpu_pct ? json(*f.cpu_pct / 100) : json(nullptr);
    s["memory_ratio"] = f.memory_pct ? json(*f.memory_pct / 100) : json(nullptr);
    s["connections"] = optionalNumber(f.connections);
    s["max_connections"] = optionalNumber(f.max_connections);
    s["replication_lag_seconds"] = optionalNumber(f.lag_s);
    s["disk_used_ratio"] = f.disk_pct ? json(*f.disk_pct / 100) : json(nullptr);
    s["disk_mount"] = f.disk_mount.empty() ? json(nullptr) : json(f.disk_mount);
    list.push_back(std::move(s));
  }
  return jsonAnswer(200, json{{"servers", list}});
}

Step<HttpResponse> latest(TenantStore& store, const std::string& sid, const std::string& host) {
  auto row = store.serverLatest(sid);
  if (!row) return std::unexpected(row.error());
  json runs = json::array(), metrics = json::array();
  // A server without a stored row is still a 200, with empty runs and metrics.
  if (*row) {
    LatestView v = parseLatest((*row)->runs, (*row)->metrics);
    for (const LatestRun& r : v.runs) {
      runs.push_back({{"frequency", r.frequency},
                      {"collected", rfc3339Text(r.collected_unix)},
                      {"received", rfc3339Text(r.received_unix)},
                      {"attempted", r.attempted},
                      {"succeeded", r.succeeded},
                      {"failed", r.failed}});
    }
    for (const LatestMetric& m : v.metrics) {
      if (!m.def) continue;
      json j{{"metric", m.def->name}, {"family", m.def->family}};
      // Without a value the collected, frequency and seconds members are absent, not null, while
      // failed is present either way and null when no failure is recorded.
      if (m.has_value) {
        j["collected"] = rfc3339Text(m.collected_unix);
        j["frequency"] = m.frequency;
        j["seconds"] = std::strtod(m.seconds.c_str(), nullptr);
      }
      j["failed"] = m.failed_unix ? json{{"at", rfc3339Text(*m.failed_unix)}, {"frequency", m.failed_frequency}}
                                  : json(nullptr);
      j["lines"] = linesJson(m);
      metrics.push_back(std::move(j));
    }
  }
  return jsonAnswer(200, json{{"server_id", sid}, {"host", host}, {"runs", runs}, {"metrics", metrics}});
}

// Expects sid to be checked against the tenant already. Parameters it does not know, server among
// them, are passed over. A repeated parameter takes its last value, except label, which adds up by
// key.
Step<HttpResponse> series(TenantStore& store, const std::string& sid,
                          const std::vector<std::pair<std::string, std::string>>& q, double now) {
  SeriesQuery sq;
  sq.server_id = sid;
  std::string from, to, step;
  for (const auto& [name, value] : q) {
    if (name == "metric") sq.metric = value;
    else if (name == "field") sq.field = value;
    else if (name == "from") from = value;
    else if (name == "to") to = value;
    else if (name == "step") step = value;
    else if (name == "label") {
      // Cut at the first colon, so a value may hold colons: db:a:b asks for key db with value a:b.
      // An empty value is let through, an empty key is not.
      size_t colon = value.find(':');
      if (colon == std::string::npos || colon == 0) return refuse(FaultKind::kBadRequest, "label must be KEY:VALUE");
      sq.labels[value.substr(0, colon)] = value.substr(colon + 1);
    }
  }
  const MetricDef* def = findMetric(sq.metric);
  if (!def) return refuse(FaultKind::kBadRequest, "unknown metric: " + sq.metric);
  bool numeric = false;
  for (const FieldDef& f : fieldsOf(*def)) {
    numeric |= (f.kind == FieldKind::kGauge || f.kind == FieldKind::kCounter) && f.name == sq.field;
  }
  if (!numeric) {
    return refuse(FaultKind::kBadRequest, fmt::format("metric {} has no number field {}", def->name, sq.field));
  }
  // Each end has its own default: from falls back to an hour before now, whatever to says, so a to
  // of two hours ago needs a from as well or is refused for not being after it.
  auto t0 = from.empty() ? std::optional<double>(now - 3600) : parseApiTime(from);
  auto t1 = to.empty() ? std::optional<double>(now) : parseApiTime(to);
  if (!t0 || !t1) return refuse(FaultKind::kBadRequest, "from and to must be RFC 3339 times or Unix seconds");
  if (*t1 <= *t0) return refuse(FaultKind::kBadRequest, "to must be after from");
  if (*t1 - *t0 > kMaxRangeSeconds) return refuse(FaultKind::kBadRequest, "the range may not exceed 400 days");
  sq.from = *t0;
  sq.to = *t1;
  if (!step.empty()) {
    double s = 0;
    auto [end, ec] = std::from_chars(step.data(), step.data() + step.size(), s);
    // The whole text must be the number, so 60s is refused. The test is !(s >= 1) rather than s <
    // 1 because from_chars also reads nan, for which both comparisons are false.
    if (ec != std::errc() || end != step.data() + step.size() || !(s >= 1)) {
      return refuse(FaultKind::kBadRequest, "step must be a number of seconds, at least 1");
    }
    sq.step = s;
  }
  sq.metric = std::string(def->name);
  auto r = store.querySeries(sq, nullptr);
  if (!r) return std::unexpected(r.error());
  // The answer's other members as the library writes them, and the series
  // written in their place.
  std::string body = jsonDump(json{{"server_id", sid},
                                   {"metric", sq.metric},
                                   {"field", sq.field},
                                   {"unit", r->unit},
                                   {"rate", r->rate},
                                   {"from", sq.from},
                                   {"to", sq.to},
                                   {"step", r->step},
                                   {"columns", json::array({"t", "min", "max", "mean", "count"})},
                                   {"series", nullptr}});
  constexpr std::string_view kSlot = "\"series\":null";
  // The match cannot fall inside a value, where quotes are written with a backslash. The last 4
  // characters of kSlot are the null, which the finished series text replaces.
  size_t slot = body.find(kSlot);
  if (slot == std::string::npos) return refuse(FaultKind::kInternal, "series answer without its slot");
  body.replace(slot + kSlot.size() - 4, 4, seriesJson(r->series));
  return jsonText(200, std::move(body));
}

// The tenant a request speaks for: an API token, or a page session.
Step<std::optional<std::string>> tenantOf(TenantStore& store, const HttpRequest& req) {
  // A bearer token decides alone: when it gives no tenant, the session cookie is not tried. An
  // empty optional means that nobody is signed in, an error that the lookup itself failed.
  std::string auth = req.header("Authorization");
  if (auth.starts_with("Bearer ")) {
    auto t = store.apiTokenTenant(auth.substr(7));
    if (!t) return std::unexpected(t.error());
    return *t;
  }
  auto s = findSession(store, cookieValue(req, kSessionCookie));
  if (!s) return std::unexpected(s.error());
  if (!*s) return std::optional<std::string>();
  return std::optional<std::string>((*s)->email);
}

Step<HttpResponse> answer(TenantStore& store, const HttpRequest& req) {
  if (req.method != "GET") return refuse(FaultKind::kBadRequest, "only GET");
  // substr throws when the path is shorter than the prefix, hence the need for isApiPath first.
  // /tvx/api/v1/servers leaves servers; a trailing slash or a further segment matches no route.
  std::string what = req.path.substr(kPrefix.size());
  // Answered before the tenant is looked up, as the catalogue is the same for everyone; an unknown
  // route likewise ends before any read of the store.
  if (what == "metrics") return jsonAnswer(200, json{{"metrics", catalogueJson()}});
  if (what != "servers" && what != "latest" && what != "series") return refuse(FaultKind::kNotFound, "no such route");
  auto tenant = tenantOf(store, req);
  if (!tenant) return std::unexpected(tenant.error());
  if (!*tenant) return refuse(FaultKind::kUnauthorized, "sign in, or present an API token");
  if (what == "servers") return servers(store, **tenant);
  auto q = decodeForm(req.query);
  std::string sid;
  for (const auto& [name, value] : q) {
    if (name == "server") sid = value;
  }
  // The ownership check that latest and series depend on: a new route that takes a server must
  // come after it and use this same sid.
  auto host = store.tenantServerHost(sid, **tenant);
  if (!host) return std::unexpected(host.error());
  if (!*host) return refuse(FaultKind::kNotFound, "no such server");
  if (what == "latest") return latest(store, sid, **host);
  return series(store, sid, q, static_cast<double>(std::time(nullptr)));
}

}  // namespace

std::optional<double> parseApiTime(std::string_view text) { return parseTimeText(text); }

bool isApiPath(const std::string& path) { return path.starts_with(kPrefix); }

HttpResponse handleApi(TenantStore& store, const HttpRequest& req) {
  // Tokens and session cookies travel only inside TLS.
  if (!req.secure) return problem(404, "no such route");
  auto r = answer(store, req);
  if (!r) {
    countRejection(rejectionOf(r.error().kind));
    return problem(httpStatusOf(r.error().kind), r.error().message);
  }
  return *r;
}
