#include "transport/health.h"

#include <chrono>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/console.h"
#include "base/http.h"
#include "base/text.h"
#include "collect/host.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kHealthTimeLimit{5};

// Reads a string member; absent or null leaves `out` as it is.
Status readText(const json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(fmt::format("member \"{}\" is not a string", key));
  out = it->get<std::string>();
  return {};
}

}  // namespace

Result<HealthResponse> parseHealthResponse(const std::string& body) {
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  HealthResponse r;
  if (doc.is_null()) return r;
  if (!doc.is_object()) return fail("reply is not a JSON object");
  for (auto [key, field] : {std::pair{"s", &r.status}, {"i", &r.nano_id}, {"v", &r.version},
                            {"r", &r.region}, {"c", &r.cmd}, {"sid", &r.server_id_ext}}) {
    if (auto read = readText(doc, key, *field); !read) return std::unexpected(read.error());
  }
  if (auto t = doc.find("t"); t != doc.end() && !t->is_null()) {
    if (t->is_number_integer() && !(t->is_number_unsigned() && t->get<uint64_t>() > INT64_MAX)) {
      r.ts = t->get<int64_t>();
    } else {
      return fail("member \"t\" is not a 64-bit integer");
    }
  }
  return r;
}

std::string healthURLFor(const std::string& ingest_url) {
  return replaceFirst(ingest_url, "/tvx/v3x/ingest", "/tvx/v3x/health");
}

void applyJitter(const AgentState& st, int low, int high) {
  if (low >= high) return;
  static thread_local std::mt19937 rng{std::random_device{}()};
  int seconds = std::uniform_int_distribution<int>(low, high)(rng);
  if (seconds < 1) return;
  if (st.verbose) printText(fmt::format("[INFO] Jitter: {}s\n", seconds));
  int64_t unit_ms = 1000;
  if (std::string unit = trimSpace(st.settings.get(kJitterUnitKey)); !unit.empty()) {
    unit_ms = std::max<int64_t>(0, parseIntOrZero(unit));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(seconds * unit_ms));
}

Status fetchHealthTelemetry(AgentState& st) {
  if (st.local_only) return {};
  std::string url = healthURLFor(st.api_url);
  HttpHeaders headers;
  if (const std::string& token = activeTokenValue(st); !token.empty()) {
    headers["Authorization"] = "Bearer " + token;
  }
  if (!st.token_main.empty()) headers["X-Token-Main"] = st.token_main;
  if (!st.token_back.empty()) headers["X-Token-Back"] = st.token_back;
  headers["X-Host-Name"] = getHostname();
  headers["X-Vardell-Version"] = kAgentVersion;

  auto start = Clock::now();
  HttpExchange ex = httpExchange("GET", url, headers, "", kHealthTimeLimit);
  if (!ex.headers_received) return fail("health check failed: " + ex.error);
  if (ex.reply.status != 200) {
    return fail(fmt::format("health check returned HTTP {}", ex.reply.status));
  }
  if (!ex.error.empty()) return fail("error reading health response: " + ex.error);
  auto reply = parseHealthResponse(ex.reply.body);
  if (!reply) return wrap("error parsing health JSON", reply.error());
  if (reply->status != "h") return fail("API not healthy: " + peerText(reply->status));

  st.health_rtt_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  st.health_nano_id = reply->nano_id;
  st.health_ts_ms = reply->ts;
  st.api_version = reply->version;
  st.api_region = reply->region;
  // A server id that could not travel safely in a header or the state files
  // is ignored, and the run says so.
  if (isServerValue(reply->server_id_ext)) {
    if (!reply->server_id_ext.empty()) st.server_id_ext = reply->server_id_ext;
  } else {
    logWarn(st, "API", fmt::format("⚠️ Server id in health reply ignored (allowed: {})",
                                   kServerValueRule));
  }
  if (!reply->cmd.empty()) st.pending_cmd = reply->cmd;
  return {};
}
