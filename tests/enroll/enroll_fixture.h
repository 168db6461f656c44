#pragma once
// An enrolling host for in-process tests: the profile fixture host (fake
// tools, host root, metadata bases on loopback), a fake central service over
// TLS for the region "br", a virtual clock with the jitter unit at zero, and a
// temporary directory for the state and identity files.

#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "enroll/profile_fixture.h"
#include "fake_central.h"
#include "test_support.h"

inline const nlohmann::json kRegisterReply = {{"token_main", "tok-main-1"},
                                             {"token_back", "tok-back-1"},
                                             {"short_code", "K7Q2"},
                                             {"claim_url", "ignored"},
                                             {"server_id_ext", "srvB7x9"},
                                             {"status", "registered"}};

// Timings vary: every "<digits>.<3 digits>s" becomes "0.000s" (same width for
// times under ten seconds).
inline std::string withoutTimings(const std::string& out) {
  return std::regex_replace(out, std::regex("[0-9]+\\.[0-9]{3}s"), "0.000s");
}

struct EnrollingHost {
  ProfileHost host;
  FakeCentral fake;
  ScopedEnv trust{"SSL_CERT_FILE", fake.caFile()};
  TempDir dir;
  std::string token_path = dir.file("pg_vardell.toml");
  std::string id_path = dir.file("pg_vardell.id");
  AgentState& st = host.st;
  // Retry waits and jitter run on this clock: nothing waits for real.
  VirtualEnv clock;
  std::string out;

  EnrollingHost() {
    st.env = &clock;
    st.settings.values["jitter_unit_ms"] = "0";
    setIngestHosts(fake.hostPort(), fake.hostPort(), fake.hostPort());
    st.settings.values["br_panel_host"] = "127.0.0.1:1";
    st.color_red = st.color_green = st.color_yellow = st.color_cyan = st.color_reset = "";
    host.tool("hostname", "if [ \"$1\" = -I ]; then echo '10.0.0.5 10.0.0.6'; else echo db-test; fi");
    fake.setRoute("POST /tvx/v3x/auth/register", {jsonReply(kRegisterReply)});
  }

  void setIngestHosts(const std::string& a, const std::string& b, const std::string& c) {
    st.settings.values["br_ingest_hosts"] = a + "," + b + "," + c;
  }

  // The health address of an ingest host, as the sweep shows its base.
  static std::string base(const std::string& host_port) { return "https://" + host_port; }

  // Captures stdout around `call`; returns the error text ("" on success).
  template <typename Call>
  std::string capture(Call call) {
    testing::internal::CaptureStdout();
    auto r = call();
    out = withoutTimings(testing::internal::GetCapturedStdout());
    return r ? "" : r.error().message;
  }
};
