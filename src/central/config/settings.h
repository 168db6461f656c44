#pragma once
// The central service's settings file, given with -config: "key = value"
// lines and "#" comments, the same syntax as the agent's settings.

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"

struct CentralSettings {
  std::string listen;       // host:port of the HTTPS listener
  std::string http_listen;  // host:port of the plain-HTTP listener; "" keeps it off
  std::string tls_cert, tls_key;
  std::string database = "dbname=pg_vardell_central";  // libpq connection string
  std::string envelope_passphrase;                      // secret: never printed
  std::string region = "br";
  std::string release_dir;
  int retention_days = 30;
  size_t max_body_bytes = 8 * 1024 * 1024;
  // Largest payload text an upload may open to (real ones are 7 to 70 kB).
  size_t max_payload_bytes = 1024 * 1024;
  int workers = 8;
  int request_time_limit_s = 20;  // TLS handshake, or one request's header and body
  // Longest wait for one database statement's answer before the request is
  // answered 503 and the statement cancelled (a stalled network included).
  int db_deadline_s = 10;
  int max_connections = 2048;                         // open client connections at once
  size_t max_inflight_bytes = 256 * 1024 * 1024;      // request bodies being read or handled at once
  std::string metrics_token;      // secret: never printed; "" keeps GET /metrics off (404)
  int metrics_cache_s = 5;        // how long one computed fleet exposition is served again
  // GET /metrics answers on the plain-HTTP listener too (else only over TLS,
  // where the token cannot be read on the way).
  bool metrics_over_http = false;
  // Failed sign-ins allowed per account, and per source address, in any 15
  // minutes; past that the sign-in is refused until the count falls.
  int signin_failures = 10;
  int register_per_min = 30;      // registrations a source address may make in any minute
  int associate_per_hour = 10;    // association requests per token, and per source address, in any hour
  int orphan_days = 7;            // unclaimed or removed servers go, with their data, after this
  // Alerts: evaluated every alert_eval_s seconds; state and history kept
  // alert_retention_days.
  int alert_eval_s = 30;
  int alert_retention_days = 30;
  std::vector<std::string> alertmanager_urls;  // base URLs
  std::string smtp_url, smtp_from, smtp_user, smtp_password_file;
  // Tenants' webhooks may point at loopback, link-local and private addresses.
  bool notify_allow_private = false;
  // A line for standard error when the file holding the passphrase is
  // readable by others; "" when it is not.
  std::string exposure_warning;
};

// Which keys a subcommand needs: each missing one stops it at start.
enum class SettingsUse { kDatabase, kRelease, kServe };

// Reads and checks the settings file. Fails with one line naming the first
// key that is missing or malformed ("settings: tls_cert is not set").
[[nodiscard]] Result<CentralSettings> loadCentralSettings(const std::string& path, SettingsUse use);

// "srvB" for br, "srvA" for au, "srvC" for ca, "srvE" for eu; "" otherwise.
std::string serverIdPrefix(const std::string& region);

// Splits "host:port" (an IPv6 host in brackets); fails on anything else.
struct HostPort {
  std::string host;
  unsigned short port = 0;
};
[[nodiscard]] Result<HostPort> parseHostPort(const std::string& text);
