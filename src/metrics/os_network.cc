/*
 * Turns Linux network counters and socket listings into pipe-separated text lines. The collect
 * functions fetch raw text from proc files or from program output, and the parse functions, which
 * do no I/O, shape it. The /proc/net/dev parsers share devLines, and the minimum field count they
 * pass to it is what makes their fixed indexes valid. A source that can't be read becomes a
 * placeholder such as "ERROR" or "0" inside a successful result, so the collect functions here
 * never return an error value.
 */
#include "metrics/os_network.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/text.h"
#include "collect/host.h"
#include "metrics/os_common.h"

namespace {

struct DevLine {
  std::string name;
  // Still holds the raw name at index 0, so the counters start at 1: 1 and 2 are received bytes
  // and packets, 4 receive drops, 9 and 10 sent bytes and packets, 12 transmit drops.
  std::vector<std::string> fields;
};

// Interface lines of /proc/net/dev (the two header lines skipped) with at
// least `min_fields` fields; the name loses its trailing ':'.
std::vector<DevLine> devLines(std::string_view dev_text, size_t min_fields) {
  std::vector<DevLine> out;
  std::vector<std::string> lines = splitLines(dev_text);
  for (size_t i = 2; i < lines.size(); ++i) {
    std::vector<std::string> f = splitFields(lines[i]);
    if (f.size() < min_fields) continue;
    std::string name = f[0];
    if (endsWith(name, ":")) name.pop_back();
    out.push_back({name, std::move(f)});
  }
  return out;
}

// Only physical-looking names count for throughput and packet counters.
bool isWatchedInterface(const std::string& name) {
  if (name == "lo") return false;
  return startsWith(name, "eth") || startsWith(name, "ens") || startsWith(name, "wlan") ||
         startsWith(name, "bond");
}

}  // namespace

Lines parseNetworkBandwidth(std::string_view first, std::string_view second) {
  struct Counters {
    int64_t rx_bytes, tx_bytes, rx_packets, tx_packets;
  };
  std::map<std::string, Counters> before;
  // Index 10 is the highest one read, hence at least 11 fields. A name listed twice keeps its last
  // counters.
  for (const DevLine& d : devLines(first, 11)) {
    before[d.name] = {parseIntOrZero(d.fields[1]), parseIntOrZero(d.fields[9]),
                      parseIntOrZero(d.fields[2]), parseIntOrZero(d.fields[10])};
  }
  Lines out;
  for (const DevLine& d : devLines(second, 11)) {
    if (!isWatchedInterface(d.name)) continue;
    auto it = before.find(d.name);
    // An interface that appeared between the samples has no baseline and is left out.
    if (it == before.end()) continue;
    const Counters& b = it->second;
    // Nothing here divides by time, so the figure is Mbit/s only when the samples are one second
    // apart: 1,250,000 more bytes * 8 / 1e6 gives 10.00.
    double rx_mbit = static_cast<double>(parseIntOrZero(d.fields[1]) - b.rx_bytes) * 8 / 1e6;
    double tx_mbit = static_cast<double>(parseIntOrZero(d.fields[9]) - b.tx_bytes) * 8 / 1e6;
    out.push_back(fmt::format("{}|{:.2f}|{:.2f}|{}|{}", d.name, rx_mbit, tx_mbit,
                              parseIntOrZero(d.fields[2]) - b.rx_packets,
                              parseIntOrZero(d.fields[10]) - b.tx_packets));
  }
  if (out.empty()) return {"no_interfaces"};
  return out;
}

Lines parseNetworkStats(std::string_view dev_text) {
  Lines out;
  for (const DevLine& d : devLines(dev_text, 10)) {
    // Loopback is kept here, and the cumulative byte counters are copied as text.
    out.push_back(fmt::format("{}|rx={}|tx={}", d.name, d.fields[1], d.fields[9]));
  }
  if (out.empty()) return {"ERROR"};
  return out;
}

Lines parseNetworkErrors(std::string_view dev_text) {
  Lines out;
  for (const DevLine& d : devLines(dev_text, 12)) {
    if (!isWatchedInterface(d.name)) continue;
    // Cumulative packet totals, not differences between two samples.
    out.push_back(fmt::format("{}|{}|{}", d.name, d.fields[2], d.fields[10]));
  }
  if (out.empty()) return {"no_interfaces"};
  return out;
}

Lines parseNetworkDrops(std::string_view dev_text) {
  Lines out;
  for (const DevLine& d : devLines(dev_text, 14)) {
    // A positive count in one direction is enough for a row; the other side may then print as 0.
    if (parseIntOrZero(d.fields[4]) <= 0 && parseIntOrZero(d.fields[12]) <= 0) continue;
    out.push_back(fmt::format("{}|rx_drops={}|tx_drops={}", d.name, d.fields[4], d.fields[12]));
  }
  if (out.empty()) return {"no_drops"};
  return out;
}

std::string parseNetworkRetransmits(std::string_view snmp_text) {
  std::vector<std::string> lines = splitLines(snmp_text);
  // Written as i + 1 < size because size() - 1 would wrap around on an empty list.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    // The kernel writes each protocol as two adjacent lines, names then values, with the same
    // prefix. Positions therefore match: RetransSegs at index 12 of the first line has its value
    // at index 12 of the second.
    if (!startsWith(lines[i], "Tcp:") || !startsWith(lines[i + 1], "Tcp:")) continue;
    std::vector<std::string> header = splitFields(lines[i]);
    std::vector<std::string> values = splitFields(lines[i + 1]);
    for (size_t k = 0; k < header.size(); ++k) {
      if (header[k] == "RetransSegs" && k < values.size()) {
        return fmt::format("{}", parseIntOrZero(values[k]));
      }
    }
    break;
  }
  return "0";
}

Lines parseTCPStates(std::string_view ss_text) {
  std::vector<std::pair<std::string, int>> counts;
  std::vector<std::string> lines = splitLines(ss_text);
  // Index 0 is the column header of ss, which would otherwise be counted as a state.
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> f = splitFields(lines[i]);
    if (f.empty()) continue;
    // A vector with a linear search keeps the first-seen order that a map would lose; it holds one
    // entry per distinct state, so it stays short.
    auto it = std::find_if(counts.begin(), counts.end(),
                           [&](const auto& c) { return c.first == f[0]; });
    if (it == counts.end()) counts.emplace_back(f[0], 1);
    else ++it->second;
  }
  Lines out;
  for (const auto& [state, n] : counts) out.push_back(fmt::format("{}|{}", state, n));
  if (out.empty()) return {"no_tcp_connections"};
  return out;
}

int countSocketLines(std::string_view text, std::string_view port, std::string_view state) {
  int n = 0;
  for (const std::string& line : splitLines(text)) {
    if (line.find(port) != std::string::npos && line.find(state) != std::string::npos) ++n;
  }
  return n;
}

Result<Lines> collectNetworkBandwidth(const CollectContext& st) {
  Result<std::string> first = readHostFile(st, "/proc/net/dev");
  if (!first) return Lines{"ERROR"};
  // The length of this pause is part of the result: parseNetworkBandwidth reports the plain
  // difference, which reads as a per-second rate only for one second.
  st.env->sleepFor(std::chrono::seconds(1));
  Result<std::string> second = readHostFile(st, "/proc/net/dev");
  if (!second) return Lines{"ERROR"};
  return parseNetworkBandwidth(*first, *second);
}

Result<Lines> collectNetworkStats(const CollectContext& st) {
  Result<std::string> text = catHostFile(st, "/proc/net/dev");
  if (!text) return Lines{"ERROR"};
  return parseNetworkStats(*text);
}

Result<Lines> collectNetworkErrors(const CollectContext& st) {
  Result<std::string> text = catHostFile(st, "/proc/net/dev");
  if (!text) return Lines{"ERROR"};
  return parseNetworkErrors(*text);
}

Result<Lines> collectNetworkDrops(const CollectContext& st) {
  Result<std::string> text = catHostFile(st, "/proc/net/dev");
  if (!text) return Lines{"ERROR"};
  return parseNetworkDrops(*text);
}

Result<Lines> collectNetworkRetransmits(const CollectContext& st) {
  Result<std::string> text = readHostFile(st, "/proc/net/snmp");
  if (!text) return Lines{"ERROR"};
  return Lines{parseNetworkRetransmits(*text)};
}

Result<Lines> collectTCPStates(const CollectContext&) {
  Result<std::string> out = runProgram({"ss", "-ant"});
  if (!out) return Lines{"tcp_states_not_available"};
  return parseTCPStates(*out);
}

namespace {

// Output of the first of two socket listings that succeeds.
Result<std::string> netstatOrSs(const std::string& options) {
  Result<std::string> out = runProgram({"netstat", options});
  if (out) return out;
  return runProgram({"ss", options});
}

}  // namespace

Result<Lines> collectPortStatus(const CollectContext&) {
  // With -n ports stay numeric; otherwise the port could be printed as a service name and ":5432"
  // would not match.
  Result<std::string> out = netstatOrSs("-tln");
  if (!out) return Lines{"0"};
  return Lines{fmt::format("{}", countSocketLines(*out, ":5432", "LISTEN"))};
}

Result<Lines> collectNetworkConnections(const CollectContext&) {
  Result<std::string> out = netstatOrSs("-an");
  if (!out) return Lines{"0"};
  return Lines{fmt::format("{}", countSocketLines(*out, ":5432", "ESTABLISHED"))};
}

Result<Lines> collectListeningPorts(const CollectContext&) {
  // The grep also drops the header line, so wc counts one line per listening socket, not per
  // distinct port.
  Result<std::string> out = runCommand("ss -tlpn | grep LISTEN | wc -l");
  if (!out) return Lines{"ERROR"};
  return Lines{trimSpace(*out) + "_listening"};
}
