#pragma once
// A host registered with a running service straight over HTTPS, and its
// payloads sealed and uploaded, for tests that write the payloads
// themselves instead of running the agent.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/http.h"
#include "central/central_service.h"
#include "protocol/envelope.h"
#include "protocol/messages.h"
#include "protocol/wire.h"

struct RegisteredHost {
  std::string token, server_id;
};

// Registers host "db1" whose profile gives the time zone `timezone`.
inline std::optional<RegisteredHost> registerHost(const CentralService& service, const std::string& timezone) {
  RegisterRequest req{"db1", "10.0.0.1", "Debian", "15", "0123456789abcdef", "m", "", {}};
  req.system_profile = {{"timezone", timezone}};
  HttpExchange reg = httpExchange("POST", service.url(kRegisterPath), {}, registerRequestJson(req).dump(),
                                  std::chrono::seconds(20));
  auto who = decodeRegisterResult(reg.reply.body);
  EXPECT_TRUE(who) << reg.reply.body;
  if (!who) return std::nullopt;
  return RegisteredHost{who->token_main, who->server_id_ext};
}

// Seals `text` with the tests' passphrase and uploads it under `token`;
// expects it accepted and returns the reply's status.
inline long uploadPayload(const CentralService& service, const std::string& token, const std::string& text) {
  HttpExchange up = httpExchange("POST", service.url(kIngestPath),
                                 {{kHeaderAuthorization, kBearerPrefix + token},
                                  {kHeaderEncrypted, kEnvelopeLabel},
                                  {kHeaderOriginalSize, std::to_string(text.size())}},
                                 *sealEnvelope(text, *envelopeKey(kCentralPassphrase)), std::chrono::seconds(20));
  EXPECT_EQ(up.reply.status, 200) << up.reply.body;
  return up.reply.status;
}
