#pragma once
// Deployment settings file: "key = value" lines, '#' comments. The file is
// optional; a missing file yields empty settings. Keys are documented in the
// README.

#include <map>
#include <string>

#include "base/error.h"

// Name of the settings file, looked up beside the executable.
inline constexpr const char* kSettingsFileName = "pg_vardell.conf";

struct Settings {
  std::map<std::string, std::string> values;

  // Returns the value of `key`, or `fallback` when the key is absent.
  std::string get(const std::string& key, const std::string& fallback = "") const {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
  }
};

// Parses settings text. Malformed lines are an error naming the line.
[[nodiscard]] Result<Settings> parseSettings(const std::string& text);

// Loads `path`; a missing file gives empty settings.
[[nodiscard]] Result<Settings> loadSettings(const std::string& path);
