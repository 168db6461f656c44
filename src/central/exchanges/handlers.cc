#include "central/exchanges/handlers.h"

#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/text.h"
#include "central/history/latest.h"
#include "central/http/rate_limit.h"
#include "central/http/service_metrics.h"
#include "central/store/secrets.h"
#include "protocol/messages.h"
#include "protocol/payload_format.h"
#include "protocol/wire.h"

namespace {

constexpr size_t kMaxTextField = 255;
// A host profile as agents build it is 1 to 4 KiB (one line per mounted
// file system being the part that grows); a PostgreSQL profile about as
// much. The caps leave room for hosts with hundreds of mounts, not for
// filling the database's disk.
constexpr size_t kMaxSystemProfileBytes = 64 << 10;
constexpr size_t kMaxProfileBytes = 4 << 20;

// The windows of the exchanges' limits, and what a refused client is told
// to wait (the limiter counts over a sliding window, so a whole one is safe).
constexpr std::chrono::seconds kRegisterWindow{60};
constexpr std::chrono::seconds kAssociateWindow{3600};

// The limits of one process. The service runs one context per process, so
// each limiter is made, once, from the first context that needs it.
RateLimiter& registrationLimiter(const ServiceContext& ctx) {
  static RateLimiter limiter(static_cast<size_t>(ctx.settings.register_per_min), kRegisterWindow);
  return limiter;
}
RateLimiter& associationLimiter(const ServiceContext& ctx) {
  static RateLimiter limiter(static_cast<size_t>(ctx.settings.associate_per_hour), kAssociateWindow);
  return limiter;
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

HttpResponse jsonReply(std::string body) {
  HttpResponse r;
  r.body = std::move(body);
  return r;
}

// The server of a live token, or the refusal for it. An agent the service
// has forgotten (an unknown token, and no known server named by X-Server-Id)
// is told to enroll again; a revoked token, or a token that does not match
// the server it names, is only refused, so a cloned host cannot take over a
// server by re-registering.
Step<TokenOwner> judgeOwner(AgentStore& store, const HttpRequest& req, const std::optional<TokenOwner>& owner,
                            bool main_only) {
  if (!owner) {
    std::string named = req.header(kHeaderServerId);
    bool known = false;
    if (!named.empty()) {
      auto k = store.serverKnown(named);
      if (!k) return std::unexpected(k.error());
      known = *k;
    }
    return refuse(FaultKind::kUnauthorized, "unknown token", known ? "" : "reregister");
  }
  if (owner->revoked) return refuse(FaultKind::kUnauthorized, "revoked token");
  if (main_only && owner->kind != "main") return refuse(FaultKind::kUnauthorized, "primary token required");
  return *owner;
}

// The presented bearer token looked up and judged.
Step<TokenOwner> authenticate(AgentStore& store, const HttpRequest& req, bool main_only) {
  std::string token = bearerToken(req);
  if (token.empty()) return refuse(FaultKind::kUnauthorized, "missing bearer token");
  auto owner = store.findToken(token);
  if (!owner) return std::unexpected(owner.error());
  return judgeOwner(store, req, *owner, main_only);
}

bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

Step<RegisterRequest> decodeRegister(const HttpRequest& req) {
  auto r = parseRegisterRequest(req.body);
  if (!r) return refuse(FaultKind::kBadRequest, "register body: " + r.error().message);
  for (auto [name, value] : {std::pair{"hostname", &r->hostname}, {"ip_address", &r->ip_address},
                             {"os", &r->os}, {"pg_version", &r->pg_version},
                             {"machine_id", &r->machine_id}, {"server_id_ext", &r->server_id_ext}}) {
    if (value->size() > kMaxTextField) {
      return refuse(FaultKind::kBadRequest, fmt::format("{} exceeds {} bytes", name, kMaxTextField));
    }
    if (hasNul(*value)) return refuse(FaultKind::kBadRequest, fmt::format("{} holds a NUL character", name));
  }
  if (r->fingerprint.size() != 16 || r->fingerprint.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return refuse(FaultKind::kBadRequest, "fingerprint must be 16 lower-case hex digits");
  }
  if (r->system_profile.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() >
      kMaxSystemProfileBytes) {
    return refuse(FaultKind::kBadRequest, "system_profile is too large");
  }
  return std::move(*r);
}

struct IngestHeaders {
  std::string token, frequency, collector_id, request_id;
  size_t original_size = 0;
  int64_t rtt_ms = 0, health_ms = 0;
  bool collector_sent = false;
};

Step<IngestHeaders> decodeIngestHeaders(const ServiceContext& ctx, const HttpRequest& req) {
  IngestHeaders h;
  if (req.header(kHeaderEncrypted) != kEnvelopeLabel) {
    return refuse(FaultKind::kBadRequest, fmt::format("X-Encrypted must be {}", kEnvelopeLabel));
  }
  std::string size = req.header(kHeaderOriginalSize);
  if (size.empty() || size.size() > 12 || size.find_first_not_of("0123456789") != std::string::npos) {
    return refuse(FaultKind::kBadRequest, "X-Original-Size must be a whole number");
  }
  h.original_size = static_cast<size_t>(std::stoull(size));
  if (h.original_size > ctx.settings.max_payload_bytes) {
    return refuse(FaultKind::kTooLarge, fmt::format("payload exceeds {} bytes", ctx.settings.max_payload_bytes));
  }
  h.frequency = req.header(kHeaderFrequency);
  h.collector_sent = req.has(kHeaderCollectorId);
  h.collector_id = req.header(kHeaderCollectorId);
  h.request_id = cutBytes(req.header(kHeaderRequestId), 128);
  std::string rtt = req.header(kHeaderRttMs);
  if (!rtt.empty() && rtt.size() < 12 && rtt.find_first_not_of("0123456789") == std::string::npos) {
    h.rtt_ms = std::stoll(rtt);
  }
  h.health_ms = nanoIdTime(req.header(kHeaderHealthNanoId));
  return h;
}

// The payload checked against its own framing and the request's headers.
Step<ParsedPayload> checkPayload(const std::string& text, const IngestHeaders& h) {
  if (text.size() != h.original_size) {
    return refuse(FaultKind::kBadRequest, fmt::format("payload is {} bytes, X-Original-Size says {}",
                                                      text.size(), h.original_size));
  }
  auto p = parsePayload(text);
  if (!p) return refuse(FaultKind::kBadRequest, "payload: " + p.error().message);
  if (h.collector_sent && !h.collector_id.empty() && h.collector_id != p->collector_id) {
    return refuse(FaultKind::kBadRequest, "X-Collector-Id does not match the payload's header line");
  }
  if (!h.frequency.empty() && toUpper(h.frequency) != p->footer.freq) {
    return refuse(FaultKind::kBadRequest, "X-Frequency does not match the payload's footer line");
  }
  if (p->footer.freq.size() > 16) return refuse(FaultKind::kBadRequest, "frequency is too long");
  return std::move(*p);
}

}  // namespace

std::string newNanoId(int64_t now_ms) {
  std::string digits;
  for (uint64_t v = static_cast<uint64_t>(now_ms); v > 0; v /= 36) {
    digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
  }
  return (digits.empty() ? "0" : digits) + "-" + randomText(12, "0123456789abcdefghijklmnopqrstuvwxyz");
}

int64_t nanoIdTime(const std::string& nano_id) {
  size_t dash = nano_id.find('-');
  if (dash == std::string::npos || dash == 0 || dash > 12) return 0;
  int64_t v = 0;
  for (char c : nano_id.substr(0, dash)) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'z' ? c - 'a' + 10 : -1;
    if (d < 0) return 0;
    v = v * 36 + d;
  }
  return v;
}

namespace {

// How long a token found live is taken as live for the judging of an
// upload's head, and how many such tokens are kept: past that many (more
// than a fleet's agents in one period), all are forgotten at once, which
// costs only the lookups they would have saved.
constexpr auto kAcceptedFor = std::chrono::seconds(60);
constexpr size_t kMaxAccepted = 65536;

struct AcceptedTokens {
  std::mutex mu;
  // The token's digest (never the token) and until when it is taken as live.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> until;
};

AcceptedTokens& acceptedTokens() {
  static AcceptedTokens tokens;
  return tokens;
}

}  // namespace

bool recentlyAccepted(const HttpRequest& head, std::chrono::steady_clock::time_point now) {
  std::string token = bearerToken(head);
  if (token.empty()) return false;
  std::string digest = digestOf(token);
  AcceptedTokens& a = acceptedTokens();
  std::lock_guard lock(a.mu);
  auto it = a.until.find(digest);
  return it != a.until.end() && now < it->second;
}

void rememberAccepted(const std::string& token, std::chrono::steady_clock::time_point now) {
  if (token.empty()) return;
  std::string digest = digestOf(token);
  AcceptedTokens& a = acceptedTokens();
  std::lock_guard lock(a.mu);
  if (a.until.size() >= kMaxAccepted && !a.until.contains(digest)) a.until.clear();
  a.until[digest] = now + kAcceptedFor;
}

Step<HttpResponse> handleHealth(const ServiceContext& ctx, AgentStore& store, const HttpRequest& req) {
  HealthResponse h;
  h.status = "h";
  h.ts = nowMs();
  h.nano_id = newNanoId(h.ts);
  h.version = kApiVersion;
  h.region = ctx.settings.region;
  bool sweep = !req.has(kHeaderAuthorization) && !req.has(kHeaderTokenMain) && !req.has(kHeaderTokenBack);
  if (sweep) {
    // The activation sweep asks whether registration can work: it needs the database.
    h.auth = store.answers() ? "ok" : "down";
    return jsonReply(healthResponseJson(h));
  }
  std::string token = bearerToken(req);
  if (token.empty()) token = req.header(kHeaderTokenMain);
  auto found = store.lookUpForHealth(token);
  if (!found) return std::unexpected(found.error());
  HttpResponse reply;
  if (found->owner && !found->owner->revoked) {
    rememberAccepted(token, std::chrono::steady_clock::now());
    h.server_id_ext = found->owner->server_id;
    h.cmd = found->cmd;
    reply.server_id = h.server_id_ext;
  }
  reply.body = healthResponseJson(h);
  return reply;
}

Step<HttpResponse> handleIngest(const ServiceContext& ctx, AgentStore& store, const HttpRequest& req) {
  IngestTimer timer;
  int64_t received_ms = nowMs();
  auto headers = decodeIngestHeaders(ctx, req);
  if (!headers) return std::unexpected(headers.error());
  std::string token = bearerToken(req);
  if (token.empty()) return refuse(FaultKind::kUnauthorized, "missing bearer token");

  // The token is checked by the statement that stores the payload, so the
  // envelope is opened first (no more work than for a good token: the body
  // is already read and capped). The answers keep their order: a request
  // refused for its content is answered for its token first, and a token
  // that is not live is refused whatever the payload.
  auto opened = openEnvelopeWithFrame(req.body, ctx.key, ctx.settings.max_payload_bytes);
  // A payload that opens past its cap is too large, not malformed.
  auto payload = opened ? checkPayload(opened->payload, *headers)
                 : opened.error().message.starts_with(kExpandsPast)
                     ? refuse(FaultKind::kTooLarge, fmt::format("payload exceeds {} bytes", ctx.settings.max_payload_bytes))
                     : refuse(FaultKind::kBadRequest, "envelope: " + opened.error().message);
  if (!payload) {
    auto owner = authenticate(store, req, false);
    if (!owner) return std::unexpected(owner.error());
    return std::unexpected(payload.error());
  }

  // Decoded once, here: what the payload adds to its server's newest values
  // is merged by the statement that stores it.
  LatestUpdate latest = latestUpdateOf(*payload);
  // The frame it came in is what is stored: it already holds the text
  // compressed at the agent's best level, for no work here.
  PayloadRecord record{sha256Hex(opened->payload).value_or(""), toLower(payload->footer.freq),
                       payload->collector_id, &opened->payload, &latest, &opened->frame};
  auto stored = store.storePayload(token, record);
  if (!stored) return std::unexpected(stored.error());
  auto owner = judgeOwner(store, req, stored->owner, false);
  if (!owner) return std::unexpected(owner.error());
  countPayloadStored(stored->duplicate);
  if (!stored->duplicate) countLinesDropped(latest.dropped_lines);

  APIResponse a;
  a.status = "ok";
  a.ack_id = stored->ack_id;
  a.message = stored->duplicate ? "already stored" : "stored";
  a.request_id = headers->request_id;
  a.server_id_ext = owner->server_id;
  TelemetryResponse t;
  t.nano_id = req.header(kHeaderHealthNanoId).substr(0, 64);
  t.ts_recebido = received_ms;
  t.ts_emitido = nowMs();
  t.rtt_ms = headers->rtt_ms;
  if (headers->health_ms > 0 && headers->health_ms <= received_ms) {
    t.ciclo_total_ms = received_ms - headers->health_ms;
  }
  t.latencia_rede_ms = static_cast<int64_t>(req.read_ms);
  a.telemetry = t;
  HttpResponse reply = jsonReply(apiResponseJson(a));
  reply.server_id = owner->server_id;
  return reply;
}

Step<void> precheckIngest(const ServiceContext& ctx, AgentStore& store, const HttpRequest& head) {
  if (auto headers = decodeIngestHeaders(ctx, head); !headers) return std::unexpected(headers.error());
  if (auto owner = authenticate(store, head, false); !owner) return std::unexpected(owner.error());
  rememberAccepted(bearerToken(head), std::chrono::steady_clock::now());
  return {};
}

Step<HttpResponse> handleRegister(const ServiceContext& ctx, AgentStore& store, const HttpRequest& req) {
  // Each registration stores a server: one source may not make them
  // without end. Counted before the body is read, refused ones included.
  if (!registrationLimiter(ctx).admit(req.peer, RateLimiter::Clock::now())) {
    return refuseTooMany("too many registrations from this address", static_cast<int>(kRegisterWindow.count()));
  }
  auto decoded = decodeRegister(req);
  if (!decoded) return std::unexpected(decoded.error());
  auto result = store.registerServer(*decoded, ctx.settings.region, serverIdPrefix(ctx.settings.region));
  if (!result) return std::unexpected(result.error());
  HttpResponse reply = jsonReply(registerResultJson(*result));
  reply.server_id = result->server_id_ext;
  return reply;
}

Step<HttpResponse> handleAssociate(const ServiceContext& ctx, AgentStore& store, const HttpRequest& req) {
  // Each answer says whether an address is a tenant's, and a success puts a
  // server in that tenant's fleet: every request counts, for its token and
  // for its source, whatever its answer.
  auto now = RateLimiter::Clock::now();
  std::string token = bearerToken(req);
  RateLimiter& limiter = associationLimiter(ctx);
  bool admitted = limiter.admit("a:" + req.peer, now);
  if (admitted && !token.empty()) admitted = limiter.admit("t:" + digestOf(token), now);
  if (!admitted) {
    return refuseTooMany("too many association requests", static_cast<int>(kAssociateWindow.count()));
  }
  auto body = parseAssociateRequest(req.body);
  if (!body) return refuse(FaultKind::kBadRequest, "associate body: " + body.error().message);
  if (body->email.empty() || body->email.size() > 254 || hasNul(body->email)) {
    return refuse(FaultKind::kBadRequest, "email must be 1 to 254 bytes");
  }
  auto owner = authenticate(store, req, true);
  if (!owner) return std::unexpected(owner.error());
  auto claimed = store.claimServer(owner->server_id, body->email);
  if (!claimed) return std::unexpected(claimed.error());
  switch (*claimed) {
    case ClaimOutcome::kClaimed: break;
    case ClaimOutcome::kNoTenant: return refuse(FaultKind::kNotFound, "email not registered");
    case ClaimOutcome::kNoServer: return refuse(FaultKind::kNotFound, "no such server");
    // Not asked for: the primary token proves the host.
    case ClaimOutcome::kWrongCode: return refuse(FaultKind::kForbidden, "wrong claim code");
    // A host cannot move a server to another tenant: its owner keeps it.
    case ClaimOutcome::kOtherTenant: return refuse(FaultKind::kForbidden, "server belongs to another tenant");
  }
  HttpResponse reply = jsonReply(R"({"status":"associated"})");
  reply.server_id = owner->server_id;
  return reply;
}

Step<HttpResponse> handleProfile(const ServiceContext&, AgentStore& store, const HttpRequest& req) {
  if (req.body.size() > kMaxProfileBytes) return refuse(FaultKind::kTooLarge, "profile is too large");
  auto profile = parseProfileRequest(req.body);
  if (!profile) return refuse(FaultKind::kBadRequest, "profile body: " + profile.error().message);
  std::string text = profile->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() > kMaxProfileBytes) return refuse(FaultKind::kTooLarge, "profile is too large");
  auto owner = authenticate(store, req, true);
  if (!owner) return std::unexpected(owner.error());
  if (auto s = store.storeProfile(owner->server_id, text); !s) return std::unexpected(s.error());
  HttpResponse reply = jsonReply(R"({"status":"stored"})");
  reply.server_id = owner->server_id;
  return reply;
}

Step<HttpResponse> handleDownload(const ServiceContext& ctx, const HttpRequest& req) {
  // The route table admits only the three published names. The build is
  // streamed from disk: many agents updating at once must not each hold a
  // copy of it in memory.
  std::string name = req.path.substr(1);
  std::string path = ctx.settings.release_dir + "/" + name;
  struct stat sb;
  if (stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) {
    return refuse(FaultKind::kNotFound, "no release published");
  }
  HttpResponse reply;
  reply.content_type = name.ends_with(kVersionSuffix) || name.ends_with(kChecksumSuffix)
                           ? "text/plain"
                           : "application/octet-stream";
  reply.file = path;
  return reply;
}
