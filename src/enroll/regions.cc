/*
 * Settles which regional instance a run talks to and derives the addresses it uses from that
 * region's table entry. A non-empty flag goes through selectRegion both at start-up and before
 * activation, so an unrecognized one leads to the prompt in either case. Without a flag,
 * resolveRegionEarly reads the files and never asks, while regionBeforeActivation may ask on a
 * host without a state file. The order built by rotateEndpoints goes back to channelToStore with
 * an attempt index to give the channel worth remembering.
 */
#include "enroll/regions.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "agent/console.h"
#include "base/http.h"
#include "base/text.h"
#include "enroll/state_files.h"
#include "protocol/wire.h"

namespace {

// Only "does not exist" counts as absent; any other failure counts as present.
bool stateFileMissing(const std::string& path) {
  struct stat sb;
  // errno is read only after stat has failed, since success leaves an older value in it. A
  // permission error thus counts as present, and regionBeforeActivation keeps the current region.
  return stat(path.c_str(), &sb) != 0 && errno == ENOENT;
}

constexpr const char* kPromptLine = "  Region [1]: ";

void printPrompt() {
  printText("\n" + ruleOf("═", 60) + "\n  First run — select your region:\n\n  1. Brasil (BR)\n"
            "  2. Austrália (AU)\n  3. Canadá (CA)        — em breve\n"
            "  4. Europa (EU)        — em breve\n\n" + kPromptLine);
}

}  // namespace

RegionConfig regionConfig(const AgentState& st, const std::string& code) {
  // The run builds its table once, from the settings it loaded; a state
  // made without them (tests) builds one from what it holds.
  RegionTable built;
  // Both branches are lvalues, so nothing is copied into a temporary. `built` is declared outside
  // the expression so that it lives as long as the reference.
  const RegionTable& table = st.regions.empty() ? (built = buildRegionTable(st.settings)) : st.regions;
  auto it = table.find(code);
  // The entry is returned by value because `built` ends with this call. at() throws when the key
  // is absent, so a table must hold kDefaultRegion.
  return it == table.end() ? table.at(kDefaultRegion) : it->second;
}

std::string apiBase(const RegionConfig& region) {
  if (region.api_urls.empty()) return "";
  const std::string& first = region.api_urls.front();
  std::string_view suffix = kIngestPath;
  // The ends_with test keeps the subtraction from wrapping. With the 15-character ingest path, a
  // 40-character address keeps its first 25 characters; an address with another ending is returned
  // whole.
  if (first.size() > 14 && first.ends_with(suffix)) {
    return first.substr(0, first.size() - suffix.size());
  }
  return first;
}

std::string serverPageURL(const RegionConfig& region, const std::string& server_id) {
  return fmt::format("{}{}{}", region.panel_url, kServerPagePath, server_id);
}

std::string downloadURL(const RegionConfig& region) {
  return region.download_url.empty() ? "" : region.download_url + kDownloadPath;
}

std::string internalIngestURL(const AgentState& st) {
  std::string url = trimSpace(st.settings.get("internal_ingest_url"));
  return url.empty() ? "http://" + unsetHost("internal_ingest_url") + "/api/metrics" : url;
}

std::string selectRegion(const std::string& code, std::istream& in) {
  if (!code.empty()) {
    std::string wanted = toLower(trimSpace(code));
    // This accepts ca and eu, which the prompt turns down with a warning, so a flag or an identity
    // file can still select them.
    if (wanted == "br" || wanted == "au" || wanted == "ca" || wanted == "eu") return wanted;
    say(ConsoleTag::kWarn, fmt::format("Region '{}' not recognized. Valid: br, au, ca, eu", code));
  }
  printPrompt();
  while (true) {
    std::string line;
    // End of input or a read error leaves an empty line, which the next test takes as br, so a
    // closed input ends the loop.
    if (!std::getline(in, line)) line.clear();
    std::string answer = trimSpace(line);
    if (answer.empty() || answer == "1" || answer == "br" || answer == "BR") return "br";
    if (answer == "2" || answer == "au" || answer == "AU") return "au";
    if (answer == "3" || answer == "ca" || answer == "CA") {
      printText("  [WARN] Canadá (CA) ainda nao esta disponivel — em breve.\n");
    } else if (answer == "4" || answer == "eu" || answer == "EU") {
      printText("  [WARN] Europa (EU) ainda nao esta disponivel — em breve.\n");
    } else {
      printText(fmt::format("  [WARN] Selecao invalida: '{}'. Use 1-4.\n", answer));
    }
    printText(kPromptLine);
  }
}

std::string regionFromServerId(const std::string& server_id) {
  // substr returns a shorter id whole, so an empty or short id needs no length check and matches
  // nothing. Case counts: "srvA12" gives au, "SRVA12" gives "".
  std::string prefix = server_id.substr(0, 4);
  if (prefix == "srvB") return "br";
  if (prefix == "srvA") return "au";
  if (prefix == "srvC") return "ca";
  if (prefix == "srvE") return "eu";
  return "";
}

std::string resolveRegionEarly(const std::string& flag, const std::string& token_path,
                               std::istream& in) {
  if (!flag.empty()) return selectRegion(flag, in);
  // The stored code is not checked here; regionConfig later maps an unknown one to the default
  // entry.
  if (std::string stored = readRegionFromTOML(token_path); !stored.empty()) return stored;
  if (auto [id, region] = readIDFile(idPathFor(token_path)); !region.empty()) return region;
  return kDefaultRegion;
}

std::string regionBeforeActivation(const std::string& flag, const std::string& token_path,
                                   const std::string& current, std::istream& in) {
  if (!flag.empty()) return selectRegion(flag, in);
  if (!stateFileMissing(token_path)) return current;
  auto [id, id_region] = readIDFile(replaceFirst(token_path, "pg_vardell.toml", "pg_vardell.id"));
  std::string candidate;
  // A region recorded beside the id wins over the one its prefix implies. A region recorded
  // without an id is ignored and leads to the prompt.
  if (!id.empty()) candidate = id_region.empty() ? regionFromServerId(id) : id_region;
  if (candidate.empty()) return selectRegion("", in);
  say(ConsoleTag::kInfo, fmt::format("Region detected from server ID: {}", candidate));
  // Passing the candidate through selectRegion means a recorded text that names no region is
  // reported and asked about, not used.
  return selectRegion(candidate, in);
}

void printRegion(const AgentState& st) {
  printText(fmt::format(
      "\n[INFO] Region: {} — instancia completa (api + auth + pg + panel + download)\n",
      currentRegion(st).name));
}

EndpointOrder rotateEndpoints(const std::vector<std::string>& urls, long channel) {
  EndpointOrder order;
  order.count = urls.size();
  long n = static_cast<long>(urls.size());
  long k = channel - 1;
  // Channels count from 1: for a, b, c and channel 2, k is 1 and the order becomes b, c, a. An
  // empty list also gets k = 0, and the loop below then never reaches its modulo by zero.
  if (k < 0 || k >= n) k = 0;
  order.start = static_cast<size_t>(k);
  for (long i = 0; i < n; ++i) order.urls.push_back(urls[static_cast<size_t>((k + i) % n)]);
  return order;
}

int channelToStore(const EndpointOrder& order, size_t i) {
  if (i == 0 || order.count == 0) return 0;
  // With start 1 of 3 endpoints, attempt 1 gives (1 + 1) % 3 + 1 = 3 and attempt 2 wraps to 1. The
  // count test above also guards this modulo.
  return static_cast<int>((order.start + i) % order.count) + 1;
}
