/*
 * Runs re-registration from start to end against a fake central service and compares the printed
 * lines, the files left behind and the requests sent. The path under test reads the identity file,
 * clears the old tokens, picks the region, checks the service's health, registers and then stores
 * the new identity. The host fixture holds the agent state, the file paths, the fake and the
 * captured output. Each test sets the health route before the run, because its answer decides
 * whether registration is attempted.
 */
#include "enroll/reregister.h"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "enroll/enroll_fixture.h"
#include "enroll/state_files.h"

namespace {

// Method and path together form the key under which the fake keeps its replies.
const char* kHealth = "GET /tvx/v3x/health";

std::string rule() {
  std::string line = "[REREG] ";
  for (int i = 0; i < 72; ++i) line += "═";
  return line + "\n";
}

// Returns the body of the first registration request, or an empty string if none arrived, so a
// test can also use it to show that nothing was registered.
std::string registeredBody(const FakeCentral& fake) {
  for (const RecordedRequest& r : fake.requests()) {
    if (r.path == "/tvx/v3x/auth/register") return r.body;
  }
  return "";
}

TEST(Reregistration, FailureLeavesTheTokensClearedAndCommentsKept) {
  EnrollingHost h;
  StateFileValues old{"db-test", "srvB123", "m-1", "br", "old-main", "old-back"};
  // The state file starts with both tokens filled in, so clearing them shows as a change.
  std::string before = sanitizedStateText(formatStateFile(old, "https://support.test"));
  writeTestFile(h.token_path, before, 0600);
  writeTestFile(h.id_path, "server_id_ext = \"srvB123\"\ncreated_at    = 1\nregion        = \"br\"\n");
  // The service answers, but reports its auth part as down. The run therefore fails after the
  // tokens were cleared and before anything is registered.
  h.fake.setRoute(kHealth, {jsonReply({{"auth", "down"}})});
  // reregister returns the error text, and an empty string means success. What it printed is left
  // in h.out.
  EXPECT_EQ(h.capture([&] { return reregister(h.st, h.token_path); }),
            "no auth-render reachable through any API");
  EXPECT_TRUE(h.out.starts_with(rule() +
                                "[REREG] Starting re-registration...\n"
                                "[REREG] Server ID : srvB123\n"
                                "[REREG] Region    : br\n"
                                "[REREG] Tokens cleared from TOML\n"
                                "[REREG] Using region from .id: br\n\n[INFO] Service Check: "))
      << h.out;
  EXPECT_TRUE(h.out.ends_with(
      "\n[REREG] ❌ Re-registration failed: no auth-render reachable through any API\n"))
      << h.out;
  // The expected text is the old one with just the two token values emptied, so any other change
  // to the file, comments included, fails the comparison.
  std::string after = replaceFirst(replaceFirst(before, "token_main = \"old-main\"", "token_main = \"\""),
                                   "token_back = \"old-back\"", "token_back = \"\"");
  EXPECT_EQ(readTestFile(h.token_path), after);
  // The identity file survives the failure, so a later run can still send the same identifier.
  EXPECT_EQ(readTestFile(h.id_path),
            "server_id_ext = \"srvB123\"\ncreated_at    = 1\nregion        = \"br\"\n");
}

TEST(Reregistration, SendsTheKeptIdentifierUnderTheIdentityFileRegion) {
  EnrollingHost h;
  RefusingPort br;  // the region of the state would fail: the identity file's region decides
  h.setIngestHosts(br.hostPort(), br.hostPort(), br.hostPort());
  // The list is filled with three entries because a shorter one would leave placeholder addresses
  // in the region table.
  h.st.settings.values["au_ingest_hosts"] =
      h.fake.hostPort() + "," + h.fake.hostPort() + "," + h.fake.hostPort();
  h.st.settings.values["au_panel_host"] = "127.0.0.1:2";
  h.st.region = "br";
  // The identifier lacks the usual prefix, which brings a warning but doesn't stop the run. The
  // region comes from the file's own entry.
  writeTestFile(h.id_path, "server_id_ext = \"xyz99\"\ncreated_at    = 1\nregion        = \"au\"\n");
  h.fake.setRoute(kHealth, {jsonReply({{"auth", "ok"}})});
  nlohmann::json reply = kRegisterReply;
  // The reply assigns a different identifier from the one sent, so the checks can tell which of
  // the two ended up where.
  reply["server_id_ext"] = "srvA42";
  h.fake.setRoute("POST /tvx/v3x/auth/register", {jsonReply(reply)});
  ASSERT_EQ(h.capture([&] { return reregister(h.st, h.token_path); }), "") << h.out;
  EXPECT_TRUE(h.out.starts_with(rule() +
                                "[REREG] Starting re-registration...\n"
                                "[REREG] WARNING: server_id 'xyz99' has unexpected prefix\n"
                                "[REREG] Server ID : xyz99\n"
                                "[REREG] Region    : au\n"
                                "[REREG] No TOML found — clean registration\n"
                                "[REREG] Using region from .id: au\n"))
      << h.out;
  EXPECT_NE(h.out.find("[INFO] Register: Re-registration detected (id=xyz99)\n"), std::string::npos);
  EXPECT_TRUE(h.out.ends_with(
      "[REREG] ✅ Re-registration complete. Server is now orphan — claim in dashboard.\n" + rule()))
      << h.out;
  // The request carries the old identifier, while the state, the claim address and the identity
  // file carry the new one. The claim address uses the au panel host set above, which shows that
  // the region changed before it was built.
  EXPECT_EQ(nlohmann::json::parse(registeredBody(h.fake))["server_id_ext"], "xyz99");
  EXPECT_EQ(h.st.region, "au");
  EXPECT_EQ(h.st.server_id_ext, "srvA42");
  EXPECT_EQ(h.st.claim_url, "https://127.0.0.1:2/tvx/server/srvA42");
  std::string state = readTestFile(h.token_path);
  EXPECT_NE(state.find("region     = \"au\""), std::string::npos);
  EXPECT_TRUE(state.ends_with("last_update_check = 0\njitter     = 0\n")) << state;
  EXPECT_EQ(readIDFile(h.id_path), std::make_pair(std::string("srvA42"), std::string("au")));
}

// Runs started together may all get the central service's command; the first
// re-registers, the others take its tokens. The operator's option always
// registers.
TEST(Reregistration, CommandFromCentralTakesTokensAnotherRunJustGot) {
  for (ReregisterOrder order : {ReregisterOrder::kHealthCommand, ReregisterOrder::kOperator}) {
    bool central = order == ReregisterOrder::kHealthCommand;
    SCOPED_TRACE(central ? "central" : "operator");
    EnrollingHost h;
    h.fake.setRoute(kHealth, {jsonReply({{"auth", "ok"}})});
    // The file holds other tokens than the state in memory below. That difference is the sign that
    // another run has registered in the meantime.
    StateFileValues renewed{"db-test", "srvB555", "m-1", "br", "renewed-main", "renewed-back"};
    writeTestFile(h.token_path, formatStateFile(renewed, "https://support.test"), 0600);
    h.st.token_main = "old-main";
    h.st.token_back = "old-back";
    ASSERT_EQ(h.capture([&] { return reregister(h.st, h.token_path, order); }), "") << h.out;
    // The whole output is compared here, so a service check or a cleared token would show up as an
    // extra line. The state takes its tokens and identifier from the file, which must stay byte
    // for byte as it was.
    if (central) {
      EXPECT_EQ(h.out, rule() +
                           "[REREG] Starting re-registration...\n"
                           "[REREG] Another run has just re-registered this server — using its "
                           "tokens\n" +
                           rule());
      EXPECT_EQ(registeredBody(h.fake), "");
      EXPECT_EQ(h.st.token_main, "renewed-main");
      EXPECT_EQ(h.st.token_back, "renewed-back");
      EXPECT_EQ(h.st.server_id_ext, "srvB555");
      EXPECT_EQ(readTestFile(h.token_path),
                formatStateFile(renewed, "https://support.test"));
    } else {
      // The same starting point with the operator's order registers regardless, and the token held
      // afterwards is neither the old one nor the one from the file.
      EXPECT_NE(registeredBody(h.fake), "");
      EXPECT_EQ(h.st.token_main, "tok-main-1");
    }
  }
}

TEST(Reregistration, WithoutIdentityFileRegistersAsFirstTime) {
  EnrollingHost h;
  h.fake.setRoute(kHealth, {jsonReply({{"auth", "ok"}})});
  ASSERT_EQ(h.capture([&] { return reregister(h.st, h.token_path); }), "");
  EXPECT_TRUE(h.out.starts_with(rule() +
                                "[REREG] Starting re-registration...\n"
                                "[REREG] No .id file found — running as first registration\n"
                                "[REREG] No TOML found — clean registration\n\n"))
      << h.out;
  // With no earlier identity the member is still sent, as an empty string, and the region stays
  // br.
  EXPECT_EQ(nlohmann::json::parse(registeredBody(h.fake))["server_id_ext"], "");
  EXPECT_EQ(h.st.region, "br");
}

}  // namespace
