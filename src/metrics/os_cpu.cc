/*
 * Turns kernel counters and the output of top, uptime and nproc into one-line text figures. A
 * collector fetches its text, from a file under the host root or from a program, and hands it to a
 * parser that does no I/O of its own. Failed reads end in one of two ways: some collectors answer
 * with a placeholder line such as "ERROR", others return an error wrapped with the name of the
 * source. Nothing is remembered between calls, so the /proc/stat figures are totals since boot,
 * not rates.
 */
#include "metrics/os_cpu.h"

#include <fmt/format.h>

#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "collect/host.h"
#include "metrics/os_common.h"

std::string formatCPUTemperature(std::string_view sensor_text) {
  // A reading of 45500 prints as "45.5C".
  return fmt::format("{:.1f}C", static_cast<double>(parseIntOrZero(trimSpace(sensor_text))) / 1000.0);
}

std::string parseCPUStealTime(std::string_view stat_text) {
  for (const std::string& line : splitLines(stat_text)) {
    // The space in the prefix skips the per-core lines "cpu0", "cpu1" and so on, leaving the line
    // that sums them.
    if (!startsWith(line, "cpu ")) continue;
    std::vector<std::string> f = splitFields(line);
    if (f.size() < 9) return "0.00";
    double total = 0;
    // Fields 1 to 8 run from user to steal. The guest columns after them stay out because the
    // kernel already counts guest time under user and nice. For "cpu 50 0 20 900 10 0 0 20" the
    // total is 1000 and the steal share is "2.00".
    for (size_t i = 1; i <= 8; ++i) total += static_cast<double>(parseIntOrZero(f[i]));
    // An all-zero line would divide by zero; no time counted means no steal.
    if (total <= 0) return "0.00";
    return fmt::format("{:.2f}", static_cast<double>(parseIntOrZero(f[8])) * 100.0 / total);
  }
  return "0.00";
}

namespace {

// Second field of the first line starting with `prefix` that has one, or "".
std::string secondFieldOfLine(std::string_view text, std::string_view prefix) {
  for (const std::string& line : splitLines(text)) {
    if (!startsWith(line, prefix)) continue;
    std::vector<std::string> f = splitFields(line);
    if (f.size() >= 2) return f[1];
  }
  return "";
}

}  // namespace

std::string parseContextSwitches(std::string_view stat_text) {
  std::string v = secondFieldOfLine(stat_text, "ctxt ");
  return v.empty() ? "ERROR" : v + "_switches";
}

std::string parseInterruptsRate(std::string_view stat_text) {
  // The first number on the intr line is the sum over all interrupts; the per-interrupt counts
  // after it are ignored.
  std::string v = secondFieldOfLine(stat_text, "intr ");
  return v.empty() ? "ERROR" : v + "_total";
}

std::string parseCPUMHz(std::string_view cpuinfo_text) {
  for (const std::string& line : splitLines(cpuinfo_text)) {
    if (!startsWith(line, "cpu MHz")) continue;
    std::vector<std::string> parts = splitString(line, ":");
    if (parts.size() >= 2) return trimSpace(parts[1]);
  }
  return "unknown";
}

std::string parseSystemLoad(std::string_view loadavg_text) {
  std::vector<std::string> f = splitFields(loadavg_text);
  // The fifth field, the last process ID, must be present but is not printed: "0.10 0.20 0.30
  // 1/234 5678" gives "0.10|0.20|0.30|1/234".
  if (f.size() < 5) return "0|0|0|0/0";
  return fmt::format("{}|{}|{}|{}", f[0], f[1], f[2], f[3]);
}

std::string parseCPUUsage(std::string_view top_text) {
  for (const std::string& line : splitLines(top_text)) {
    if (line.find("Cpu(s)") == std::string::npos) continue;
    std::vector<std::string> f = splitFields(line);
    // At 100% top glues the value to the label ("%Cpu(s):100.0 us,"), which
    // shifts the fields; the value then sits after the colon of field 0.
    size_t colon = f.empty() ? std::string::npos : f[0].find(':');
    // A colon that ends field 0, as in "%Cpu(s):  3.1 us,", means the value stands in field 1.
    bool glued = colon != std::string::npos && colon + 1 < f[0].size();
    if (!glued && f.size() < 2) return "0";
    std::string v = glued ? f[0].substr(colon + 1) : f[1];
    // Older top layouts attach the unit, so "3.1%us," loses its last four characters and becomes
    // "3.1".
    if (endsWith(v, "%us,")) v.resize(v.size() - 4);
    return v;
  }
  return "0";
}

std::string parseLoadAverage(std::string_view uptime_text) {
  size_t at = uptime_text.find("load average:");
  if (at == std::string_view::npos) return "0|0|0";
  // 13 is the length of "load average:". Trimming first drops the leading space and the final
  // newline.
  return replaceAll(trimSpace(uptime_text.substr(at + 13)), ", ", "|");
}

Result<Lines> collectCPUTemperature(const CollectContext& st) {
  const char* candidates[] = {
      "/sys/class/thermal/thermal_zone0/temp",
      "/sys/class/hwmon/hwmon0/temp1_input",
      "/sys/devices/platform/coretemp.0/hwmon/hwmon*/temp1_input",
  };
  // Order matters: the first file that can be read supplies the answer, and later candidates are
  // not tried.
  for (const char* candidate : candidates) {
    std::string path = hostPath(st, candidate);
    if (path.find('*') != std::string::npos) {
      // Only the first match is used. Without one, the path keeps its literal star and the read
      // below decides the outcome.
      std::vector<std::string> matches = globPaths(path);
      if (!matches.empty()) path = matches.front();
    }
    if (Result<std::string> text = readWholeFile(path)) return Lines{formatCPUTemperature(*text)};
  }
  return Lines{"no_sensor"};
}

Result<Lines> collectCPUStealTime(const CollectContext& st) {
  Result<std::string> text = readHostFile(st, "/proc/stat");
  if (!text) return Lines{"ERROR"};
  return Lines{parseCPUStealTime(*text)};
}

Result<Lines> collectContextSwitches(const CollectContext& st) {
  Result<std::string> text = readHostFile(st, "/proc/stat");
  if (!text) return Lines{"ERROR"};
  return Lines{parseContextSwitches(*text)};
}

Result<Lines> collectInterruptsRate(const CollectContext& st) {
  Result<std::string> text = readHostFile(st, "/proc/stat");
  if (!text) return Lines{"ERROR"};
  return Lines{parseInterruptsRate(*text)};
}

Result<Lines> collectCPUFrequency(const CollectContext& st) {
  Result<std::string> cpuinfo = catHostFile(st, "/proc/cpuinfo");
  if (!cpuinfo) return Lines{"freq=unknown|governor=unknown"};
  std::string governor = "unknown";
  // The governor is optional, since many virtual machines have no cpufreq directory; a failed read
  // leaves it "unknown" and keeps the frequency.
  if (Result<std::string> g = catHostFile(st, "/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor")) {
    governor = trimSpace(*g);
  }
  return Lines{fmt::format("freq={}MHz|governor={}", parseCPUMHz(*cpuinfo), governor)};
}

Result<Lines> collectSystemLoad(const CollectContext& st) {
  Result<std::string> text = catHostFile(st, "/proc/loadavg");
  if (!text) return wrap("read /proc/loadavg", text.error());
  return Lines{parseSystemLoad(*text)};
}

Result<Lines> collectCPUUsage(const CollectContext&) {
  // Batch mode lets top write to a pipe, and a single iteration makes it exit by itself.
  Result<std::string> out = runProgram({"top", "-bn1"});
  if (!out) return wrap("top", out.error());
  return Lines{parseCPUUsage(*out)};
}

Result<Lines> collectLoadAverage(const CollectContext&) {
  Result<std::string> out = runProgram({"uptime"});
  if (!out) return wrap("uptime", out.error());
  return Lines{parseLoadAverage(*out)};
}

Result<Lines> collectCPUCores(const CollectContext&) {
  Result<std::string> out = runProgram({"nproc"});
  if (!out) return wrap("nproc", out.error());
  return Lines{trimSpace(*out)};
}
