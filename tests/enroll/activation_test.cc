/*
 * Runs enrollment inside the test process against servers on loopback and compares the console
 * text, the two files written and the AgentState left behind. An enrollment case builds an
 * EnrollingHost, sets the health and register replies on its fake, then calls activateEnterprise
 * or checkOrActivate within capture, which returns the error text and fills h.out. Replies and
 * settings must therefore be in place before that call, and h.out is read after it. The
 * ActivationCheck cases start from a state file and a bare AgentState instead.
 */
#include "enroll/activation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/console.h"
#include "base/text.h"
#include "enroll/enroll_fixture.h"
#include "enroll/loopback_http.h"
#include "enroll/registration.h"
#include "enroll/state_files.h"

namespace {

using nlohmann::json;

const char* kHealth = "GET /tvx/v3x/health";
const char* kRegister = "POST /tvx/v3x/auth/register";

// The time is a constant 0.000s because the run's clock is virtual and moves only when something
// sleeps on it. Callers pass "auth:ok" with two blanks behind it, which makes it as wide as
// "auth:DOWN" and keeps the marks in one column.
std::string okLine(const std::string& base, const std::string& role, const std::string& address,
                   const std::string& marker) {
  return fmt::format("[INFO] Health:  {} {} {} ✅ OK\n", padRight(base, 36),
                     padRight(fmt::format("{} → {}  0.000s", padRight(role, 4), padRight(address, 15)), 36),
                     marker);
}

// Same columns as okLine but at warning level. The end text brings its own mark, so none is added.
std::string failLine(const std::string& base, const std::string& role, const std::string& address,
                     const std::string& end) {
  return fmt::format("[WARN] Health:  {} {} {}\n", padRight(base, 36),
                     padRight(fmt::format("{} → {}  0.000s", padRight(role, 4), padRight(address, 15)), 36),
                     end);
}

// k is used twice because the wait in seconds equals the number of the retry: 1 s before the
// first, 2 s before the second.
std::string retryLine(const std::string& base, int k) {
  return fmt::format("[INFO] Health:  {} retry {}/2 (aguardando {}s...)\n", padRight(base, 36), k, k);
}

// This is the token line of a host without an identity file; with one, the text names the old id
// and says RE-REGISTER.
std::string header() {
  return "\n" + formatSeparator("Service Check:") + "\n[INFO] Token: " + padRight("Not found", 74) +
         " 🔵 REGISTER\n";
}

std::string machineHostname() {
  // gethostname may leave a cut name without its end. The zeroed buffer and the size smaller by
  // one keep a terminating zero in place.
  char buf[HOST_NAME_MAX + 1] = {0};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

// Keeps the order of arrival and compares the whole path, whatever the method.
std::vector<RecordedRequest> requestsTo(const FakeCentral& fake, const std::string& path) {
  std::vector<RecordedRequest> found;
  for (const RecordedRequest& r : fake.requests()) {
    if (r.path == path) found.push_back(r);
  }
  return found;
}

// One endpoint with auth:ok is enough to enroll. A reply that says "down" and one that is not JSON
// both count as reached with auth down, so neither is retried.
TEST(Activation, FirstEndpointAuthOkOthersDownRegistersAndWritesBothFiles) {
  EnrollingHost h;
  LoopbackServer azure({{"/metadata/instance?api-version=2021-02-01",
                         {200, R"({"compute":{"vmId":"v1"}})", {{"metadata", "true"}}}},
                        {"/metadata/instance/compute?api-version=2021-02-01",
                         {200, R"({"vmSize":"Standard_B2s","location":"brazil\u001b[31msouth"})",
                          {{"metadata", "true"}}}}});
  h.st.settings.values["cloud_metadata_url"] = azure.base();
  // Replies are handed out in order, one for each request, and the last one is repeated once the
  // list is used up. Here api1, api2 and api3 get one each.
  h.fake.setRoute(kHealth, {jsonReply({{"auth", "ok"}}), jsonReply({{"auth", "down"}}),
                            textReply(200, "not json")});
  h.fake.setRoute(kRegister, {jsonReply(kRegisterReply)});
  ASSERT_EQ(h.capture([&] { return activateEnterprise(h.st, h.token_path); }), "");

  std::string b = EnrollingHost::base(h.fake.hostPort());
  // The whole output is compared, so an extra, missing or reordered line fails the test.
  EXPECT_EQ(h.out,
            header() + okLine(b, "api1", "127.0.0.1", "auth:ok  ") +
                okLine(b, "api2", "127.0.0.1", "auth:DOWN") +
                okLine(b, "api3", "127.0.0.1", "auth:DOWN") +
                "[INFO] Mode: New host registration\n\n" + formatSeparator("Registration:") + "\n" +
                "[INFO] Register: Collecting host info db-test (10.0.0.5)...\n"
                "[INFO] Register: Collecting hardware and system profile...\n"
                "[INFO] Hardware: CPU: Test CPU @ 2.00GHz (4 cores)\n"
                "[INFO] Hardware: RAM: 8.0 GB | Disk: nvme (no mapped partition)\n"
                "[INFO] Hardware: Cloud: azure (brazil\\x1b[31msouth)\n"
                "[INFO] Hardware: Container: kubernetes\n"
                "[INFO] Hardware: PostgreSQL: 15.8\n" +
                fmt::format("[INFO] Register: POST https://{}/tvx/v3x/auth/register\n",
                            h.fake.hostPort()) +
                "[INFO] Register: Response received                    ✅ OK  (0.000s)\n"
                "[INFO] Register: Server: srvB7x9 | Code: K7Q2\n" +
                fmt::format("[INFO] Register: Tokens saved to {}\n", h.token_path));

  StateFileValues expected{"db-test", "srvB7x9", "0123456789abcdef0123456789abcdef",
                           "br", "tok-main-1", "tok-back-1"};
  // The expected text comes from formatStateFile itself, so this checks which values reach the
  // file and not how the file is laid out.
  EXPECT_EQ(readTestFile(h.token_path),
            formatStateFile(expected, "https://support.brimwell.example"));
  // The file holds tokens, so only its owner may read and write it: exactly mode 0600.
  EXPECT_EQ(std::filesystem::status(h.token_path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The creation time is matched by shape, ten digits, because its value is not fixed by the test.
  EXPECT_TRUE(std::regex_match(readTestFile(h.id_path),
                               std::regex("server_id_ext = \"srvB7x9\"\ncreated_at    = [0-9]{10}\n"
                                          "region        = \"br\"\n")))
      << readTestFile(h.id_path);
  EXPECT_EQ(h.st.token_main, "tok-main-1");
  EXPECT_EQ(h.st.token_back, "tok-back-1");
  EXPECT_EQ(h.st.server_id_ext, "srvB7x9");
  // Enrollment leaves the claim notice to be shown later: it sets the flag and builds the address
  // from the panel host and the new server id.
  EXPECT_TRUE(h.st.claim_pending);
  EXPECT_EQ(h.st.claim_url, "https://127.0.0.1:1/tvx/server/srvB7x9");

  // The request the service received: no token, JSON members in key order.
  auto registered = requestsTo(h.fake, "/tvx/v3x/auth/register");
  ASSERT_EQ(registered.size(), 1u);
  const RecordedRequest& req = registered.front();
  EXPECT_EQ(req.scheme, "https");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  // The host has no token before it registers, so the request must not pretend to have one.
  EXPECT_FALSE(req.header("Authorization").has_value());
  // ordered_json keeps members in the order of the text. Plain json would sort them while parsing
  // and hide a wrong order.
  auto body = nlohmann::ordered_json::parse(req.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"fingerprint", "hostname", "ip_address", "machine_id",
                                            "os", "pg_version", "server_id_ext",
                                            "system_profile"}));
  EXPECT_EQ(body["hostname"], "db-test");
  EXPECT_EQ(body["ip_address"], "10.0.0.5");
  EXPECT_EQ(body["os"], "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(body["pg_version"], "15.8");
  EXPECT_EQ(body["machine_id"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(body["server_id_ext"], "");
  EXPECT_EQ(body["fingerprint"],
            fingerprintOf("0123456789abcdef0123456789abcdef", machineHostname()));
  const auto& profile = body["system_profile"];
  std::vector<std::string> profile_keys;
  for (const auto& [k, v] : profile.items()) profile_keys.push_back(k);
  // The nested profile follows the same rule of sorted keys. Its exact set depends on the host, so
  // only the order is checked.
  EXPECT_TRUE(std::is_sorted(profile_keys.begin(), profile_keys.end()));
  // These must arrive as JSON arrays whatever was found; a null or a single text fails here.
  for (const char* list : {"disks", "ip_addresses", "listening_ports", "monitoring_agents"}) {
    EXPECT_TRUE(profile[list].is_array()) << list;
  }
  EXPECT_EQ(profile["cloud_provider"], "azure");
  EXPECT_EQ(profile["instance_type"], "Standard_B2s");
  EXPECT_EQ(profile["cloud_region"], "brazil\x1b[31msouth");  // sent as it came
  EXPECT_EQ(profile["ram_gb"], "8.0");  // texts stay texts
}

TEST(Activation, RetriesFirewallBlockAndUnparsableAddress) {
  EnrollingHost h;
  // The first two entries are the same fake, and the third cannot be parsed as a host because of
  // the blank.
  h.setIngestHosts(h.fake.hostPort(), h.fake.hostPort(), "bad host:1");
  // The three attempts on api1 use up the three 503 replies, so the fourth reply goes to api2.
  // api3 never reaches the fake.
  h.fake.setRoute(kHealth, {textReply(503, "busy"), textReply(503, "busy"), textReply(503, "busy"),
                            jsonReply({{"auth", "ok"}})});
  ASSERT_EQ(h.capture([&] { return activateEnterprise(h.st, h.token_path); }), "");
  std::string b = EnrollingHost::base(h.fake.hostPort());
  std::string bad = "https://bad host:1";
  // An endpoint gets one attempt and two retries. Those that fail all three are listed for the
  // firewall, including one that did answer, with 503; api2 is left out. An address that cannot be
  // parsed shows as "?".
  std::string expected =
      header() + failLine(b, "api1", "127.0.0.1", "❌ HTTP 503") + retryLine(b, 1) +
      failLine(b, "api1", "127.0.0.1", "❌ HTTP 503") + retryLine(b, 2) +
      failLine(b, "api1", "127.0.0.1", "❌ HTTP 503") + okLine(b, "api2", "127.0.0.1", "auth:ok  ") +
      failLine(bad, "api3", "?", "❌ FAIL") + retryLine(bad, 1) + failLine(bad, "api3", "?", "❌ FAIL") +
      retryLine(bad, 2) + failLine(bad, "api3", "?", "❌ FAIL") +
      "[WARN] Firewall: Some endpoints unreachable — allow outbound HTTPS (443) to:\n" +
      fmt::format("[WARN]   {} → 127.0.0.1  [api1]\n", b) +
      "[WARN]   https://bad host:1 → ?  [api3]\n"
      "[INFO] Mode: New host registration\n";
  // Only the sweep is compared here, since the registration output follows it. No register route
  // is set either, so the tokens come from the fixture's own reply.
  EXPECT_TRUE(h.out.starts_with(expected)) << h.out;
  EXPECT_EQ(h.st.token_main, "tok-main-1");
}

// The waits between attempts (1 s, then 2 s) are sleeps on the run's clock;
// on a virtual one the sweep never waits for real.
TEST(Activation, RetryWaitsAreSleptOnTheRunsClock) {
  EnrollingHost h;  // jitter unit 0: a jitter draw sleeps 0 ms
  // api1 takes the first three replies and succeeds on its last attempt, api2 and api3 take one
  // each.
  h.fake.setRoute(kHealth, {textReply(503, "busy"), textReply(503, "busy"),
                            jsonReply({{"auth", "ok"}}), jsonReply({{"auth", "ok"}}),
                            jsonReply({{"auth", "ok"}})});
  auto started = h.clock.monoNow();
  ASSERT_EQ(h.capture([&] { return activateEnterprise(h.st, h.token_path); }), "");
  std::string b = EnrollingHost::base(h.fake.hostPort());
  // An endpoint that recovers on its third attempt ends with an ordinary ok line.
  EXPECT_NE(h.out.find(failLine(b, "api1", "127.0.0.1", "❌ HTTP 503") + retryLine(b, 1) +
                       failLine(b, "api1", "127.0.0.1", "❌ HTTP 503") + retryLine(b, 2) +
                       okLine(b, "api1", "127.0.0.1", "auth:ok  ")),
            std::string::npos)
      << h.out;
  std::vector<std::chrono::milliseconds> waits;
  // Jitter draws of 0 ms are recorded as sleeps too, so they are left out before the waits are
  // compared.
  for (auto pause : h.clock.sleeps) {
    if (pause.count() != 0) waits.push_back(pause);
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1),
                                                           std::chrono::seconds(2)}));
  // The clock moved by the waits alone.
  EXPECT_EQ(h.clock.monoNow() - started, std::chrono::seconds(3));
}

TEST(Activation, SilentEndpointIsTriedThreeTimesAndListedForTheFirewall) {
  EnrollingHost h;
  SilentListener silent;
  // The silent endpoint comes last, so enrollment can go on through the first two, both served by
  // the single repeated reply.
  h.setIngestHosts(h.fake.hostPort(), h.fake.hostPort(), silent.hostPort());
  h.fake.setRoute(kHealth, {jsonReply({{"auth", "ok"}})});
  ASSERT_EQ(h.capture([&] { return activateEnterprise(h.st, h.token_path); }), "");
  std::string b = EnrollingHost::base(h.fake.hostPort());
  std::string s = EnrollingHost::base(silent.hostPort());
  // A missing answer ends in plain FAIL, without an HTTP status. The address is still known,
  // unlike that of an unparsable host. The timeouts pass in real time, so the lines still say
  // 0.000s.
  EXPECT_TRUE(h.out.starts_with(
      header() + okLine(b, "api1", "127.0.0.1", "auth:ok  ") +
      okLine(b, "api2", "127.0.0.1", "auth:ok  ") + failLine(s, "api3", "127.0.0.1", "❌ FAIL") +
      retryLine(s, 1) + failLine(s, "api3", "127.0.0.1", "❌ FAIL") + retryLine(s, 2) +
      failLine(s, "api3", "127.0.0.1", "❌ FAIL") +
      "[WARN] Firewall: Some endpoints unreachable — allow outbound HTTPS (443) to:\n" +
      fmt::format("[WARN]   {} → 127.0.0.1  [api3]\n", s) +
      "[INFO] Mode: New host registration\n"))
      << h.out;
  EXPECT_EQ(h.st.token_main, "tok-main-1");
}

TEST(Activation, EveryEndpointAuthDownGivesAuthUnavailableWithoutFirewallBlock) {
  EnrollingHost h;
  // "DOWN", a page that is not JSON and JSON without an auth member all mean auth down. Each came
  // with status 200, so the endpoints count as reachable: no retries and no firewall list.
  h.fake.setRoute(kHealth, {jsonReply({{"auth", "DOWN"}}), textReply(200, "<html>"),
                            jsonReply({{"status", "ok"}})});
  // There is no state file, so checkOrActivate goes on to enroll. It also prints the returned
  // error as the last line, which activateEnterprise leaves to its caller.
  EXPECT_EQ(h.capture([&] { return checkOrActivate(h.st, h.token_path); }),
            "no auth-render reachable through any API");
  std::string rule;
  // The character takes several bytes in UTF-8, so the rule is built by appending; std::string(60,
  // c) repeats single bytes only.
  for (int i = 0; i < 60; ++i) rule += "═";
  std::string b = EnrollingHost::base(h.fake.hostPort());
  EXPECT_EQ(h.out, header() + okLine(b, "api1", "127.0.0.1", "auth:DOWN") +
                       okLine(b, "api2", "127.0.0.1", "auth:DOWN") +
                       okLine(b, "api3", "127.0.0.1", "auth:DOWN") + "\n" + rule +
                       "\n❌ AUTH UNAVAILABLE\n" + rule +
                       "\nNenhuma API da regiao reporta auth:ok — auth-render esta\n"
                       "inacessivel pela cadeia (api → VPC → auth-render).\n"
                       "Cannot register without a working auth-render.\n" +
                       rule + "\nno auth-render reachable through any API\n");
  // The run gives up before it posts anything, and therefore leaves no file behind.
  EXPECT_TRUE(requestsTo(h.fake, "/tvx/v3x/auth/register").empty());
  EXPECT_FALSE(std::filesystem::exists(h.token_path));
  EXPECT_FALSE(std::filesystem::exists(h.id_path));
}

TEST(Activation, RegistrationFailuresShowTheConnectivityBlock) {
  // Only status 200 with a readable body counts as success: the 201 case fails although its body
  // is the same valid reply that enrolls a host elsewhere.
  struct Case {
    FakeReply reply;
    std::string cause;  // exact, or a prefix when it ends with ": "
  } cases[] = {
      {textReply(500, "boom"), "❌ Server returned HTTP 500"},
      {jsonReply(kRegisterReply, 201), "❌ Server returned HTTP 201"},
      {textReply(200, "not json"), "❌ Error decoding response: "},
  };
  for (const Case& c : cases) {
    // Each case gets a new host, so files or tokens of one cannot hide a failure in the next.
    EnrollingHost h;
    h.fake.setRoute(kHealth, {jsonReply({{"auth", "ok"}})});
    h.fake.setRoute(kRegister, {c.reply});
    std::string error = h.capture([&] { return activateEnterprise(h.st, h.token_path); });
    ASSERT_TRUE(error.starts_with("registration error: " + c.cause)) << error;
    // The wording of a JSON parse error is not fixed here. The full cause is cut out of the
    // returned error and must then appear unchanged in the printed block.
    std::string cause = error.substr(std::string("registration error: ").size());
    std::string rule;
    for (int i = 0; i < 60; ++i) rule += "═";
    EXPECT_TRUE(h.out.ends_with(
        "\n" + rule + "\n⚠️  CONNECTIVITY ERROR\n" + rule + "\n\n" + cause +
        "\n\n📋 Diagnostics:\n1. Check your internet connection\n" +
        fmt::format("2. Test access: curl https://{}/tvx/v3x/health\n", h.fake.hostPort()) +
        "3. Check if a firewall is blocking\n\nTo try again, run: ./pg_vardell\n" + rule + "\n"))
        << h.out;
    EXPECT_FALSE(std::filesystem::exists(h.token_path));
    EXPECT_FALSE(std::filesystem::exists(h.id_path));
    // A failed registration must leave the state as it was, so that the next run enrolls from the
    // start.
    EXPECT_TRUE(h.st.token_main.empty());
    EXPECT_FALSE(h.st.claim_pending);
  }
}

TEST(Activation, RefusedRegistrationNamesTheApiBase) {
  EnrollingHost h;
  RefusingPort refused;
  // Only the first host refuses; the sweep finds auth:ok on the other two. The error still names
  // the first one, as the registration goes to the first host in the list and not to the one that
  // answered.
  h.setIngestHosts(refused.hostPort(), h.fake.hostPort(), h.fake.hostPort());
  h.fake.setRoute(kHealth, {jsonReply({{"auth", "ok"}})});
  EXPECT_EQ(h.capture([&] { return activateEnterprise(h.st, h.token_path); }),
            fmt::format("registration error: ❌ API offline at https://{}", refused.hostPort()));
}

TEST(Activation, NoReplyKindsFromTheTransportFailure) {
  RefusingPort refused;
  SilentListener silent;
  using std::chrono::milliseconds;
  // A refusal comes back at once, so the long limit is never used up. The silent peer needs the
  // limit to run out, hence the short one.
  EXPECT_EQ(noReplyKindOf(httpExchange("POST", "http://" + refused.hostPort() + "/", {}, "{}",
                                       milliseconds(2000))),
            NoReplyKind::kRefused);
  EXPECT_EQ(noReplyKindOf(httpExchange("POST", "http://" + silent.hostPort() + "/", {}, "{}",
                                       milliseconds(300))),
            NoReplyKind::kTimeout);
  // This is the form an address takes when its host setting is missing. It cannot be connected to,
  // which is neither a refusal nor a timeout.
  EXPECT_EQ(noReplyKindOf(httpExchange("POST", "https://<unset:br_ingest_hosts>/x", {}, "{}",
                                       milliseconds(300))),
            NoReplyKind::kOther);
}

TEST(Activation, StateFileThatCannotBeWrittenLeavesTheStateAlone) {
  EnrollingHost h;
  h.fake.setRoute(kHealth, {jsonReply({{"auth", "ok"}})});
  // The parent directory does not exist, so registration succeeds and the write after it fails.
  std::string missing_dir = h.dir.file("gone/pg_vardell.toml");
  std::string error = h.capture([&] { return activateEnterprise(h.st, missing_dir); });
  EXPECT_TRUE(error.starts_with("error saving config: ")) << error;
  EXPECT_FALSE(std::filesystem::exists(h.dir.file("gone")));
  // Tokens and id enter the state only once the file holds them. Otherwise this run would work
  // with credentials that the next one could not find.
  EXPECT_TRUE(h.st.token_main.empty());
  EXPECT_TRUE(h.st.server_id_ext.empty());
  EXPECT_FALSE(h.st.claim_pending);
}

TEST(Activation, IdentityFileShowsReRegisterOnTheTokenLine) {
  EnrollingHost h;
  // The file holds a bare id; the text from the # on is not part of it and must not show up on the
  // token line.
  writeTestFile(h.id_path, "srvB55 # kept\n");
  h.fake.setRoute(kHealth, {jsonReply({{"auth", "DOWN"}})});
  (void)h.capture([&] { return activateEnterprise(h.st, h.token_path); });
  EXPECT_NE(h.out.find("[INFO] Token: " + padRight("Not found (srvB55)", 74) + " 🔵 RE-REGISTER\n"),
            std::string::npos)
      << h.out;
}

TEST(Activation, SweepListOfEachRegion) {
  AgentState st;
  st.settings.values["br_ingest_hosts"] = "127.0.0.1:1,127.0.0.1:2,127.0.0.1:3";
  st.settings.values["ca_ingest_host"] = "127.0.0.1:4";
  st.settings.values["eu_ingest_host"] = "localhost:5";
  // The lambda changes only the region of one shared state, so all three lists are drawn from the
  // same settings.
  auto show = [&](const std::string& region) {
    st.region = region;
    std::string text;
    for (const EpEntry& e : sweepList(st)) text += e.role + "=" + e.url + " ";
    return text;
  };
  // The region br sweeps its three hosts in the order of the setting. The regions ca and eu try
  // their own host first and then the first br host as api2.
  EXPECT_EQ(show("br"), "api1=https://127.0.0.1:1/tvx/v3x/health api2=https://127.0.0.1:2/tvx/v3x/health "
                        "api3=https://127.0.0.1:3/tvx/v3x/health ");
  EXPECT_EQ(show("ca"), "api1=https://127.0.0.1:4/tvx/v3x/health api2=https://127.0.0.1:1/tvx/v3x/health ");
  EXPECT_EQ(show("eu"), "api1=https://localhost:5/tvx/v3x/health api2=https://127.0.0.1:1/tvx/v3x/health ");
}

TEST(Activation, DisplayAddressAndBase) {
  EXPECT_EQ(displayAddress("https://127.0.0.1:8443/tvx/v3x/health"), "127.0.0.1");
  // A host that cannot be parsed gives "?" as its address, while displayBase further down still
  // returns the text before the path, so the line shows what was configured.
  EXPECT_EQ(displayAddress("https://bad host:1/tvx/v3x/health"), "?");
  EXPECT_EQ(displayAddress("https://<unset:br_ingest_hosts>/tvx/v3x/health"), "?");
  EXPECT_EQ(displayBase("https://127.0.0.1:8443/tvx/v3x/health"), "https://127.0.0.1:8443");
  // No port is added when the address has none.
  EXPECT_EQ(displayBase("https://127.0.0.1/tvx/v3x/health"), "https://127.0.0.1");
  EXPECT_EQ(displayBase("https://bad host:1/tvx/v3x/health"), "https://bad host:1");
}

struct StateFileCase {
  const char* name;
  std::string text;
  std::string error;  // "" when the check passes
  std::string token_main, token_back, region;
};

TEST(ActivationCheck, ExistingStateFile) {
  StateFileCase cases[] = {
      {"both_tokens", "token_main = \"m\"\ntoken_back = \"b\"\nregion = \"au\"\n", "", "m", "b", "au"},
      {"backup_only", "token_main = \"\"\ntoken_back = \"b\"\n", "", "", "b", "br"},
      {"cleared", "token_main = \"\"\ntoken_back = \"\"\nregion     = \"eu\"\n",
       "ERROR: Config file has invalid or corrupted format", "", "", "eu"},
      {"region_europe_word", "token_main = \"m\"\nregion = \"europe\"\n", "", "m", "", "eu"},
  };
  for (const StateFileCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeTestFile(dir.file("pg_vardell.toml"), c.text, 0600);
    AgentState st;
    // The starting region shows through when the file has no region line, as in backup_only.
    st.region = "br";
    // The capture must be ended before the next one begins, so nothing between the two calls may
    // leave the loop body.
    testing::internal::CaptureStdout();
    Status r = checkOrActivate(st, dir.file("pg_vardell.toml"));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r ? "" : r.error().message, c.error);
    // A state file that passes is accepted in silence; one that fails prints its error and a
    // newline.
    EXPECT_EQ(out, c.error.empty() ? "" : c.error + "\n");
    EXPECT_EQ(st.token_main, c.token_main);
    EXPECT_EQ(st.token_back, c.token_back);
    // The region is taken over even when both tokens are empty, as in "cleared", and the word
    // "europe" is stored as "eu".
    EXPECT_EQ(st.region, c.region);
    EXPECT_FALSE(st.claim_pending);
  }
}

// A run told to re-register first looks whether another run has just done
// so: tokens in the file other than its own are that run's.
TEST(ActivationCheck, TokensEnrolledMeanwhileAreTakenOnlyWhenNew) {
  // One token that differs from the run's own is enough: "new backup only" keeps m1 but brings b2.
  // Empty tokens differ as well, yet they are not new ones and are not taken.
  struct Case {
    std::string name;
    std::string text;  // "" for no file
    bool taken;
  } cases[] = {
      {"new tokens", "token_main = \"m2\"\ntoken_back = \"b2\"\nserver_id_ext = \"srvA2\"\n"
                     "region = \"au\"\n", true},
      {"new backup only", "token_main = \"m1\"\ntoken_back = \"b2\"\n", true},
      {"the run's own", "token_main = \"m1\"\ntoken_back = \"b1\"\nregion = \"au\"\n", false},
      {"cleared", "token_main = \"\"\ntoken_back = \"\"\n", false},
      {"no file", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.text.empty()) writeTestFile(dir.file("pg_vardell.toml"), c.text, 0600);
    AgentState st;
    st.token_main = "m1";
    st.token_back = "b1";
    st.server_id_ext = "srvB1";
    st.region = "br";
    // Starting on the backup token makes a reset to the main one visible.
    st.active_token = ActiveToken::kBack;
    EXPECT_EQ(takeTokensEnrolledMeanwhile(st, dir.file("pg_vardell.toml")), c.taken);
    if (!c.taken) {
      // Nothing may be taken over in part: the run's own tokens come with region au in the file,
      // and the state must still say br.
      EXPECT_EQ(st.token_main + "|" + st.token_back + "|" + st.server_id_ext + "|" + st.region,
                "m1|b1|srvB1|br");
      EXPECT_EQ(tokenNumber(st.active_token), 2);
    }
  }
  TempDir dir;
  // The first case is run again outside the loop to check the values themselves, this time with no
  // backup token or id to begin with.
  writeTestFile(dir.file("pg_vardell.toml"), cases[0].text, 0600);
  AgentState st;
  st.token_main = "m1";
  st.active_token = ActiveToken::kBack;
  ASSERT_TRUE(takeTokensEnrolledMeanwhile(st, dir.file("pg_vardell.toml")));
  EXPECT_EQ(st.token_main + "|" + st.token_back + "|" + st.server_id_ext + "|" + st.region,
            "m2|b2|srvA2|au");
  // The choice of the backup token belonged to the old pair, so with new tokens the run starts
  // again on the main one.
  EXPECT_EQ(tokenNumber(st.active_token), 1);
  EXPECT_FALSE(st.claim_pending) << "the other run shows the claim notice";
}

// An enrolled host whose state file cannot be read must not enroll over it.
TEST(ActivationCheck, UnreadableStateFileFailsInsteadOfEnrollingAgain) {
  TempDir dir;
  // A directory in place of the file exists but cannot be read as one. Unlike removed permissions,
  // this also stops a run as root.
  std::filesystem::create_directories(dir.file("pg_vardell.toml"));
  AgentState st;
  testing::internal::CaptureStdout();
  Status r = checkOrActivate(st, dir.file("pg_vardell.toml"));
  std::string out = testing::internal::GetCapturedStdout();
  // This must be an ASSERT, because the lines below call error(), which holds something only after
  // a failure.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("error reading config: ")) << r.error().message;
  EXPECT_EQ(out, r.error().message + "\n");
  // No identity file appears, so the run stopped at the read error and did not take the host for a
  // new one.
  EXPECT_FALSE(std::filesystem::exists(dir.file("pg_vardell.id")));
}

}  // namespace
