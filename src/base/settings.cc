/*
 * Turns key = value text into a map of strings and reads typed choices back out of it. Loading
 * hands the file's text to the parser, whose errors gain the path on the way up.
 */
#include "base/settings.h"

#include <cerrno>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"

int64_t Settings::getPositive(const std::string& key, int64_t fallback) const {
  auto it = values.find(key);
  if (it == values.end()) return fallback;
  int64_t v = parseIntOrZero(it->second);
  return v > 0 ? v : fallback;
}

bool usesQuerySession(const Settings& settings) {
  // Any value other than the session word, even a misspelt one, means one psql per statement.
  return toLower(settings.get(kQueryModeKey, kQueryModePerQuery)) == kQueryModeSession;
}

Result<Settings> parseSettings(const std::string& text) {
  Settings settings;
  int line_no = 0;
  for (const std::string& raw : splitString(text, "\n")) {
    ++line_no;
    std::string line = trimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) return fail(fmt::format("line {}: expected key = value", line_no));
    std::string key = trimSpace(line.substr(0, eq));
    if (key.empty()) return fail(fmt::format("line {}: empty key", line_no));
    // Splitting at the first '=' keeps later ones: "a=b=c" stores "b=c" under "a". A repeated key
    // keeps its last value.
    settings.values[key] = trimSpace(line.substr(eq + 1));
  }
  return settings;
}

Result<Settings> loadSettings(const std::string& path) {
  if (!pathExists(path)) return Settings{};
  auto text = readRegularFile(path, kMaxSettingsFileBytes);
  if (!text) return wrap("failed to read settings file", text.error());
  auto parsed = parseSettings(*text);
  if (!parsed) return wrap(fmt::format("failed to parse settings file {}", path), parsed.error());
  return parsed;
}
