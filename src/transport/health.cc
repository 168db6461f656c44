/*
 * Asks the service whether it is healthy before an upload and keeps what the reply says in the
 * agent state, where the upload headers later pick up the exchange id and round trip. The request
 * goes to an address derived from the ingest address. A random pause can be taken beforehand so
 * that many agents do not call at the same moment.
 */
#include "transport/health.h"

#include <chrono>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "agent/console.h"
#include "base/http.h"
#include "base/text.h"
#include "collect/host.h"

namespace {


constexpr std::chrono::seconds kHealthTimeLimit{5};

}  // namespace

std::string healthURLFor(const std::string& ingest_url) {
  return replaceFirst(ingest_url, kIngestPath, kHealthPath);
}

void applyJitter(const AgentState& st, int low, int high) {
  // Equal bounds also mean no pause, so a fixed delay cannot be asked for this way.
  if (low >= high) return;
  // Seeded once per thread and kept between calls, so successive draws continue one sequence.
  static thread_local std::mt19937 rng{std::random_device{}()};
  int seconds = std::uniform_int_distribution<int>(low, high)(rng);
  if (seconds < 1) return;
  if (st.verbose) say(ConsoleTag::kInfo, fmt::format("Jitter: {}s", seconds));
  int64_t unit_ms = 1000;
  if (std::string unit = trimSpace(st.settings.get(kJitterUnitKey)); !unit.empty()) {
    // A negative unit counts as 0. With a unit of 250, a draw of 4 sleeps 1000 ms, while the
    // verbose line still says 4s.
    unit_ms = std::max<int64_t>(0, parseIntOrZero(unit));
  }
  st.env->sleepFor(std::chrono::milliseconds(seconds * unit_ms));
}

Status fetchHealthTelemetry(AgentState& st) {
  if (st.local_only) return {};
  std::string url = healthURLFor(st.api_url);
  HttpHeaders headers;
  if (const std::string& token = activeTokenValue(st); !token.empty()) {
    headers[kHeaderAuthorization] = kBearerPrefix + token;
  }
  // A token that is not set leaves its header out instead of sending it blank.
  if (!st.token_main.empty()) headers[kHeaderTokenMain] = st.token_main;
  if (!st.token_back.empty()) headers[kHeaderTokenBack] = st.token_back;
  headers[kHeaderHostName] = st.hostname;
  headers[kHeaderVersion] = kAgentVersion;

  auto start = st.env->monoNow();
  HttpExchange ex = httpExchange("GET", url, headers, "", kHealthTimeLimit);
  // The order decides which error is reported: no answer at all, then a status other than 200,
  // then a body that broke off while being read.
  if (!ex.headers_received) return fail("health check failed: " + ex.error);
  if (ex.reply.status != 200) {
    return fail(fmt::format("health check returned HTTP {}", ex.reply.status));
  }
  if (!ex.error.empty()) return fail("error reading health response: " + ex.error);
  auto reply = parseHealthResponse(ex.reply.body);
  if (!reply) return wrap("error parsing health JSON", reply.error());
  if (reply->status != "h") return fail("API not healthy: " + peerText(reply->status));

  // State is written from here on, after the checks above, so a failed health check leaves the
  // earlier values untouched. The time includes reading and decoding the body.
  st.health_rtt_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(st.env->monoNow() - start).count();
  st.health_nano_id = reply->nano_id;
  st.health_ts_ms = reply->ts;
  st.api_version = reply->version;
  st.api_region = reply->region;
  // A server id that could not travel safely in a header or the state files
  // is ignored, and the run says so.
  if (isServerValue(reply->server_id_ext)) {
    // A reply without a server id decodes to empty text and must not erase the id already held.
    if (!reply->server_id_ext.empty()) st.server_id_ext = reply->server_id_ext;
  } else {
    logWarn(st, "API", fmt::format("⚠️ Server id in health reply ignored (allowed: {})",
                                   kServerValueRule));
  }
  // Without a command in the reply, the pending one stays as it was. The raw word is kept beside
  // its parsed form because unrecognised words all parse to kUnknown.
  if (!reply->cmd.empty()) {
    st.pending_cmd = reply->cmd;
    st.pending_command = parseServerCommand(reply->cmd);
  }
  return {};
}
