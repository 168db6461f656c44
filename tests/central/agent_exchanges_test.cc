// The agents' exchanges in process, through the route table, against a
// store held in memory: what each answers for each state of a token, a
// server, a tenant and the store itself. The same answers against the real
// service and PostgreSQL are pinned by bad_input_test.cc and agent_e2e_test.cc.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "central/config/context.h"
#include "central/exchanges/handlers.h"
#include "central/routes/routes.h"
#include "central/store/agent_store.h"
#include "central/store/connection.h"
#include "protocol/envelope.h"
#include "protocol/messages.h"
#include "protocol/payload_format.h"
#include "protocol/wire.h"

namespace {

// Servers, tokens, tenants, commands, payloads and profiles in maps; when
// `broken`, every call fails as a statement on a lost connection does.
class MemoryAgentStore final : public AgentStore {
 public:
  bool broken = false;
  std::map<std::string, TokenOwner> tokens;           // presented text -> owner
  std::map<std::string, std::string> tenant_of;       // server -> tenant ("" for an orphan)
  std::map<std::string, std::vector<std::string>> commands;  // server -> queued words, oldest first
  std::set<std::string> tenants;
  std::map<std::pair<std::string, std::string>, std::string> acks;  // (server, sha256) -> ack id
  std::map<std::string, std::string> profiles;        // server -> newest profile

  bool answers() override { return !broken; }

  Step<std::optional<TokenOwner>> findToken(const std::string& presented) override {
    if (broken) return lost();
    auto t = tokens.find(presented);
    return t == tokens.end() ? std::nullopt : std::optional(t->second);
  }
  Step<bool> serverKnown(const std::string& server_id) override {
    if (broken) return lost();
    return tenant_of.contains(server_id);
  }
  Step<HealthLookup> lookUpForHealth(const std::string& presented) override {
    auto owner = findToken(presented);
    if (!owner) return std::unexpected(owner.error());
    HealthLookup found{*owner, ""};
    if (*owner && !(*owner)->revoked) {
      auto& queue = commands[(*owner)->server_id];
      if (!queue.empty()) {
        found.cmd = queue.front();
        queue.erase(queue.begin());
      }
    }
    return found;
  }
  Step<StoredPayload> storePayload(const std::string& presented, const PayloadRecord& p) override {
    auto owner = findToken(presented);
    if (!owner) return std::unexpected(owner.error());
    StoredPayload out{*owner, "", false};
    if (!*owner || (*owner)->revoked) return out;
    auto [ack, added] = acks.try_emplace({(*owner)->server_id, p.sha256}, "ack-" + std::to_string(acks.size() + 1));
    out.ack_id = ack->second;
    out.duplicate = !added;
    return out;
  }
  Step<RegisterResult> registerServer(const RegisterRequest& req, const std::string& region,
                                      const std::string& prefix) override {
    if (broken) return lost();
    RegisterResult r;
    r.server_id_ext = prefix + req.hostname;
    r.token_main = "main-" + req.hostname;
    r.token_back = "back-" + req.hostname;
    r.short_code = "CODE" + region;
    r.claim_url = claimPath(r.server_id_ext, r.short_code);
    r.status = "registered";
    tenant_of[r.server_id_ext] = "";
    tokens[r.token_main] = {r.server_id_ext, "main", false};
    tokens[r.token_back] = {r.server_id_ext, "back", false};
    return r;
  }
  Step<ClaimOutcome> claimServer(const std::string& server_id, const std::string& email) override {
    if (broken) return lost();
    if (!tenants.contains(email)) return ClaimOutcome::kNoTenant;
    auto server = tenant_of.find(server_id);
    if (server == tenant_of.end()) return ClaimOutcome::kNoServer;
    if (!server->second.empty() && server->second != email) return ClaimOutcome::kOtherTenant;
    server->second = email;
    return ClaimOutcome::kClaimed;
  }
  Step<void> storeProfile(const std::string& server_id, const std::string& profile) override {
    if (broken) return lost();
    profiles[server_id] = profile;
    return {};
  }

 private:
  static std::unexpected<Fault> lost() { return std::unexpected(databaseFault(Error{"connection lost"})); }
};

constexpr const char* kPassphrase = "agent-exchanges-test-passphrase-xyz";

std::string payloadText(int n) {
  return formatHeaderLine("060526140327", "313249", "abcdef012345") + "CPU_USAGE|" + std::to_string(n) +
         "|0.012\n" + formatFooterLine({"03M", "060526140339", "313249", "abcdef012345", 1, 1, 0, 0.5, 0, 0.012});
}

// A reply body without what the service's clock and its random exchange
// identifiers put in it.
std::string withoutClock(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return body;
  j.erase("t");
  j.erase("i");
  if (j.contains("telemetry")) {
    j["telemetry"].erase("ts_emitido");
    j["telemetry"].erase("ts_recebido");
  }
  return j.dump();
}

// One request and its answer. The cases of a table run in order on one
// store, so a case sees what those before it stored.
struct Case {
  const char* what;
  HttpRequest req;
  bool broken;  // the store fails every call
  int status;
  std::string body;  // without the clock's members
};

class AgentExchangesTest : public testing::Test {
 protected:
  AgentExchangesTest() {
    ctx_.settings.region = "br";
    ctx_.key = *envelopeKey(kPassphrase);
    // Three hosts: two live, with the primary and the backup token, one of
    // them with a command waiting; one whose tokens were revoked.
    for (auto [server, tenant] : {std::pair{"srvBlive", ""}, {"srvBcmd", ""}, {"srvBgone", ""},
                                  {"srvBother", "other@example.test"}}) {
      store_.tenant_of[server] = tenant;
    }
    store_.tokens = {{"live-main", {"srvBlive", "main", false}},
                     {"live-back", {"srvBlive", "back", false}},
                     {"cmd-main", {"srvBcmd", "main", false}},
                     {"gone-main", {"srvBgone", "main", true}},
                     {"other-main", {"srvBother", "main", false}}};
    store_.commands["srvBcmd"] = {"profile"};
    store_.tenants = {"owner@example.test", "other@example.test"};
  }

  // One request as the service handles it: judged by its head first where
  // the route asks for that, then run.
  HttpResponse exchange(HttpRequest req) {
    req.peer = "127.0.0.1";
    HttpRequest head = req;
    head.body.clear();
    if (auto refused = precheckRequest(ctx_, store_, head)) return *refused;
    return dispatch(ctx_, store_, req);
  }

  void expectAnswers(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      store_.broken = c.broken;
      HttpResponse r = exchange(c.req);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(withoutClock(r.body), c.body);
    }
    store_.broken = false;
  }

  ServiceContext ctx_;
  MemoryAgentStore store_;
};

HttpRequest request(const std::string& method, const std::string& path, const std::string& token,
                    std::string body = "") {
  HttpRequest req;
  req.method = method;
  req.path = path;
  if (!token.empty()) req.headers[kHeaderAuthorization] = kBearerPrefix + token;
  req.body = std::move(body);
  return req;
}

HttpRequest ingest(const std::string& token, const std::string& text,
                   std::map<std::string, std::string> changed = {}) {
  HttpRequest req = request("POST", kIngestPath, token, *sealEnvelope(text, *envelopeKey(kPassphrase)));
  req.headers[kHeaderEncrypted] = kEnvelopeLabel;
  req.headers[kHeaderOriginalSize] = std::to_string(text.size());
  req.headers[kHeaderFrequency] = "03m";
  req.headers[kHeaderCollectorId] = text.substr(1, 36);
  req.headers[kHeaderRequestId] = "req-1";
  for (auto& [name, value] : changed) req.headers[name] = value;
  return req;
}

TEST_F(AgentExchangesTest, Health) {
  HttpRequest sweep = request("GET", kHealthPath, "");
  const std::vector<Case> cases = {
      {"activation sweep", sweep, false, 200, R"({"auth":"ok","r":"br","s":"h","v":"3.0"})"},
      {"activation sweep, store down", sweep, true, 200, R"({"auth":"down","r":"br","s":"h","v":"3.0"})"},
      {"live token", request("GET", kHealthPath, "live-main"), false, 200,
       R"({"r":"br","s":"h","sid":"srvBlive","v":"3.0"})"},
      {"live token with a command", request("GET", kHealthPath, "cmd-main"), false, 200,
       R"({"c":"profile","r":"br","s":"h","sid":"srvBcmd","v":"3.0"})"},
      {"the command was delivered once", request("GET", kHealthPath, "cmd-main"), false, 200,
       R"({"r":"br","s":"h","sid":"srvBcmd","v":"3.0"})"},
      {"revoked token", request("GET", kHealthPath, "gone-main"), false, 200, R"({"r":"br","s":"h","v":"3.0"})"},
      {"unknown token", request("GET", kHealthPath, "not-a-token"), false, 200, R"({"r":"br","s":"h","v":"3.0"})"},
      {"store down", request("GET", kHealthPath, "live-main"), true, 503, R"({"error":"database error"})"},
  };
  expectAnswers(cases);
}

TEST_F(AgentExchangesTest, Ingest) {
  std::string text = payloadText(1);
  HttpRequest flipped = ingest("not-a-token", text);
  flipped.body[flipped.body.size() / 2] = flipped.body[flipped.body.size() / 2] == 'A' ? 'B' : 'A';
  HttpRequest named = ingest("not-a-token", text);
  named.headers[kHeaderServerId] = "srvBlive";
  const std::string stored =
      R"({"ack_id":"ack-1","message":"stored","request_id":"req-1","server_id_ext":"srvBlive","status":"ok",)"
      R"("telemetry":{"ciclo_total_ms":0,"latencia_rede_ms":0,"nano_id":"","rtt_ms":0}})";
  std::string again = stored;
  again.replace(again.find("\"stored\""), 8, "\"already stored\"");
  const std::vector<Case> cases = {
      {"accepted", ingest("live-main", text), false, 200, stored},
      {"sent again: the first acknowledgement", ingest("live-main", text), false, 200, again},
      {"revoked token", ingest("gone-main", payloadText(2)), false, 401, R"({"error":"revoked token"})"},
      {"unknown token of a forgotten host", ingest("not-a-token", text), false, 401,
       R"({"cmd":"reregister","error":"unknown token"})"},
      {"unknown token naming a known server", named, false, 401, R"({"error":"unknown token"})"},
      // Answered for its token before what its body holds.
      {"unknown token, flipped ciphertext byte", flipped, false, 401,
       R"({"cmd":"reregister","error":"unknown token"})"},
      // Refused from the request alone: the failing store is never reached.
      {"no token", ingest("", text), true, 401, R"({"error":"missing bearer token"})"},
      {"unknown envelope label", ingest("live-main", text, {{kHeaderEncrypted, "rot13"}}), true, 400,
       R"({"error":"X-Encrypted must be aes-256-gcm-zstd22"})"},
      {"original size over the cap", ingest("live-main", text, {{kHeaderOriginalSize, "99999999"}}), true, 413,
       R"({"error":"payload exceeds 1048576 bytes"})"},
      {"store down", ingest("live-main", payloadText(3)), true, 503, R"({"error":"database error"})"},
  };
  expectAnswers(cases);
  EXPECT_EQ(store_.acks.size(), 1u);
}

// An agent's upload right after its health check found its token live is
// not judged by its head again (a statement and a trip through the worker
// pool saved per run); the store still judges the token, so one revoked
// meanwhile is refused all the same. Tokens never found live, or found
// revoked, are judged by the head, and a minute on so are the others.
TEST_F(AgentExchangesTest, AnUploadRightAfterItsHealthCheckIsNotJudgedByItsHeadAgain) {
  store_.tokens["fresh-main"] = {"srvBfresh", "main", false};
  store_.tenant_of["srvBfresh"] = "owner@example.test";
  auto head = [](const std::string& token) {
    HttpRequest h = ingest(token, payloadText(4));
    h.body.clear();
    return h;
  };
  EXPECT_TRUE(planRequest(head("fresh-main")).precheck);
  EXPECT_EQ(exchange(request("GET", kHealthPath, "fresh-main")).status, 200);
  EXPECT_FALSE(planRequest(head("fresh-main")).precheck);
  EXPECT_TRUE(recentlyAccepted(head("fresh-main"), std::chrono::steady_clock::now() + std::chrono::seconds(59)));
  EXPECT_FALSE(recentlyAccepted(head("fresh-main"), std::chrono::steady_clock::now() + std::chrono::seconds(61)));
  // Health of a revoked or unknown token remembers nothing.
  EXPECT_EQ(exchange(request("GET", kHealthPath, "gone-main")).status, 200);
  EXPECT_EQ(exchange(request("GET", kHealthPath, "not-a-token")).status, 200);
  EXPECT_TRUE(planRequest(head("gone-main")).precheck);
  EXPECT_TRUE(planRequest(head("not-a-token")).precheck);
  // Revoked after its health check: the body is read, the store refuses it.
  store_.tokens["fresh-main"].revoked = true;
  HttpResponse late = dispatch(ctx_, store_, ingest("fresh-main", payloadText(4)));
  EXPECT_EQ(late.status, 401);
  EXPECT_EQ(late.body, R"({"error":"revoked token"})");
  EXPECT_TRUE(store_.acks.empty());
}

TEST_F(AgentExchangesTest, RegisterAssociateAndProfile) {
  std::string host =
      registerRequestJson({"db-new", "10.0.0.9", "Debian", "15", "0123456789abcdef", "mid", "", {}}).dump();
  auto associate = [](const std::string& token, const std::string& email) {
    return request("POST", kAssociatePath, token, associateRequestJson({email}));
  };
  auto profile = [](const std::string& token, const nlohmann::json& p) {
    return request("POST", kProfilePath, token, profileRequestJson(p));
  };
  const std::vector<Case> cases = {
      {"register", request("POST", kRegisterPath, "", host), false, 200,
       R"({"claim_url":"/tvx/server/srvBdb-new?code=CODEbr","server_id_ext":"srvBdb-new","short_code":"CODEbr",)"
       R"("status":"registered","token_back":"back-db-new","token_main":"main-db-new"})"},
      {"register: bad fingerprint, refused before the store",
       request("POST", kRegisterPath, "", R"({"hostname":"db1","fingerprint":"x"})"), true, 400,
       R"({"error":"fingerprint must be 16 lower-case hex digits"})"},
      {"register: store down", request("POST", kRegisterPath, "", host), true, 503, R"({"error":"database error"})"},
      {"associate: tenant unknown", associate("main-db-new", "nobody@example.test"), false, 404,
       R"({"error":"email not registered"})"},
      {"associate: tenant known", associate("main-db-new", "owner@example.test"), false, 200,
       R"({"status":"associated"})"},
      {"associate: backup token", associate("live-back", "owner@example.test"), false, 401,
       R"({"error":"primary token required"})"},
      {"associate: another tenant's server", associate("other-main", "owner@example.test"), false, 403,
       R"({"error":"server belongs to another tenant"})"},
      {"associate: revoked token", associate("gone-main", "owner@example.test"), false, 401,
       R"({"error":"revoked token"})"},
      {"profile", profile("live-main", {{"replication_role", "primary"}}), false, 200, R"({"status":"stored"})"},
      {"profile over 4 MiB, refused before the store", profile("live-main", {{"n", std::string(4 << 20, 'x')}}),
       true, 413, R"({"error":"profile is too large"})"},
      {"profile: unknown token", profile("not-a-token", {{"n", 1}}), false, 401,
       R"({"cmd":"reregister","error":"unknown token"})"},
      {"profile: store down", profile("live-main", {{"n", 1}}), true, 503, R"({"error":"database error"})"},
  };
  expectAnswers(cases);
  EXPECT_EQ(store_.tenant_of.at("srvBdb-new"), "owner@example.test");
  EXPECT_EQ(store_.tenant_of.at("srvBother"), "other@example.test");
  EXPECT_EQ(store_.profiles, (std::map<std::string, std::string>{{"srvBlive", R"({"replication_role":"primary"})"}}));
}

}  // namespace
