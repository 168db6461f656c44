/*
 * Seals a payload into an envelope, POSTs it to the ingest URL and turns the reply into an
 * outcome, a reported error or a passed-on one. A send seals first, then fixes the request's facts
 * in the upload record, and each attempt builds its headers from those facts plus the current run
 * state. No reply at all can lead to a plain-HTTP attempt, and a 401 or 403 to one with the backup
 * token. Acceptance leaves the URL and protocol in the record and the token in the run state;
 * resending an older envelope reads all three, so it must come after an accepted upload.
 */
#include "transport/upload.h"

#include <chrono>

#include <fmt/format.h>

#include "agent/console.h"
#include "base/http.h"
#include "base/text.h"
#include "protocol/envelope.h"

namespace {

// Applies to each exchange separately, so an upload that falls back can wait for two of these in
// turn, about 60 s.
constexpr std::chrono::seconds kIngestTimeLimit{30};

// Stores what every parsed reply carries. A server id that could not travel
// safely in a header or the state files is ignored, and the run says so.
void takeReply(AgentState& st, const std::optional<APIResponse>& r) {
  // An unparsable body leaves the ids from earlier replies as they were.
  if (!r) return;
  st.ack_id = r->ack_id;
  if (r->server_id_ext.empty()) return;
  if (isServerValue(r->server_id_ext)) {
    // Header building reads this field, so an id taken from a refusal already goes out with the
    // backup-token attempt that follows.
    st.server_id_ext = r->server_id_ext;
  } else {
    logWarn(st, "API", fmt::format("⚠️ Server id in ingest reply ignored (allowed: {})",
                                   kServerValueRule));
  }
}

enum class Attempt { kFirst, kProtocolFallback, kTokenFallback };

// Header fields of one attempt. `with_health`: the run's health exchange is
// named (not for a payload sealed by an earlier run).
HttpHeaders uploadHeaders(const AgentState& st, Attempt kind, const std::string& authorization,
                          const SealedUpload& sealed, bool with_health = true) {
  HttpHeaders h;
  h["Content-Type"] = "application/octet-stream";
  h[kHeaderAuthorization] = kBearerPrefix + authorization;
  h[kHeaderRequestId] = sealed.request_id;
  h[kHeaderFrequency] = sealed.freq;
  h[kHeaderEncrypted] = kEnvelopeLabel;
  h[kHeaderOriginalSize] = std::to_string(sealed.original_size);
  // The plain-HTTP attempt leaves the host name header out; the other two kinds send it.
  if (kind != Attempt::kProtocolFallback) h[kHeaderHostName] = sealed.host;
  if (!st.server_id_ext.empty()) h[kHeaderServerId] = st.server_id_ext;
  // A first attempt sends this header even when the id is empty; the fallbacks send it only when
  // there is a value.
  if (kind == Attempt::kFirst || !sealed.collector_id.empty()) {
    h[kHeaderCollectorId] = sealed.collector_id;
  }
  // The id decides for both headers: without it the round-trip time is left out too, rather than
  // sent as a number tied to no exchange.
  if (with_health && !st.health_nano_id.empty()) {
    h[kHeaderHealthNanoId] = st.health_nano_id;
    h[kHeaderRttMs] = std::to_string(st.health_rtt_ms);
  }
  if (kind == Attempt::kProtocolFallback) h[kHeaderProtocolFallback] = "http";
  if (kind == Attempt::kTokenFallback) h[kHeaderTokenFallback] = "secondary";
  return h;
}

bool fallbackAllowed(const AgentState& st) {
  // Only the word yes turns the fallback on, after trimming and lower-casing: " Yes " does, "true"
  // or "1" does not.
  return toLower(trimSpace(st.settings.get(kAllowHttpFallbackKey))) == "yes";
}

// The facts of the upload request of `payload`, sealed as `envelope`.
SealedUpload sealedFacts(const AgentState& st, const Payload& payload, const std::string& freq,
                         std::string envelope) {
  Env& env = *st.env;
  SealedUpload s;
  s.envelope = std::move(envelope);
  s.host = env.hostName();
  // The time has one-second resolution, so two seals in the same second with the same frequency
  // and host get the same id. It is built once here and stored, which lets a later resend repeat
  // it unchanged.
  s.request_id =
      fmt::format("pgc_{}_{}_{}", localTimeText(env.wallNow(), "%Y%m%d_%H%M%S"), freq, s.host);
  s.freq = freq;
  s.collector_id = payload.collector_id;
  // Size of the text before compression, not of the envelope.
  s.original_size = payload.text.size();
  s.sha256 = payload.sha256;
  return s;
}

}  // namespace

Result<SealedUpload> sealUpload(AgentState& st, const Payload& payload, const std::string& freq) {
  auto envelope = CompressAndEncrypt(payload.text, st.settings);
  if (!envelope) return wrap("erro ao comprimir/criptografar", envelope.error());
  return sealedFacts(st, payload, freq, std::move(*envelope));
}

Result<UploadOutcome> sendToAPIFromMemory(AgentState& st, const Payload& sealed_payload,
                                          const std::string& freq, const std::string& panel_url,
                                          UploadRecord* record) {
  UploadRecord unrecorded;
  UploadRecord& rec = record ? *record : unrecorded;
  // Clears a record the caller reuses, so an early return on a sealing error leaves an empty
  // envelope and no old URL or status.
  rec = UploadRecord{};
  const std::string& payload = sealed_payload.text;
  printText("\n" + formatSeparator("Envio:") + "\n");
  logInfo(st, "🌐 API", st.api_url);

  Env& env = *st.env;
  auto seal_start = env.monoNow();
  auto envelope = CompressAndEncrypt(payload, st.settings);
  if (!envelope) return wrap("erro ao comprimir/criptografar", envelope.error());
  logProgress("📦 Comprimindo e criptografando", fmt::format("OK ({:.3f}s)", secondsSince(env, seal_start)),
              true, 0);
  double original = static_cast<double>(payload.size());
  // A payload of 1000 bytes sealed to 250 gives 75.0%; one that grows to 1100 gives -10.0%. An
  // empty payload gives 0 instead of dividing by zero.
  double savings = original > 0 ? (original - static_cast<double>(envelope->size())) / original * 100
                                : 0;
  logInfo(st, "📉 Tamanho final",
          fmt::format("{} | Economia: {:.1f}%", formatBytes(envelope->size()), savings));

  // The envelope is moved from here, so its size is logged above and later code reads it through
  // the record. Every return below therefore leaves the caller a complete sealed upload.
  rec.sealed = sealedFacts(st, sealed_payload, freq, std::move(*envelope));
  const SealedUpload& sealed = rec.sealed;
  std::string active = activeTokenValue(st);
  auto headersFor = [&](Attempt kind, const std::string& authorization) {
    return uploadHeaders(st, kind, authorization, sealed);
  };

  auto start = env.monoNow();
  std::string accepting_url = st.api_url;
  HttpExchange first = httpExchange(
      "POST", st.api_url, headersFor(Attempt::kFirst, compressTokenForTransmission(active)),
      sealed.envelope, kIngestTimeLimit);
  // Returned before the fallback and as a plain error, not a reported one, because nothing has
  // been printed about it yet.
  if (first.failure == HttpFailure::kBadRequest || first.failure == HttpFailure::kNotConfigured) {
    return fail(first.error);
  }
  // Any status counts as a reply: a 500 over HTTPS goes on to the status handling below and does
  // not trigger plain HTTP.
  if (!first.headers_received) {
    if (st.api_url.find("https://") != std::string::npos && fallbackAllowed(st)) {
      logWarn(st, "API", "⚠️ HTTPS falhou, tentando HTTP...");
      std::string http_url = replaceFirst(st.api_url, "https://", "http://");
      // Overwrites the failed exchange, so the code below handles this reply like a direct one.
      // The token goes as stored, not in its transmitted form.
      first = httpExchange("POST", http_url, headersFor(Attempt::kProtocolFallback, active),
                           sealed.envelope, kIngestTimeLimit);
      if (!first.headers_received) {
        logProgress("🚀 Enviando payload", "FAIL", false, secondsSince(env, start));
        logError(st, "API", "HTTPS e HTTP falharam: " + first.error);
        return failReported("❌ API error (HTTPS e HTTP falharam): " + first.error);
      }
      accepting_url = http_url;
      rec.accepted_over_http = true;
    } else {
      logProgress("🚀 Enviando payload", "FAIL", false, secondsSince(env, start));
      logError(st, "API", first.error);
      return failReported("❌ API error: " + first.error);
    }
  }

  // Counted from before the first attempt, so after a fallback it includes the time lost on HTTPS.
  double seconds = secondsSince(env, start);
  std::optional<APIResponse> reply = parseAPIResponse(first.reply.body);
  takeReply(st, reply);
  long status = first.reply.status;
  if (status == 200) {
    logProgress("🚀 Enviando payload", "OK", true, seconds);
    logInfo(st, "🔄 API-Response", "200 OK");
    logInfo(st, "🔑 ACK", peerText(st.ack_id));
    if (reply && reply->telemetry) {
      logInfo(st, "📡 Telemetria",
              fmt::format("Ciclo: {}ms | Rede: {}ms | RTT health: {}ms | RTT ingest: {:.2f}s",
                          reply->telemetry->ciclo_total_ms, reply->telemetry->latencia_rede_ms,
                          reply->telemetry->rtt_ms, seconds));
    }
    st.token_last_used = active;
    rec.accepted_url = accepting_url;
    printFinalSummary(st, freq, panel_url);
    return UploadOutcome::kAccepted;
  }
  // The flag was set as soon as plain HTTP answered, before the status was known. This reply
  // accepted nothing, and the backup-token attempt goes to the configured URL.
  rec.accepted_over_http = false;
  if ((status == 401 || status == 403) && st.active_token == ActiveToken::kMain && !st.token_back.empty()) {
    logWarn(st, "Token", "⚠️ Primary token rejected, trying secondary...");
    // Stays switched whatever the second attempt brings, so this branch cannot be taken again
    // while the backup token is active.
    st.active_token = ActiveToken::kBack;
    auto second_start = env.monoNow();
    HttpExchange second = httpExchange(
        "POST", st.api_url,
        headersFor(Attempt::kTokenFallback, compressTokenForTransmission(st.token_back)),
        sealed.envelope, kIngestTimeLimit);
    // Without a 200 here, control falls through and the refusal is told from the first reply: 401
    // then 500 is recorded and printed as 401.
    if (second.headers_received) {
      seconds = secondsSince(env, second_start);
      if (second.reply.status == 200) {
        takeReply(st, parseAPIResponse(second.reply.body));
        logProgress("🚀 Sending payload", "OK (SECONDARY TOKEN)", true, seconds);
        logInfo(st, "🔄 API-Response", "200 OK");
        logInfo(st, "🔑 ACK", peerText(st.ack_id));
        logWarn(st, "Token", "⚠️ PRIMARY TOKEN EXPIRED - Update your main token");
        st.token_last_used = st.token_back;
        rec.accepted_url = st.api_url;
        printText(formatSeparator("") + "\n");
        printFinalSummary(st, freq, panel_url);
        return UploadOutcome::kAccepted;
      }
    }
  }
  rec.refused_status = status;
  // Returned without a FAIL line, since the caller gets an outcome to act on and not an error.
  if (reply && reply->cmd == "reregister") return UploadOutcome::kReregister;
  logProgress("🚀 Enviando payload", "FAIL", false, seconds);
  std::string body = peerText(first.reply.body);
  logError(st, "API", fmt::format("{} - {}", status, body));
  return failReported(fmt::format("❌ API error: {} - {}", status, body));
}

// Only the URL and protocol come from `via`; its own envelope is not touched. The token is the one
// last accepted, so after a backup-token success the resend carries the backup token but no
// token-fallback header.
HttpExchange resendSealedUpload(const AgentState& st, const UploadRecord& via,
                                const SealedUpload& sealed, std::chrono::milliseconds time_limit) {
  // The plain-HTTP fallback carries the token as stored, every other attempt
  // its transmitted form.
  Attempt kind = via.accepted_over_http ? Attempt::kProtocolFallback : Attempt::kFirst;
  std::string authorization = via.accepted_over_http
                                  ? st.token_last_used
                                  : compressTokenForTransmission(st.token_last_used);
  return httpExchange("POST", via.accepted_url, uploadHeaders(st, kind, authorization, sealed, false),
                      sealed.envelope, time_limit);
}

void printFinalSummary(const AgentState& st, const std::string& freq, const std::string& panel_url) {
  printText("\n" + formatSeparator("Summary:") + "\n");
  logInfo(st, "💻 Host",
          fmt::format("{} | {} | Freq: [{}] | TARVEX v{}", st.hostname,
                      localTimeText(st.env->wallNow(), "%Y-%m-%d %H:%M:%S"), freq, kAgentVersion));
  logInfo(st, "🐘 PostgreSQL", st.pg_version);
  int counted = st.metrics_success + st.metrics_failed;
  // 48 collected and 2 failed give 96.0%; a run that counted nothing shows 0.0% instead of
  // dividing by zero.
  double collected = counted > 0 ? static_cast<double>(st.metrics_success) / counted * 100 : 0;
  logInfo(st, "📊 Metrics",
          fmt::format("{} OK | Failures: {} | Collected: {:.1f}%", st.metrics_success,
                      st.metrics_failed, collected));
  logInfo(st, "🔑 Hash", st.payload_hash);
  logInfo(st, "✅ Execution", "Completed successfully");
  // The reply is taken in before the summary is printed, so an id first assigned by this upload
  // already gives a dashboard line.
  if (!st.server_id_ext.empty()) {
    logInfo(st, "🌐 Dashboard", fmt::format("{}/tvx/server/{}", panel_url, st.server_id_ext));
  }
  printText(formatSeparator("") + "\n");
}

bool claimNoticeDue(const AgentState& st) { return st.claim_pending && !st.claim_url.empty(); }
