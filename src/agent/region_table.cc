/*
 * Turns the host names in the deployment settings into full https addresses for four regions.
 * buildRegionTable collects ingest and site addresses through small stateless helpers. A missing
 * host still yields an address, with a placeholder naming its key, so a gap in the settings shows
 * up when the address is used, not while the table is built.
 */
#include "agent/region_table.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/http.h"
#include "protocol/wire.h"

std::string unsetHost(const std::string& key) { return fmt::format("{}{}>", kUnsetHostOpen, key); }

namespace {

// "https://<host>", the host from `key` or the unset placeholder.
std::string siteURL(const Settings& s, const std::string& key) {
  std::string host = trimSpace(s.get(key));
  return "https://" + (host.empty() ? unsetHost(key) : host);
}

std::string ingestURL(const std::string& host, const std::string& key) {
  return "https://" + (host.empty() ? unsetHost(key) : host) + kIngestPath;
}

// Three ingest addresses from a comma-separated list of hosts.
std::vector<std::string> ingestList(const Settings& s, const std::string& key) {
  std::vector<std::string> hosts = splitString(s.get(key), ",");
  std::vector<std::string> urls;
  // Exactly three addresses come out whatever the setting holds, so br.front() in buildRegionTable
  // is valid. With "a, b" the third carries the placeholder; a fourth host is ignored.
  for (size_t i = 0; i < 3; ++i) {
    urls.push_back(ingestURL(i < hosts.size() ? trimSpace(hosts[i]) : "", key));
  }
  return urls;
}

}  // namespace

RegionTable buildRegionTable(const Settings& s) {
  std::vector<std::string> br = ingestList(s, "br_ingest_hosts");
  std::vector<std::string> au = ingestList(s, "au_ingest_hosts");
  RegionTable table;
  table["br"] = {"br", "Brasil (BR)", br, siteURL(s, "br_panel_host"), siteURL(s, "br_admin_host"),
                 siteURL(s, "br_download_host")};
  table["au"] = {"au", "Austrália (AU)", au, siteURL(s, "au_panel_host"),
                 siteURL(s, "au_admin_host"), siteURL(s, "au_download_host")};
  // Here and for "eu", the region's own host comes first and the first Brazilian address is the
  // fallback.
  table["ca"] = {"ca", "Canadá (CA)",
                 {ingestURL(trimSpace(s.get("ca_ingest_host")), "ca_ingest_host"), br.front()},
                 "", "", ""};
  table["eu"] = {"eu", "Europa (EU)",
                 {ingestURL(trimSpace(s.get("eu_ingest_host")), "eu_ingest_host"), br.front()},
                 "", "", ""};
  return table;
}

