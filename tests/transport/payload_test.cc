/*
 * Checks the payload's first and last lines and its hash, with a fake hostname command on PATH so
 * that the expected host hash can be worked out in the test.
 */
#include "transport/payload.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/crypto.h"
#include "test_support.h"

TEST(PayloadTest, HostHashComesFromHostnameDashF) {
  TempDir tools;
  ScopedPathPrefix path(tools.path);
  writeFakeTool(tools.path, "hostname", "printf 'db01\\n'");
  EXPECT_EQ(fqdnHash(systemEnv()), md5Hex("db01").value().substr(0, 12));
  // Blank output counts as no name at all. The changed result also shows that the hash is not
  // remembered between calls.
  writeFakeTool(tools.path, "hostname", "printf '   \\n'");
  EXPECT_EQ(fqdnHash(systemEnv()), md5Hex("unknown").value().substr(0, 12));
}

TEST(PayloadTest, HeaderAndFooterFraming) {
  TempDir tools;
  ScopedPathPrefix path(tools.path);
  writeFakeTool(tools.path, "hostname", "echo db01");
  std::string hash = md5Hex("db01").value().substr(0, 12);

  AgentState st;
  Payload started = startPayload(st);
  std::string payload = started.text;
  EXPECT_EQ(started.collector_id, payload.substr(1, payload.size() - 2));
  EXPECT_TRUE(std::regex_match(payload, std::regex("#AALL[0-9]{12}313249" + hash + "SN\n")))
      << payload;
  // 2 + 3 + 12 + 6 + 12 + 2 + 1: "#A", frequency, time, fixed digits, hash, "SN" and line break.
  EXPECT_EQ(payload.size(), 38u);

  st.metrics_attempted = 1000;
  st.metrics_success = 998;
  st.metrics_failed = 2;
  st.queries_run = 89;
  // Printed with three decimals, so 1.2344 becomes 1.234; the lower-case "all" below comes out as
  // ALL.
  st.slowest_seconds = 1.2344;
  std::string footer = footerLine(st, "all");
  EXPECT_TRUE(std::regex_match(
      footer, std::regex("#FALL[0-9]{12}313249" + hash +
                         "SN\\|1000\\|998\\|002\\|[0-9]+\\.[0-9]{4}\\|089\\|1\\.234\\|0\\.000\\|0%\n")))
      << footer;
}

TEST(PayloadTest, CalculateHashIsSha256Hex) {
  EXPECT_EQ(calculateHash("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
