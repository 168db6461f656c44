#pragma once
// Deployment settings file: "key = value" lines, '#' comments. The file is
// optional; a missing file yields empty settings. Keys are documented in the
// README.

#include <cstdint>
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

  // The value of `key` as a whole number above zero, or `fallback` when the
  // key is absent or holds anything else.
  int64_t getPositive(const std::string& key, int64_t fallback) const;
};

// Bounds of every psql the agent starts (milliseconds) and of every other
// child (seconds).
inline constexpr int64_t kDefaultQueryLockTimeoutMs = 1000;
inline constexpr int64_t kDefaultQueryStatementTimeoutMs = 30000;
inline constexpr int64_t kDefaultToolTimeoutS = 60;

// How queries reach the server: one psql per statement ("per_query", the
// default) or one psql session for the whole run ("session").
inline constexpr const char* kQueryModeKey = "query_mode";
inline constexpr const char* kQueryModePerQuery = "per_query";
inline constexpr const char* kQueryModeSession = "session";

// True when the settings choose one psql session per run.
bool usesQuerySession(const Settings& settings);

// Parses settings text. Malformed lines are an error naming the line.
[[nodiscard]] Result<Settings> parseSettings(const std::string& text);

// Loads `path`; a missing file gives empty settings. Anything but a regular
// file of at most 16 MiB is an error.
[[nodiscard]] Result<Settings> loadSettings(const std::string& path);
