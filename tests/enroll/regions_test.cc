// Region table from the settings, derived addresses, the choice of region and
// the rotated endpoint order.
#include "enroll/regions.h"

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// The br list has blanks around a comma and one explicit port, to show that entries are trimmed
// and ports kept. ca and eu get one ingest host and no panel, admin or download host, which the
// address tests below rely on.
Settings configured() {
  Settings s;
  s.values = {{"br_ingest_hosts", "br1.test, br2.test:8443 ,br3.test"},
              {"au_ingest_hosts", "au1.test,au2.test,au3.test"},
              {"ca_ingest_host", "ca.test"},
              {"eu_ingest_host", "eu.test"},
              {"br_panel_host", "panel.br.test"},
              {"br_admin_host", "admin.br.test"},
              {"br_download_host", "dl.br.test"},
              {"au_panel_host", "panel.au.test"},
              {"au_admin_host", "admin.au.test"},
              {"au_download_host", "dl.au.test"}};
  return s;
}

// The character takes several bytes in UTF-8, so the fill constructor of std::string can't repeat
// it. This constant has to stay above kPrompt, which is built from it at start-up in order of
// definition.
const std::string kRule = [] {
  std::string r;
  for (int i = 0; i < 60; ++i) r += "═";
  return r;
}();

// The prompt ends without a line break. With input from a stream nothing echoes one, so expected
// warnings follow directly on the same line.
const std::string kPrompt = "\n" + kRule +
                            "\n  First run — select your region:\n\n  1. Brasil (BR)\n"
                            "  2. Austrália (AU)\n  3. Canadá (CA)        — em breve\n"
                            "  4. Europa (EU)        — em breve\n\n  Region [1]: ";

struct Selected {
  std::string region;
  std::string out;
};

// Runs selectRegion on canned input and returns both its choice and what it printed. The result is
// stored before the capture is read, so that all its output is included.
Selected select(const std::string& code, const std::string& input) {
  std::istringstream in(input);
  testing::internal::CaptureStdout();
  std::string region = selectRegion(code, in);
  return {region, testing::internal::GetCapturedStdout()};
}

}  // namespace

TEST(RegionTableTest, AddressesFromSettings) {
  RegionTable t = buildRegionTable(configured());
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t["br"].name, "Brasil (BR)");
  EXPECT_EQ(t["au"].name, "Austrália (AU)");
  EXPECT_EQ(t["ca"].name, "Canadá (CA)");
  EXPECT_EQ(t["eu"].name, "Europa (EU)");
  EXPECT_EQ(t["br"].api_urls,
            (std::vector<std::string>{"https://br1.test/tvx/v3x/ingest",
                                      "https://br2.test:8443/tvx/v3x/ingest",
                                      "https://br3.test/tvx/v3x/ingest"}));
  EXPECT_EQ(t["au"].api_urls[2], "https://au3.test/tvx/v3x/ingest");
  // A region with a single ingest host gets br's first host as its second address, so ca and eu
  // can fall back to br1.
  EXPECT_EQ(t["ca"].api_urls, (std::vector<std::string>{"https://ca.test/tvx/v3x/ingest",
                                                        "https://br1.test/tvx/v3x/ingest"}));
  EXPECT_EQ(t["eu"].api_urls[1], "https://br1.test/tvx/v3x/ingest");
  EXPECT_EQ(t["br"].panel_url, "https://panel.br.test");
  EXPECT_EQ(t["au"].admin_url, "https://admin.au.test");
  EXPECT_EQ(downloadURL(t["au"]), "https://dl.au.test/pg_vardell");
  // Without a panel or download host of their own, ca and eu give empty addresses, and the server
  // page shrinks to a bare path.
  EXPECT_EQ(t["ca"].panel_url, "");
  EXPECT_EQ(downloadURL(t["eu"]), "");
  EXPECT_EQ(apiBase(t["ca"]), "https://ca.test");
  EXPECT_EQ(apiBase(t["br"]), "https://br1.test");
  EXPECT_EQ(serverPageURL(t["ca"], "srvC1"), "/tvx/server/srvC1");
  EXPECT_EQ(serverPageURL(t["br"], "srvB1"), "https://panel.br.test/tvx/server/srvB1");
  EXPECT_EQ(healthURLFor("https://br1.test/tvx/v3x/ingest"), "https://br1.test/tvx/v3x/health");
  // An address that doesn't end in the ingest path comes back unchanged, as does the base of one
  // without that path in the next check.
  EXPECT_EQ(healthURLFor("http://10.0.0.1:9002/api/metrics"), "http://10.0.0.1:9002/api/metrics");
  EXPECT_EQ(apiBase(RegionConfig{"x", "x", {"https://a/b"}, "", "", ""}), "https://a/b");
  EXPECT_EQ(apiBase(RegionConfig{}), "");
}

TEST(RegionTableTest, UnsetHostsNameTheirKey) {
  RegionTable t = buildRegionTable(Settings{{{"br_ingest_hosts", "br1.test"}}});
  EXPECT_EQ(t["br"].api_urls[0], "https://br1.test/tvx/v3x/ingest");
  // The br list names one host, so its second slot gets a placeholder with the settings key. An
  // incomplete table thus still has its entries, and the address itself tells which setting is
  // absent.
  EXPECT_EQ(t["br"].api_urls[1], "https://<unset:br_ingest_hosts>/tvx/v3x/ingest");
  EXPECT_EQ(t["au"].api_urls[0], "https://<unset:au_ingest_hosts>/tvx/v3x/ingest");
  EXPECT_EQ(t["ca"].api_urls[0], "https://<unset:ca_ingest_host>/tvx/v3x/ingest");
  EXPECT_EQ(t["br"].panel_url, "https://<unset:br_panel_host>");
  EXPECT_EQ(downloadURL(t["br"]), "https://<unset:br_download_host>/pg_vardell");
  AgentState st;
  EXPECT_EQ(internalIngestURL(st), "http://<unset:internal_ingest_url>/api/metrics");
  st.settings.values["internal_ingest_url"] = "http://127.0.0.1:9002/api/metrics";
  EXPECT_EQ(internalIngestURL(st), "http://127.0.0.1:9002/api/metrics");
}

TEST(RegionTableTest, UnknownCodeUsesBrazil) {
  AgentState st;
  st.settings = configured();
  st.region = "Europe";
  // "Europe" is a word and not one of the four codes, so the lookup falls back to br, and
  // printRegion reports br as well.
  EXPECT_EQ(currentRegion(st).code, "br");
  EXPECT_EQ(regionConfig(st, "au").code, "au");
  testing::internal::CaptureStdout();
  printRegion(st);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n[INFO] Region: Brasil (BR) — instancia completa (api + auth + pg + panel + "
            "download)\n");
}

TEST(SelectRegionTest, Table) {
  struct Case {
    std::string code, input, region, out;
  };
  // After a refused answer just the question is repeated, not the whole menu.
  const std::string again = "  Region [1]: ";
  // A code given up front is trimmed and matched in either case, and eu is accepted that way
  // although the menu refuses it. Typed answers are trimmed too, but "AU" passes where "Au" is
  // refused. An empty line or the end of input means br, even after a warning: "3" warns about ca,
  // then finds no more input and ends with br. An unknown code is quoted untrimmed before the menu
  // appears.
  const Case cases[] = {
      {" AU ", "", "au", ""},
      {"eu", "", "eu", ""},
      {"", "\n", "br", kPrompt},
      {"", "", "br", kPrompt},  // end of input
      {"", "2\n", "au", kPrompt},
      {"", "  br  \n", "br", kPrompt},
      {"", "3\n1\n", "br",
       kPrompt + "  [WARN] Canadá (CA) ainda nao esta disponivel — em breve.\n" + again},
      {"", "EU\n", "br",
       kPrompt + "  [WARN] Europa (EU) ainda nao esta disponivel — em breve.\n" + again},
      {"", "Au\nAU", "au", kPrompt + "  [WARN] Selecao invalida: 'Au'. Use 1-4.\n" + again},
      {"", "3", "br",
       kPrompt + "  [WARN] Canadá (CA) ainda nao esta disponivel — em breve.\n" + again},
      {"Mars ", "2\n", "au",
       "[WARN] Region 'Mars ' not recognized. Valid: br, au, ca, eu\n" + kPrompt},
  };
  for (const Case& c : cases) {
    Selected s = select(c.code, c.input);
    EXPECT_EQ(s.region, c.region) << "code '" << c.code << "' input '" << c.input << "'";
    EXPECT_EQ(s.out, c.out) << "code '" << c.code << "' input '" << c.input << "'";
  }
}

TEST(SelectRegionTest, EarlyRegionAndRegionBeforeActivation) {
  TempDir dir;
  std::string toml = dir.file("pg_vardell.toml");
  std::string id = dir.file("pg_vardell.id");
  // Holds no input, so the calls that share it can't pick a region from an answer.
  std::istringstream none("");
  // Nothing anywhere: br, no prompt.
  EXPECT_EQ(resolveRegionEarly("", toml, none), "br");
  writeTestFile(id, "server_id_ext = \"srvB1\"\nregion = \"au\"\n");
  // The steps build up the order of precedence: the identity file beats the default, the state
  // file beats the identity file, and the flag beats both.
  EXPECT_EQ(resolveRegionEarly("", toml, none), "au");
  writeTestFile(toml, "region = \"Europe\"\n");
  EXPECT_EQ(resolveRegionEarly("", toml, none), "Europe");  // as written
  EXPECT_EQ(resolveRegionEarly("ca", toml, none), "ca");

  // With a state file the flag still decides before activation, else it stays.
  EXPECT_EQ(regionBeforeActivation("", toml, "Europe", none), "Europe");
  // The identity file is consulted once the state file is gone. The cases below pass "br" as the
  // current region, yet several end elsewhere, so that argument no longer decides.
  std::filesystem::remove(toml);

  struct Case {
    std::string id_text, input, region, out;
  };
  // A region written in the identity file wins over the letter after "srv": srvB1 with region "ca"
  // gives ca. Without one the letter decides, so srvE9 gives eu. An identifier without that
  // prefix, or an empty file, leads to the prompt. "mars" is reported as detected, then refused as
  // unknown, and the prompt decides.
  const Case cases[] = {
      {"server_id_ext = \"srvE9\"\n", "", "eu", "[INFO] Region detected from server ID: eu\n"},
      {"srvA5 # old form\n", "", "au", "[INFO] Region detected from server ID: au\n"},
      {"server_id_ext = \"srvB1\"\nregion = \"ca\"\n", "", "ca",
       "[INFO] Region detected from server ID: ca\n"},
      {"server_id_ext = \"xyz1\"\n", "2\n", "au", kPrompt},
      {"", "\n", "br", kPrompt},
      {"server_id_ext = \"srvB1\"\nregion = \"mars\"\n", "2\n", "au",
       "[INFO] Region detected from server ID: mars\n[WARN] Region 'mars' not recognized. Valid: "
       "br, au, ca, eu\n" + kPrompt},
  };
  for (const Case& c : cases) {
    writeTestFile(id, c.id_text);
    std::istringstream in(c.input);
    testing::internal::CaptureStdout();
    std::string region = regionBeforeActivation("", toml, "br", in);
    EXPECT_EQ(region, c.region) << c.id_text;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.id_text;
  }
}

TEST(EndpointOrderTest, RotationAndStoredChannel) {
  std::vector<std::string> urls = {"u1", "u2", "u3"};
  struct Case {
    long channel;
    std::vector<std::string> order;
  };
  // Channels count from 1 and name the address to try first; the rest follow in a circle. Values
  // outside the list, such as 0, -4 or 4, act like channel 1.
  const Case cases[] = {
      {1, {"u1", "u2", "u3"}}, {2, {"u2", "u3", "u1"}}, {3, {"u3", "u1", "u2"}},
      {0, {"u1", "u2", "u3"}}, {-4, {"u1", "u2", "u3"}}, {4, {"u1", "u2", "u3"}},
  };
  for (const Case& c : cases) EXPECT_EQ(rotateEndpoints(urls, c.channel).urls, c.order) << c.channel;
  EndpointOrder two = rotateEndpoints(urls, 2);
  EXPECT_EQ(channelToStore(two, 0), 0);  // the first tried: nothing stored
  // The index is a position in the rotated order, while the result is the channel in the original
  // list. Channel 2 tries u2, u3, u1, so success at index 1 means u3 and stores 3.
  EXPECT_EQ(channelToStore(two, 1), 3);
  EXPECT_EQ(channelToStore(two, 2), 1);
  EndpointOrder three = rotateEndpoints(urls, 3);
  EXPECT_EQ(channelToStore(three, 1), 1);
  // The upper limit follows the length of the list: 3 is out of range for two addresses.
  EXPECT_EQ(rotateEndpoints({"a", "b"}, 3).urls, (std::vector<std::string>{"a", "b"}));
}
