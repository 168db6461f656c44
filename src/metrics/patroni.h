#pragma once
// Patroni cluster members from `patronictl list`, with the tool's version and
// the local Patroni process's age.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "collect/collector.h"
#include "collect/psql.h"

inline constexpr const char* kPatroniConfigPath = "/opt/kelda/patroni/patroni.yml";

// Bounds on the three child processes: a patronictl whose agent or DCS is
// down can hang silently, and the run must still end.
inline constexpr std::chrono::milliseconds kPatroniListTimeout{15000};
inline constexpr std::chrono::milliseconds kPatroniVersionTimeout{5000};
inline constexpr std::chrono::milliseconds kPatroniPsTimeout{5000};

// One cluster member as read from the member table.
struct PatroniNode {
  std::string Cluster;
  std::string ClusterID;
  std::string Node;
  std::string Host;
  std::string Role;
  std::string State;
  std::string Timeline;
  std::string Lag = "0";
  bool RestartPending = false;
  std::string Version;
  std::string UptimeSeconds;

  // Cluster|ClusterID|Node|Role|State|Timeline|Lag|Host|restart 1/0|Version|UptimeSeconds
  [[nodiscard]] std::string String() const;
};

// Runs patronictl and ps and reads the member table they print.
struct PatroniParser {
  std::string configPath = kPatroniConfigPath;
  std::map<std::string, size_t> columnIndex;
  std::chrono::milliseconds listTimeout = kPatroniListTimeout;
  std::chrono::milliseconds versionTimeout = kPatroniVersionTimeout;
  std::chrono::milliseconds psTimeout = kPatroniPsTimeout;

  // Members in table order; fails ("failed to execute patronictl: ...") when
  // `patronictl -c configPath list` cannot start, exits non-zero or times out.
  [[nodiscard]] Result<std::vector<PatroniNode>> GetPatroniStatus();

  // Version from `patronictl version`, or "unknown".
  [[nodiscard]] std::string GetPatroniVersion() const;

  // Elapsed seconds of the first process named patroni in `ps`, or "0".
  [[nodiscard]] std::string GetPatroniUptime() const;

  // Members parsed from list output (the part of GetPatroniStatus after the runs).
  [[nodiscard]] std::vector<PatroniNode> parseListOutput(std::string_view output,
                                                         const std::string& version,
                                                         const std::string& uptime);

  // Cluster name and identifier of a "Cluster: name (id)" line; both empty
  // when the line does not have that shape.
  [[nodiscard]] static std::pair<std::string, std::string> parseClusterInfo(std::string_view line);

  // Records the column positions named by a header line.
  void parseHeader(std::string_view line);

  // A member from a data row, or none for borders, headers and short rows.
  [[nodiscard]] std::optional<PatroniNode> parseDataLine(std::string_view line,
                                                         const std::string& cluster,
                                                         const std::string& clusterID,
                                                         const std::string& version,
                                                         const std::string& uptime) const;
};

// Version from `patronictl version` output, or "unknown".
[[nodiscard]] std::string parsePatroniVersion(std::string_view output);

// Elapsed seconds from `ps -eo pid,etimes,comm` output, or "0".
[[nodiscard]] std::string parsePatroniUptime(std::string_view output);

// Columns of a table line, split at "|" or at runs of two or more blanks.
[[nodiscard]] std::vector<std::string> splitPatroniColumns(std::string_view line);

// The patroni_status lines a parser yields ("patroni_not_installed_or_error",
// "patroni_no_nodes_found" or one line per member).
[[nodiscard]] Lines patroniStatusLines(PatroniParser& parser);

// patroni_status: one line per cluster member; never an error.
[[nodiscard]] Result<Lines> collectPatroniStatus(const CollectContext& st);
