// Every JSON record both programs exchange: what one side writes, the other
// reads back unchanged; wrong types and hostile nesting are refused.
#include "protocol/messages.h"

#include <gtest/gtest.h>

#include "protocol/wire.h"

// Starts with every member set apart from the two that must vanish: the empty cmd and
// server_id_ext leave no key behind. The remaining keys come out in alphabetical order, which is
// what lets the whole text be compared.
TEST(MessagesTest, HealthReplyRoundTripAndOmittedMembers) {
  HealthResponse h{"h", "nano", "3.0", "br", "", "", "ok", 1765700000000};
  EXPECT_EQ(healthResponseJson(h),
            R"({"auth":"ok","i":"nano","r":"br","s":"h","t":1765700000000,"v":"3.0"})");
  h.cmd = "profile";
  h.server_id_ext = "srvB1";
  h.auth.clear();
  auto back = parseHealthResponse(healthResponseJson(h));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->cmd, "profile");
  EXPECT_EQ(back->server_id_ext, "srvB1");
  // The value needs more than 32 bits, so this also shows the timestamp crossing JSON as a 64-bit
  // integer.
  EXPECT_EQ(back->ts, 1765700000000);
}

TEST(MessagesTest, IngestReplyRoundTrip) {
  APIResponse r;
  r.status = "ok";
  r.ack_id = "ack-1";
  // Five different numbers, so swapping two fields in the writer or the reader would show in the
  // checks below.
  r.telemetry = TelemetryResponse{"n", 1, 2, 3, 4, 5};
  auto back = parseAPIResponse(apiResponseJson(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ack_id, "ack-1");
  ASSERT_TRUE(back->telemetry);
  EXPECT_EQ(back->telemetry->ciclo_total_ms, 3);
  EXPECT_EQ(back->telemetry->rtt_ms, 4);
  EXPECT_EQ(back->telemetry->latencia_rede_ms, 5);
  EXPECT_EQ(errorJson("token refused", "reregister"), R"({"cmd":"reregister","error":"token refused"})");
  // An error body goes through the same parser as an accepted reply, which is how a command
  // reaches the program from a failed upload.
  EXPECT_EQ(parseAPIResponse(errorJson("token refused", "reregister"))->cmd, "reregister");
}

TEST(MessagesTest, RegisterRequestAndResultRoundTrip) {
  RegisterRequest q{"db1", "10.0.0.1", "Debian", "15.4", "0123456789abcdef", "m", "srvB9",
                    {{"cpu_cores", "4"}}};
  // The request is dumped because its parser takes text, whereas decodeRegisterResult below takes
  // the JSON value itself.
  auto back = parseRegisterRequest(registerRequestJson(q).dump());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->hostname, "db1");
  EXPECT_EQ(back->server_id_ext, "srvB9");
  EXPECT_EQ(back->system_profile["cpu_cores"], "4");
  RegisterResult r{"tm", "tb", "K7Q2", "u", "srvB1", "orphan"};
  auto result = decodeRegisterResult(registerResultJson(r));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->token_back, "tb");
  EXPECT_EQ(result->short_code, "K7Q2");
}

TEST(MessagesTest, RefusedBodies) {
  struct Case {
    std::string body;
    std::string error;
  };
  // The last body is well-formed JSON, so only the depth rule can refuse it: 100 open brackets
  // against a limit of 64.
  const Case cases[] = {
      {"[1]", "expected an object, got array"},
      {R"({"hostname":5})", "member \"hostname\" must be a string, not number"},
      {R"({"system_profile":[]})", "member \"system_profile\" is not an object"},
      {std::string(100, '[') + std::string(100, ']'), "JSON nested deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    auto r = parseRegisterRequest(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message, c.error);
  }
  EXPECT_FALSE(parseRegisterRequest("not json"));
  EXPECT_EQ(parseAssociateRequest(R"({"email":["a"]})").error().message,
            "member \"email\" must be a string, not array");
  EXPECT_EQ(parseAssociateRequest(associateRequestJson({"a@b.test"}))->email, "a@b.test");
  EXPECT_EQ(parseProfileRequest(R"({"pg_profile":1})").error().message,
            "member \"pg_profile\" is not an object");
  EXPECT_EQ(parseProfileRequest(profileRequestJson({{"port", "5432"}}))->at("port"), "5432");
}

TEST(MessagesTest, LongTokensTravelShortened) {
  EXPECT_EQ(compressTokenForTransmission(std::string(63, 'a')), std::string(63, 'a'));
  // The replacement is 22 characters whatever the token's length: a 16-byte MD5 digest in URL-safe
  // Base64 without its two padding signs.
  EXPECT_EQ(compressTokenForTransmission(std::string(100, 'x')), "rtVj7K-0vMVlTFl6QhVHsg");
}
