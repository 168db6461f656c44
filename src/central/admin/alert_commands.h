#pragma once
// The operator's alert and notify subcommands.

#include <string>
#include <vector>

#include "base/error.h"
#include "central/config/settings.h"

// alert list EMAIL | add EMAIL --metric M --field F [--label k=v]... --op OP
// --value X [--for D] [--severity S] [--server ID] | remove EMAIL ID |
// silence EMAIL --server ID --for D --comment TEXT [--start D] |
// threshold EMAIL NAME --value X [--for D]. `args` starts after "alert".
[[nodiscard]] Status alertCommand(const CentralSettings& s, const std::vector<std::string>& args);
// notify add EMAIL webhook URL | add EMAIL email ADDRESS | list EMAIL |
// remove EMAIL ID. A webhook's signing secret is printed once.
[[nodiscard]] Status notifyCommand(const CentralSettings& s, const std::vector<std::string>& args);
