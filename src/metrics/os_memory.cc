/*
 * Turns /proc/meminfo, the kernel's memory pressure file and the output of free and vmstat into
 * one-line memory and swap figures. Collectors fetch the text and parsers format it, so a parser
 * depends on nothing but its argument. Units differ between the figures: some are converted from
 * kB, while the page cache figures stay as the kernel printed them. A failed source gives "ERROR",
 * a wrapped error or, for memory pressure, zeros.
 */
#include "metrics/os_memory.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <vector>

#include "base/process.h"
#include "base/text.h"
#include "collect/host.h"
#include "metrics/os_common.h"

namespace {

// kB value of the last meminfo line starting with `key` (0 when absent).
int64_t meminfoKB(std::string_view meminfo_text, std::string_view key) {
  int64_t value = 0;
  for (const std::string& line : splitLines(meminfo_text)) {
    // Matching at the line start keeps "Cached:" from also picking up "SwapCached:".
    if (!startsWith(line, key)) continue;
    std::vector<std::string> f = splitFields(line);
    if (f.size() >= 2) value = parseIntOrZero(f[1]);
  }
  return value;
}

}  // namespace

std::string parseMemoryBuffers(std::string_view meminfo_text) {
  int64_t buffers = meminfoKB(meminfo_text, "Buffers:");
  int64_t cached = meminfoKB(meminfo_text, "Cached:");
  int64_t available = meminfoKB(meminfo_text, "MemAvailable:");
  // Buffers and cache are whole MB, rounded down, but available memory is in GB: 8388608 kB prints
  // as "8.0".
  return fmt::format("{}|{}|{:.1f}", buffers / 1024, cached / 1024,
                     static_cast<double>(available) / 1024.0 / 1024.0);
}

std::string parseSwapUsage(std::string_view meminfo_text) {
  int64_t total = meminfoKB(meminfo_text, "SwapTotal:");
  int64_t free = meminfoKB(meminfo_text, "SwapFree:");
  // This must come before the percentage below, which divides by the total.
  if (total == 0) return "no_swap";
  int64_t used = total - free;
  // With a total of 2097152 kB and 1572864 kB free, the result is "2048|512|25.0".
  return fmt::format("{}|{}|{:.1f}", total / 1024, used / 1024,
                     static_cast<double>(used) * 100.0 / static_cast<double>(total));
}

std::string parsePageCacheStats(std::string_view meminfo_text) {
  const char* names[] = {"Cached:", "SwapCached:", "Dirty:", "Writeback:", "AnonPages:"};
  std::string values[] = {"0", "0", "0", "0", "0"};
  for (const std::string& line : splitLines(meminfo_text)) {
    std::vector<std::string> f = splitFields(line);
    if (f.size() < 2) continue;
    for (size_t i = 0; i < std::size(names); ++i) {
      // The whole first field must match, so "WritebackTmp:" does not overwrite "Writeback:". Keys
      // that never appear keep their "0".
      if (f[0] == names[i]) values[i] = f[1];
    }
  }
  return fmt::format("Cached:{}|SwapCached:{}|Dirty:{}|Writeback:{}|AnonPages:{}", values[0],
                     values[1], values[2], values[3], values[4]);
}

std::string parseMemoryPressure(std::string_view pressure_text) {
  std::vector<std::string> pieces;
  for (const std::string& line : splitLines(pressure_text)) {
    if (!startsWith(line, "some") && !startsWith(line, "full")) continue;
    std::vector<std::string> f = splitFields(line);
    if (f.size() <= 2) continue;
    std::string avg10, avg60;
    for (size_t i = 1; i < f.size(); ++i) {
      // Both prefixes are six characters long. A line without one of these fields leaves that
      // value empty.
      if (startsWith(f[i], "avg10=")) avg10 = f[i].substr(6);
      if (startsWith(f[i], "avg60=")) avg60 = f[i].substr(6);
    }
    // "some avg10=0.12 avg60=0.34 avg300=0.00 total=99" becomes "someavg10=0.12=avg60=0.34".
    pieces.push_back(fmt::format("{}avg10={}=avg60={}", f[0], avg10, avg60));
  }
  if (pieces.empty()) return "someavg10=0.00=avg60=0.00|fullavg10=0.00=avg60=0.00";
  return fmt::format("{}", fmt::join(pieces, "|"));
}

std::string parseMemoryUsage(std::string_view free_text) {
  for (const std::string& line : splitLines(free_text)) {
    if (!startsWith(line, "Mem:")) continue;
    std::vector<std::string> f = splitFields(line);
    if (f.size() < 3) continue;
    double total = parseFloatOrZero(f[1]);
    double used = parseFloatOrZero(f[2]);
    // Leaves the loop for the "0|0|0" answer rather than dividing by zero.
    if (total <= 0) break;
    return fmt::format("{:.0f}|{:.0f}|{:.2f}", total, used, used * 100.0 / total);
  }
  return "0|0|0";
}

std::string parseSwapActivity(std::string_view vmstat_text) {
  std::vector<std::string> lines = splitLines(vmstat_text);
  if (lines.size() < 4) return "ERROR";
  // vmstat prints two header lines, then a sample averaged since boot, then the sample of the last
  // second. Index 3 picks that last one.
  std::vector<std::string> f = splitFields(lines[3]);
  if (f.size() < 8) return "ERROR";
  // Columns 6 and 7 are si and so, the memory swapped in and out per second.
  return fmt::format("in={}|out={}", f[6], f[7]);
}

Result<Lines> collectMemoryBuffers(const CollectContext& st) {
  Result<std::string> text = readHostFile(st, "/proc/meminfo");
  if (!text) return Lines{"ERROR"};
  return Lines{parseMemoryBuffers(*text)};
}

Result<Lines> collectSwapUsage(const CollectContext& st) {
  Result<std::string> text = readHostFile(st, "/proc/meminfo");
  if (!text) return Lines{"ERROR"};
  return Lines{parseSwapUsage(*text)};
}

Result<Lines> collectPageCacheStats(const CollectContext& st) {
  Result<std::string> text = readHostFile(st, "/proc/meminfo");
  if (!text) return wrap("read /proc/meminfo", text.error());
  return Lines{parsePageCacheStats(*text)};
}

Result<Lines> collectMemoryPressure(const CollectContext& st) {
  Result<std::string> text = catHostFile(st, "/proc/pressure/memory");
  // A failed read is passed on as empty text, so a kernel without pressure accounting reports
  // zeros, just like a machine under no pressure.
  return Lines{parseMemoryPressure(text ? *text : std::string())};
}

Result<Lines> collectMemoryUsage(const CollectContext&) {
  Result<std::string> out = runProgram({"free", "-m"});
  if (!out) return wrap("free", out.error());
  return Lines{parseMemoryUsage(*out)};
}

Result<Lines> collectSwapActivity(const CollectContext&) {
  // Two samples one second apart are needed because the parser reads the second, so this call
  // blocks for about a second.
  Result<std::string> out = runProgram({"vmstat", "1", "2"});
  if (!out) return Lines{"ERROR"};
  return Lines{parseSwapActivity(*out)};
}
