/*
 * Decides which metrics a run collects. checkConfigFile puts the default file in place when none
 * exists; readMetricsFromConfig then turns one frequency into lower-case names, either from the
 * built-in lists or by passing the file's text through parseMetricsSection. Without PostgreSQL,
 * names taken from the file are filtered by isPostgreSQLMetric, while the built-in lists are used
 * whole.
 */
#include "collect/config_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "agent/console.h"
#include "collect/metric_lists.h"

namespace {

// Writer and parser share these two markers; with other text here, files already on disk would
// yield no names.
constexpr const char* kAreaOpen = "[INI-AREA-DE-EXECUCAO]";
constexpr const char* kAreaClose = "[FIM-AREA-DE-EXECUCAO]";

std::string buildDefaultContent() {
  std::string s =
      "#\n"
      "# ╔══════════════════════════════════════════════════════════════╗\n"
      "# ║  pg_vardell.onconfig - metric configuration                  ║\n"
      "# ║  PRODUCTION READY - ULTRA-COMPATIBLE + API                   ║\n"
      "# ╚══════════════════════════════════════════════════════════════╝\n"
      "#\n";
  s += kAreaOpen;
  s += "\n# ===========================\n# Configuração de Métricas\n# ===========================\n";
  auto section = [&s](const char* header, auto&& names) {
    s += header;
    s += '\n';
    for (const char* n : names) {
      s += n;
      s += '\n';
    }
  };
  for (const DefaultSection& d : defaultSections()) section(d.header, d.names);
  // These headers get no names, so asking for one of them in the default file gives an empty list
  // and two warnings.
  for (const char* empty : {"[90m]", "[06h]", "[12h]", "[24h]", "[man]", "[rrb]", "[t01]"}) {
    s += empty;
    s += '\n';
  }
  s += kAreaClose;
  s += '\n';
  return s;
}

// Other stat failures, such as a denied directory, do not count as missing, so checkConfigFile
// creates nothing for them.
bool isMissingFileError(int err) { return err == ENOENT; }

}  // namespace

const std::string& defaultConfigContent() {
  static const std::string content = buildDefaultContent();
  return content;
}

Status createDefaultConfig(const AgentState& st) {
  struct stat sb;
  if (stat(st.config_file.c_str(), &sb) == 0) return {};
  logInfo(st, "Config", fmt::format("Creating default configuration file: {}", st.config_file));
  // Never rewrites a file that appeared meanwhile (another run, a planted symlink).
  auto written = createFileExclusive(st.config_file, defaultConfigContent(), 0644);
  // Two layers: an error means the write failed, while a false value means the file already
  // existed, which counts as success without the "created" message.
  if (!written) return wrap("failed to create config file", written.error());
  if (!*written) return {};
  logInfo(st, "Config", fmt::format("Configuration file created: {}", st.config_file));
  return {};
}

Status checkConfigFile(const AgentState& st) {
  struct stat sb;
  if (stat(st.config_file.c_str(), &sb) != 0 && isMissingFileError(errno)) {
    return createDefaultConfig(st);
  }
  return {};
}

// For "03m", the area lines "[03m]", "CPU_USAGE, x", "[05m]" give just "cpu_usage". Duplicates are
// kept.
std::vector<std::string> parseMetricsSection(std::string_view content, std::string_view freq) {
  std::vector<std::string> names;
  bool in_area = false, in_section = false;
  std::string wanted = fmt::format("[{}]", freq);
  for (const std::string& raw : splitString(content, "\n")) {
    std::string line = trimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line == kAreaOpen) {
      in_area = true;
      continue;
    }
    if (line == kAreaClose) break;
    if (!in_area) continue;
    // Tested before the general bracket check, which this header would also match and be skipped
    // by.
    if (line == wanted) {
      in_section = true;
      continue;
    }
    if (line.front() == '[' && line.back() == ']') {
      // The next header ends the section, so a later second section of the same name is not read.
      if (in_section) break;
      continue;
    }
    if (!in_section) continue;
    // Without a comma, find returns npos and the whole line is the name.
    std::string name = trimSpace(line.substr(0, line.find(',')));
    if (!name.empty()) names.push_back(toLower(name));
  }
  return names;
}

Result<std::vector<std::string>> readMetricsFromConfig(const AgentState& st,
                                                       const std::string& freq) {
  if (freq.empty() || freq == "all") return getAllMetricNames(st);
  auto content = readRegularFile(st.config_file, kMaxSettingsFileBytes);
  if (!content) return wrap("failed to read config file", content.error());
  std::vector<std::string> names = parseMetricsSection(*content, freq);
  // An empty section only warns; the caller gets a successful empty list. The check precedes the
  // filter, so a section emptied by the filter gives no warning.
  if (names.empty()) {
    logInfo(st, "Warning", fmt::format("No metrics defined for frequency: {}", freq));
    logInfo(st, "Warning", fmt::format("Section [{}] is empty in file: {}", freq, st.config_file));
  }
  if (st.pg_available) return names;
  std::vector<std::string> os_only;
  for (std::string& n : names) {
    if (!isPostgreSQLMetric(n)) os_only.push_back(std::move(n));
  }
  return os_only;
}

// Any name outside the list counts as PostgreSQL, even a misspelt one or "CPU_USAGE" in upper
// case.
bool isPostgreSQLMetric(std::string_view name) {
  for (std::string_view os : operatingSystemMetrics()) {
    if (os == name) return false;
  }
  return true;
}

std::vector<std::string> getAllMetricNames(const AgentState& st) {
  std::span<const char* const> names =
      st.pg_available ? allMetricsWithPostgres() : allMetricsWithoutPostgres();
  return {names.begin(), names.end()};
}
