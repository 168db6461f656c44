/*
 * Runs ps, directly or in a shell pipeline, and reduces its table to counts and short ranked
 * lists. Sorting and column picking are left to ps and the shell where possible; the parse
 * functions work on plain text and rely on the column order of `ps aux`. When ps fails,
 * collectProcessCount passes the error on, while the other collectors return an empty list or
 * "ERROR".
 */
#include "metrics/os_process.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "base/process.h"
#include "base/text.h"
#include "collect/host.h"
#include "metrics/os_common.h"

int64_t parseProcessCount(std::string_view ps_text) {
  // The cast comes before the subtraction, since an unsigned size below 2 would wrap. A header,
  // three processes and a final line break give 5 pieces, so 3.
  int64_t n = static_cast<int64_t>(splitLines(ps_text).size()) - 2;
  return n < 0 ? 0 : n;
}

Lines parseTopProcesses(std::string_view ps_text, std::string_view prefix) {
  Lines out;
  std::vector<std::string> lines = splitLines(ps_text);
  for (size_t i = 1; i < lines.size() && out.size() < 10; ++i) {
    std::vector<std::string> f = splitFields(lines[i]);
    // The command starts at index 10, so shorter lines are skipped, and they don't count towards
    // the ten.
    if (f.size() < 11) continue;
    std::string command = f[10];
    // The command was split at its blanks; joining puts single spaces back.
    for (size_t k = 11; k < f.size(); ++k) command += " " + f[k];
    // Cut at 50 bytes, stepping back to the last whole character: a split
    // multibyte character would leave the payload invalid UTF-8.
    out.push_back(fmt::format("{}|{}|{}|{}|{}|{}", prefix, f[1], f[0], f[2], f[3],
                              cutBytes(command, 50)));
  }
  return out;
}

Lines parseTopProcessLines(std::string_view pipeline_text) {
  Lines out;
  std::vector<std::string> lines = trimmedLines(pipeline_text);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    // The number is the line's position, so a blank line would still use one up.
    out.push_back(fmt::format("top{}|{}", i + 1, lines[i]));
  }
  if (out.empty()) return {"no_processes"};
  return out;
}

std::string parseProcessStates(std::string_view uniq_text) {
  const std::string kStates = "RSDZTI";
  int64_t counts[6] = {0, 0, 0, 0, 0, 0};
  for (const std::string& line : splitLines(uniq_text)) {
    std::vector<std::string> f = splitFields(line);
    if (f.size() < 2 || f[1] == "STAT") continue;
    // The position in kStates is also the index in counts. Only the first letter matters: "12 Ss"
    // adds 12 to index 1, together with "S+" and "Sl".
    size_t k = kStates.find(f[1][0]);
    if (k == std::string::npos) continue;
    // The counts come from `uniq -c`; a count too large to add saturates
    // instead of wrapping around to a negative total.
    int64_t n = parseIntOrZero(f[0]);
    if (__builtin_add_overflow(counts[k], n, &counts[k])) {
      counts[k] = n < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
  }
  return fmt::format("{}|{}|{}|{}|{}|{}", counts[0], counts[1], counts[2], counts[3], counts[4],
                     counts[5]);
}

Result<Lines> collectProcessCount(const CollectContext&) {
  Result<std::string> out = runProgram({"ps", "aux"});
  if (!out) return wrap("ps", out.error());
  return Lines{fmt::format("{}", parseProcessCount(*out))};
}

Result<Lines> collectTopProcesses(const CollectContext&) {
  Result<std::string> by_cpu = runProgram({"ps", "aux", "--sort=-pcpu"});
  if (!by_cpu) return Lines{};
  Lines out = parseTopProcesses(*by_cpu, "CPU");
  // The memory list is optional: if this second run fails, the CPU rows are still returned.
  if (Result<std::string> by_mem = runProgram({"ps", "aux", "--sort=-pmem"})) {
    Lines mem = parseTopProcesses(*by_mem, "MEM");
    out.insert(out.end(), mem.begin(), mem.end());
  }
  return out;
}

namespace {

// The five-line top list of a ps pipeline; "ERROR" when the shell fails.
Result<Lines> topProcessPipeline(const char* pipeline) {
  Result<std::string> out = runCommand(pipeline);
  if (!out) return Lines{"ERROR"};
  return parseTopProcessLines(*out);
}

}  // namespace

Result<Lines> collectTopProcessesCPU(const CollectContext&) {
  // head keeps the header and five rows, and tail then drops the header.
  return topProcessPipeline(R"(ps aux --sort=-%cpu | head -6 | tail -5 | awk '{print $11"|"$3}')");
}

Result<Lines> collectTopProcessesMem(const CollectContext&) {
  return topProcessPipeline(R"(ps aux --sort=-%mem | head -6 | tail -5 | awk '{print $11"|"$4}')");
}

Result<Lines> collectProcessStates(const CollectContext&) {
  // uniq merges only adjacent equal lines, so the sort must come first.
  Result<std::string> out = runCommand(R"(ps aux | awk '{print $8}' | sort | uniq -c)");
  if (!out) return Lines{"ERROR"};
  return Lines{parseProcessStates(*out)};
}

Result<Lines> collectZombieProcesses(const CollectContext&) {
  // The second grep removes lines of the search itself, whose command text holds the pattern too.
  Result<std::string> out = runCommand("ps aux | grep '<defunct>' | grep -v grep | wc -l");
  if (!out) return Lines{"ERROR"};
  return Lines{trimSpace(*out) + "_zombies"};
}
