/*
 * Reads the service's settings file into CentralSettings and stops at the first value that cannot
 * be used. Values are read and checked for form and range whatever the use, so a malformed one
 * fails even a command that does not need it; the checks of what a particular use requires come
 * last. A setting left out or blank keeps the default already in CentralSettings. Errors about a
 * value name its setting, for the operator to find it.
 */
#include "central/config/settings.h"

#include <unistd.h>

#include <charconv>

#include <fmt/format.h>

#include "base/files.h"
#include "base/settings.h"
#include "base/text.h"
#include "protocol/envelope.h"

namespace {

// A guessable scrape token would expose every server's figures.
constexpr size_t kMinMetricsToken = 16;

// Takes plain digits from 1 to max: 0, 30s, +5 and numbers too big for 64 bits all fail, while
// blank text gives the fallback. from_chars stops at the first foreign character without an error,
// so end has to be compared too.
Result<int64_t> positive(const Settings& s, const char* key, int64_t fallback, int64_t max) {
  std::string text = trimSpace(s.get(key));
  if (text.empty()) return fallback;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 1 || v > max) {
    return fail(fmt::format("settings: {} must be a whole number from 1 to {}", key, max));
  }
  return v;
}

// A file the service must be able to read at start.
Status readable(const std::string& value, const char* key) {
  if (value.empty()) return fail(fmt::format("settings: {} is not set", key));
  if (access(value.c_str(), R_OK) != 0) {
    return fail(fmt::format("settings: {} ({}) cannot be read", key, value));
  }
  return {};
}

}  // namespace

// Also the list of known regions: loadCentralSettings takes an empty prefix to mean an unknown
// one. A new region goes here and into the text of that error.
std::string serverIdPrefix(const std::string& region) {
  if (region == "br") return "srvB";
  if (region == "au") return "srvA";
  if (region == "ca") return "srvC";
  if (region == "eu") return "srvE";
  return "";
}

Result<HostPort> parseHostPort(const std::string& text) {
  // The last colon divides, since an IPv6 host has colons of its own: [::1]:443 gives host ::1 and
  // port 443. An empty host is refused.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return fail("expected host:port");
  HostPort hp;
  hp.host = text.substr(0, colon);
  if (hp.host.starts_with('[') && hp.host.ends_with(']')) hp.host = hp.host.substr(1, hp.host.size() - 2);
  std::string port = text.substr(colon + 1);
  unsigned v = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // Unsigned parsing refuses a minus sign, and the limit keeps the cast below from cutting a
  // number: 70000 would become 4464. Port 0 passes.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || v > 65535) {
    return fail("expected host:port");
  }
  hp.port = static_cast<unsigned short>(v);
  return hp;
}

// The region is demanded for every use, release_dir for kRelease and kServe, and the listen
// address, certificate, key and passphrase for kServe alone, so other commands can run from a file
// without them.
Result<CentralSettings> loadCentralSettings(const std::string& path, SettingsUse use) {
  if (path.empty()) return fail("settings: no file given (-config PATH)");
  auto text = readRegularFile(path, kMaxSettingsFileBytes);
  if (!text) return wrap("settings", text.error());
  auto parsed = parseSettings(*text);
  if (!parsed) return wrap("settings: " + path, parsed.error());
  const Settings& s = *parsed;
  CentralSettings c;
  // Blank leaves the field alone, so a setting can replace a default but not clear it.
  auto take = [&](const char* key, std::string& field) {
    if (std::string v = trimSpace(s.get(key)); !v.empty()) field = v;
  };
  take("listen", c.listen);
  take("http_listen", c.http_listen);
  take("tls_cert", c.tls_cert);
  take("tls_key", c.tls_key);
  take("database", c.database);
  take("region", c.region);
  take("release_dir", c.release_dir);
  c.envelope_passphrase = s.get("envelope_passphrase");  // taken as written
  c.metrics_token = trimSpace(s.get("metrics_token"));
  if (!c.metrics_token.empty() && c.metrics_token.size() < kMinMetricsToken) {
    return fail(fmt::format("settings: metrics_token must be at least {} characters", kMinMetricsToken));
  }
  // 0 is handled apart because positive starts at 1, and its error is replaced because it would
  // name that lower bound. Only the bare 0 counts; 00 is refused.
  if (std::string cache = trimSpace(s.get("metrics_cache_s")); cache == "0") {
    c.metrics_cache_s = 0;
  } else {
    auto v = positive(s, "metrics_cache_s", c.metrics_cache_s, 3600);
    if (!v) return fail("settings: metrics_cache_s must be a whole number from 0 to 3600");
    c.metrics_cache_s = static_cast<int>(*v);
  }

  std::string over_http = trimSpace(s.get("metrics_over_http"));
  // Only yes and no in lower case are taken. Anything else, Yes included, is an error, so a
  // misspelling does not silently count as no. notify_allow_private below is read the same way.
  if (over_http == "yes") {
    c.metrics_over_http = true;
  } else if (!over_http.empty() && over_http != "no") {
    return fail("settings: metrics_over_http must be yes or no");
  }
  // The pattern of the numbers below: the present default goes in as the fallback, and the checked
  // value is then cast to the field. The largest maximum cast to int is 1 << 20, so no such cast
  // cuts a value.
  auto failures = positive(s, "signin_failures", c.signin_failures, 1000);
  if (!failures) return std::unexpected(failures.error());
  c.signin_failures = static_cast<int>(*failures);

  auto retention = positive(s, "retention_days", c.retention_days, 3650);
  if (!retention) return std::unexpected(retention.error());
  c.retention_days = static_cast<int>(*retention);
  auto body = positive(s, "max_body_bytes", static_cast<int64_t>(c.max_body_bytes), int64_t{1} << 30);
  if (!body) return std::unexpected(body.error());
  c.max_body_bytes = static_cast<size_t>(*body);
  auto payload = positive(s, "max_payload_bytes", static_cast<int64_t>(c.max_payload_bytes), int64_t{1} << 30);
  if (!payload) return std::unexpected(payload.error());
  c.max_payload_bytes = static_cast<size_t>(*payload);
  auto workers = positive(s, "workers", c.workers, 256);
  if (!workers) return std::unexpected(workers.error());
  c.workers = static_cast<int>(*workers);
  auto limit = positive(s, "request_time_limit_s", c.request_time_limit_s, 3600);
  if (!limit) return std::unexpected(limit.error());
  c.request_time_limit_s = static_cast<int>(*limit);
  auto deadline = positive(s, "db_deadline_s", c.db_deadline_s, 3600);
  if (!deadline) return std::unexpected(deadline.error());
  c.db_deadline_s = static_cast<int>(*deadline);
  auto connections = positive(s, "max_connections", c.max_connections, 1 << 20);
  if (!connections) return std::unexpected(connections.error());
  c.max_connections = static_cast<int>(*connections);
  // The shift is done on int64_t because 1 << 40 does not fit a 32-bit int. The bound is 1 TiB,
  // against 1 GiB for one body or payload.
  auto inflight = positive(s, "max_inflight_bytes", static_cast<int64_t>(c.max_inflight_bytes), int64_t{1} << 40);
  if (!inflight) return std::unexpected(inflight.error());
  c.max_inflight_bytes = static_cast<size_t>(*inflight);
  auto registrations = positive(s, "register_per_min", c.register_per_min, 100000);
  if (!registrations) return std::unexpected(registrations.error());
  c.register_per_min = static_cast<int>(*registrations);
  auto associations = positive(s, "associate_per_hour", c.associate_per_hour, 100000);
  if (!associations) return std::unexpected(associations.error());
  c.associate_per_hour = static_cast<int>(*associations);
  auto orphans = positive(s, "orphan_days", c.orphan_days, 3650);
  if (!orphans) return std::unexpected(orphans.error());
  c.orphan_days = static_cast<int>(*orphans);
  auto eval = positive(s, "alert_eval_s", c.alert_eval_s, 3600);
  if (!eval) return std::unexpected(eval.error());
  c.alert_eval_s = static_cast<int>(*eval);
  auto alert_days = positive(s, "alert_retention_days", c.alert_retention_days, 3650);
  if (!alert_days) return std::unexpected(alert_days.error());
  c.alert_retention_days = static_cast<int>(*alert_days);
  // Blank entries, such as the one after a trailing comma, are skipped; a single entry with
  // another scheme fails the whole load. The scheme must be in lower case.
  for (const std::string& url : splitString(s.get("alertmanager_urls"), ",")) {
    std::string u = trimSpace(url);
    if (u.empty()) continue;
    if (!u.starts_with("http://") && !u.starts_with("https://")) {
      return fail("settings: alertmanager_urls must be comma-separated http:// or https:// base URLs");
    }
    c.alertmanager_urls.push_back(u);
  }
  take("smtp_url", c.smtp_url);
  take("smtp_from", c.smtp_from);
  take("smtp_user", c.smtp_user);
  take("smtp_password_file", c.smtp_password_file);
  if (!c.smtp_url.empty() && !c.smtp_url.starts_with("smtp://") && !c.smtp_url.starts_with("smtps://")) {
    return fail("settings: smtp_url must start with smtp:// or smtps://");
  }
  // Mail is optional: a sender is demanded only beside an smtp_url.
  if (!c.smtp_url.empty() && c.smtp_from.empty()) return fail("settings: smtp_from is not set");
  std::string allow_private = trimSpace(s.get("notify_allow_private"));
  if (allow_private == "yes") {
    c.notify_allow_private = true;
  } else if (!allow_private.empty() && allow_private != "no") {
    return fail("settings: notify_allow_private must be yes or no");
  }
  // The agent's own wording for its settings file: the operator is told,
  // and the service starts anyway.
  c.exposure_warning = passphraseExposureWarning(path, s);

  if (serverIdPrefix(c.region).empty()) return fail("settings: region must be br, au, ca or eu");
  if (use == SettingsUse::kRelease && c.release_dir.empty()) {
    return fail("settings: release_dir is not set");
  }
  if (use != SettingsUse::kServe) return c;
  if (c.listen.empty()) return fail("settings: listen is not set");
  // Only the form is checked here; the text itself is kept and the parsed parts are dropped.
  if (!parseHostPort(c.listen)) return fail("settings: listen must be host:port");
  if (!c.http_listen.empty() && !parseHostPort(c.http_listen)) {
    return fail("settings: http_listen must be host:port");
  }
  if (auto r = readable(c.tls_cert, "tls_cert"); !r) return std::unexpected(r.error());
  if (auto r = readable(c.tls_key, "tls_key"); !r) return std::unexpected(r.error());
  if (c.envelope_passphrase.empty()) return fail("settings: envelope_passphrase is not set");
  if (c.release_dir.empty()) return fail("settings: release_dir is not set");
  return c;
}
