#pragma once
// The regional instances of the central service, as the deployment settings
// name their hosts. A run builds the table once, when it loads the settings.

#include <map>
#include <string>
#include <vector>

#include "base/settings.h"

// One entry of the region table.
struct RegionConfig {
  std::string code;
  std::string name;
  std::vector<std::string> api_urls;  // ingest endpoints, in order of preference
  std::string panel_url;
  std::string admin_url;
  std::string download_url;
};

using RegionTable = std::map<std::string, RegionConfig>;

// The host part of an address whose host setting `key` is not set
// ("<unset:key>"): the HTTP layer fails such an address at once, sending nothing.
std::string unsetHost(const std::string& key);

// The four regions. Hosts come from the settings; a host that is not set
// gives an address whose host part names the missing key
// ("https://<unset:br_ingest_hosts>/tvx/v3x/ingest"), which fails at once
// when used, with no network traffic.
RegionTable buildRegionTable(const Settings& settings);

