#include "control/auto_update.h"

#include <regex>

#include <fmt/format.h>

#include "agent/console.h"
#include "base/files.h"
#include "base/http.h"
#include "base/text.h"
#include "control/self_update.h"
#include "enroll/enrollment.h"

bool parseAutoUpdate(std::string_view toml_text) {
  static const std::regex kAutoUpdate(R"(auto_update\s*=\s*"([^"]+)\")");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(toml_text.begin(), toml_text.end(), m, kAutoUpdate)) return true;
  return toLower(trimSpace(m[1].str())) == "yes";
}

bool readAutoUpdateFromTOML() {
  auto text = readWholeFile(getTokenPath());
  return text ? parseAutoUpdate(*text) : true;
}

bool updateCheckDue(std::chrono::system_clock::time_point last,
                    std::chrono::system_clock::time_point now) {
  return last <= now - std::chrono::hours(24);  // no overflow for a stamp long past
}

void checkVersionAndUpdate(AgentState&) {}
