#pragma once
// The operator's alert and notify subcommands.

#include <string>
#include <vector>

#include "base/error.h"
#include "central/admin/listing.h"
#include "central/config/settings.h"

// What `alert list EMAIL` prints: the built-in rules with the tenant's
// thresholds, its own rules, its pending and firing alerts and its live
// silences.
struct AlertListing {
  Listing builtin, rules, alerts, silences;
};
[[nodiscard]] Result<AlertListing> alertListing(const CentralSettings& s, const std::string& email);
// The four tables, a blank line between them.
std::string alertListingText(const AlertListing& l);
// One JSON object on one line: {"builtin": [...], "rules": [...],
// "alerts": [...], "silences": [...]}, each an array as listingJson's.
std::string alertListingJson(const AlertListing& l);

// What `notify list EMAIL` prints: the tenant's notification targets
// (never a webhook's secret).
[[nodiscard]] Result<Listing> notifyListing(const CentralSettings& s, const std::string& email);

// alert add EMAIL --metric M --field F [--label k=v]... --op OP
// --value X [--for D] [--severity S] [--server ID] | remove EMAIL ID |
// silence EMAIL --server ID --for D --comment TEXT [--start D] |
// threshold EMAIL NAME --value X [--for D]. `args` starts after "alert".
[[nodiscard]] Status alertCommand(const CentralSettings& s, const std::vector<std::string>& args);
// notify add EMAIL webhook URL | add EMAIL email ADDRESS | remove EMAIL ID.
// A webhook's signing secret is printed once.
[[nodiscard]] Status notifyCommand(const CentralSettings& s, const std::vector<std::string>& args);
