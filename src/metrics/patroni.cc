/*
 * Runs patronictl and ps under time limits and turns the member table into one pipe-separated line
 * per cluster member. parseListOutput sorts the lines into cluster title, column header and rows.
 * The title supplies the cluster name and id for the rows after it, and parseHeader records column
 * positions in columnIndex, which parseDataLine then reads; a header must therefore come before
 * its rows, or fixed positions are used. Version and uptime are fetched once per call and copied
 * into each row.
 */
#include "metrics/patroni.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "base/process.h"
#include "base/text.h"

namespace {

// Lines longer than this end the reading of the member table.
constexpr size_t kMaxTableLine = 64 * 1024;

// Runs argv with a bound; stdout on exit 0, otherwise the failure.
Result<std::string> runBounded(const std::vector<std::string>& argv,
                               std::chrono::milliseconds bound) {
  ProcessOptions options;
  options.timeout = bound;
  return runProgram(argv, options);
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// The key a normalised column title maps to, or "" when it maps to none.
std::string columnKey(const std::string& t) {
  // Whole titles are compared first, then fragments, where the first hit wins: "laginmb" gives
  // "lag", and both "pendingrestart" and "scheduledrestart" give "restart".
  if (t == "member" || t == "node" || t == "name") return "member";
  if (t == "host" || t == "hostname" || t == "address") return "host";
  if (t == "role" || t == "type") return "role";
  if (t == "state" || t == "status") return "state";
  if (t == "tl" || t == "timeline") return "timeline";
  if (contains(t, "lag")) return "lag";
  if (contains(t, "restart") || contains(t, "pending")) return "restart";
  if (contains(t, "tag")) return "tags";
  if (contains(t, "sync")) return "sync";
  if (contains(t, "priority")) return "priority";
  return "";
}

// Lower case with every character outside a-z removed ("Lag in MB" -> "laginmb").
std::string normaliseTitle(std::string_view title) {
  std::string out;
  for (char c : toLower(trimSpace(title))) {
    if (c >= 'a' && c <= 'z') out += c;
  }
  return out;
}

// The white space of the "C" locale.
bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Pieces between the '|' of `s`, each without the blanks that touch a '|';
// empty pieces kept.
std::vector<std::string> splitAtBars(std::string_view s) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (true) {
    size_t bar = s.find('|', pos);
    size_t end = bar == std::string_view::npos ? s.size() : bar;
    size_t b = pos, e = end;
    // Only a piece with a bar on its left loses leading blanks, and only one with a bar on its
    // right loses trailing ones. "a | | b" gives "a", "" and "b"; the kept empty piece holds later
    // columns in position.
    if (pos > 0) {
      while (b < e && isBlank(s[b])) ++b;
    }
    if (bar != std::string_view::npos) {
      while (e > b && isBlank(s[e - 1])) --e;
    }
    parts.emplace_back(s.substr(b, e - b));
    if (bar == std::string_view::npos) return parts;
    pos = bar + 1;
  }
}

// Pieces between runs of two or more blanks; empty pieces kept.
std::vector<std::string> splitAtWideGaps(std::string_view s) {
  std::vector<std::string> parts;
  size_t start = 0, i = 0;
  while (i < s.size()) {
    if (!isBlank(s[i])) {
      ++i;
      continue;
    }
    size_t run = i;
    while (i < s.size() && isBlank(s[i])) ++i;
    // A single blank belongs to the cell, so "pg1  start failed  5" gives "pg1", "start failed"
    // and "5".
    if (i - run >= 2) {
      parts.emplace_back(s.substr(start, run - start));
      start = i;
    }
  }
  parts.emplace_back(s.substr(start));
  return parts;
}

}  // namespace

std::string PatroniNode::String() const {
  // The order of the eleven fields is the output format; an empty value still keeps its place
  // between the bars.
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", Cluster, ClusterID, Node, Role, State,
                     Timeline, Lag, Host, RestartPending ? "1" : "0", Version, UptimeSeconds);
}

std::vector<std::string> splitPatroniColumns(std::string_view line) {
  constexpr std::string_view kEdge = "|+ \t";
  // Trimming the outer border keeps it from producing empty cells at the ends. It also removes
  // trailing empty cells, so a row can have fewer columns than its header; parseDataLine checks
  // for that.
  size_t first = line.find_first_not_of(kEdge);
  std::string trimmed;
  if (first != std::string_view::npos) {
    size_t last = line.find_last_not_of(kEdge);
    trimmed = std::string(line.substr(first, last - first + 1));
  }
  // The original line decides the layout, because a bar that stood only at the edge is already
  // gone from the trimmed text.
  if (contains(line, "|")) return splitAtBars(trimmed);
  return splitAtWideGaps(trimmed);
}

std::string parsePatroniVersion(std::string_view output) {
  for (const std::string& line : splitString(output, "\n")) {
    if (!contains(line, "patronictl version")) continue;
    std::vector<std::string> fields = splitFields(line);
    // The version is the last word, so a line with nothing after "patronictl version" is passed
    // over.
    if (fields.size() > 2) return fields.back();
  }
  return "unknown";
}

std::string parsePatroniUptime(std::string_view output) {
  for (const std::string& line : splitString(output, "\n")) {
    if (!endsWith(trimSpace(line), "patroni")) continue;
    std::vector<std::string> fields = splitFields(line);
    // With the columns pid, etimes and comm, "812 93784 patroni" gives "93784", the elapsed
    // seconds as text. The first matching process is used.
    if (fields.size() >= 2) return fields[1];
  }
  return "0";
}

std::string PatroniParser::GetPatroniVersion() const {
  auto out = runBounded({"patronictl", "version"}, versionTimeout);
  if (!out) return "unknown";
  return parsePatroniVersion(*out);
}

std::string PatroniParser::GetPatroniUptime() const {
  auto out = runBounded({"ps", "-eo", "pid,etimes,comm"}, psTimeout);
  if (!out) return "0";
  return parsePatroniUptime(*out);
}

Result<std::vector<PatroniNode>> PatroniParser::GetPatroniStatus() {
  auto out = runBounded({"patronictl", "-c", configPath, "list"}, listTimeout);
  // Only a failing list command is an error. Version and uptime are asked for afterwards and fall
  // back to "unknown" and "0", so they can't lose the member table.
  if (!out) return wrap("failed to execute patronictl", out.error());
  std::string version = GetPatroniVersion();
  std::string uptime = GetPatroniUptime();
  return parseListOutput(*out, version, uptime);
}

std::vector<PatroniNode> PatroniParser::parseListOutput(std::string_view output,
                                                        const std::string& version,
                                                        const std::string& uptime) {
  std::vector<PatroniNode> nodes;
  std::string cluster, clusterID;
  std::vector<std::string> lines = splitString(output, "\n");
  // A final line break leaves an empty last piece, which is not a table line.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (std::string& line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Members read before an overlong line are still returned.
    if (line.size() > kMaxTableLine) break;
    // The title is tested first because it can be part of a border starting with "+", which
    // parseDataLine would discard.
    if (contains(line, "Cluster:")) {
      std::tie(cluster, clusterID) = parseClusterInfo(line);
    } else if (contains(line, "Member") && contains(line, "Host")) {
      parseHeader(line);
    } else if (auto node = parseDataLine(line, cluster, clusterID, version, uptime)) {
      nodes.push_back(std::move(*node));
    }
  }
  return nodes;
}

std::pair<std::string, std::string> PatroniParser::parseClusterInfo(std::string_view line) {
  // "Cluster:", blanks, a name, blanks, "(", the id up to the first ")".
  constexpr std::string_view kMarker = "Cluster:";
  // Moves past blanks or past non-blanks, depending on the flag, and stops at the end of the line.
  auto skip = [&](size_t i, bool blank) {
    while (i < line.size() && isBlank(line[i]) == blank) ++i;
    return i;
  };
  for (size_t at = line.find(kMarker); at != std::string_view::npos;
       at = line.find(kMarker, at + 1)) {
    size_t name_b = skip(at + kMarker.size(), true);
    // Each failed check moves on to the next "Cluster:" in the line. "Cluster: main (7001)" gives
    // "main" and "7001"; "Cluster:main (7001)" fails here because a blank must follow the colon.
    if (name_b == at + kMarker.size()) continue;
    size_t name_e = skip(name_b, false);
    if (name_e == name_b) continue;
    size_t open = skip(name_e, true);
    // Equal positions mean that no blank separates the name from what follows, so "main(7001)" is
    // rejected.
    if (open == name_e || open >= line.size() || line[open] != '(') continue;
    size_t close = line.find(')', open + 1);
    if (close == std::string_view::npos || close == open + 1) continue;
    return {std::string(line.substr(name_b, name_e - name_b)),
            std::string(line.substr(open + 1, close - open - 1))};
  }
  return {"", ""};
}

void PatroniParser::parseHeader(std::string_view line) {
  std::string lower = toLower(line);
  if (!contains(lower, "member") && !contains(lower, "node")) return;
  // Within one header the first restart column keeps the key: "Pending
  // restart" must not be displaced by a later "Scheduled restart". Other keys
  // take the last column that matches.
  bool restartTaken = false;
  // Rows are split by the same function, which is what makes a header position valid as a cell
  // index.
  std::vector<std::string> columns = splitPatroniColumns(line);
  for (size_t i = 0; i < columns.size(); ++i) {
    std::string key = columnKey(normaliseTitle(columns[i]));
    if (key.empty()) continue;
    if (key == "restart") {
      if (restartTaken) continue;
      restartTaken = true;
    }
    // Entries stay until a later header overwrites the same key.
    columnIndex[key] = i;
  }
}

std::optional<PatroniNode> PatroniParser::parseDataLine(std::string_view line,
                                                        const std::string& cluster,
                                                        const std::string& clusterID,
                                                        const std::string& version,
                                                        const std::string& uptime) const {
  // Borders start with "+"; a "+" inside a row (a timestamp's "+00:00") is data.
  std::string text = trimSpace(line);
  if (contains(line, "Member") || startsWith(text, "+") || text.empty()) return std::nullopt;
  std::vector<std::string> cols = splitPatroniColumns(line);
  for (std::string& c : cols) c = trimSpace(c);
  // Three cells are the minimum because the fallbacks for member, host and role below read indexes
  // 0, 1 and 2 unchecked.
  if (cols.size() < 3) return std::nullopt;

  // Gives a column only if the header named it and this row is long enough. A row "a | b | c" with
  // the lag at index 5 yields nothing instead of reading past the end.
  auto usable = [&](const char* key) -> std::optional<size_t> {
    auto it = columnIndex.find(key);
    if (it == columnIndex.end() || it->second >= cols.size()) return std::nullopt;
    return it->second;
  };

  PatroniNode node;
  node.Cluster = cluster;
  node.ClusterID = clusterID;
  node.Version = version;
  node.UptimeSeconds = uptime;
  node.Node = cols[usable("member").value_or(0)];
  node.Host = cols[usable("host").value_or(1)];
  node.Role = toLower(cols[usable("role").value_or(2)]);
  if (auto i = usable("state")) {
    node.State = toLower(cols[*i]);
  } else if (cols.size() > 3) {
    node.State = toLower(cols[3]);
  }
  if (auto i = usable("timeline")) {
    node.Timeline = cols[*i];
  } else if (cols.size() > 4) {
    node.Timeline = cols[4];
  }
  // Lag has no positional fallback. An empty cell or "-" is reported as "0"; other text, such as
  // "unknown", is kept.
  if (auto i = usable("lag")) {
    const std::string& lag = cols[*i];
    node.Lag = (lag.empty() || lag == "-") ? "0" : lag;
  }
  if (auto i = usable("restart")) {
    node.RestartPending = contains(cols[*i], "*");
  } else {
    // Reached when there is no restart column or its trailing cell was trimmed away; a "*" in
    // another cell then marks the pending restart.
    node.RestartPending =
        std::ranges::any_of(cols, [](const std::string& c) { return contains(c, "*"); });
  }
  return node;
}

Lines patroniStatusLines(PatroniParser& parser) {
  auto nodes = parser.GetPatroniStatus();
  // Two different texts keep a failed command apart from a table without members.
  if (!nodes) return {"patroni_not_installed_or_error"};
  if (nodes->empty()) return {"patroni_no_nodes_found"};
  Lines lines;
  for (const PatroniNode& n : *nodes) lines.push_back(n.String());
  return lines;
}

Result<Lines> collectPatroniStatus(const CollectContext& /*st*/) {
  // A new parser for each collection starts without column positions from an earlier table.
  PatroniParser parser;
  return patroniStatusLines(parser);
}
