#include "metrics/os_disk.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <utility>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "collect/host.h"
#include "metrics/os_common.h"

Lines parseDiskIOPerDevice(std::string_view diskstats_text) {
  Lines out;
  for (const std::string& line : splitLines(diskstats_text)) {
    std::vector<std::string> f = splitFields(line);
    if (f.size() < 14) continue;
    if (startsWith(f[2], "loop") || startsWith(f[2], "ram")) continue;
    out.push_back(fmt::format("{}|{}|{}|{}|{}", f[2], f[3], f[5], f[7], f[9]));
  }
  if (out.empty()) return {"no_devices"};
  return out;
}

Lines parseDfLines(std::string_view df_text, const std::vector<std::string>& excluded) {
  Lines out;
  for (const std::string& line : splitLines(df_text)) {
    if (line.empty()) continue;
    bool skip = false;
    for (const std::string& word : excluded) skip = skip || line.find(word) != std::string::npos;
    if (skip) continue;
    std::vector<std::string> f = splitFields(line);
    if (f.size() < 6) continue;
    out.push_back(fmt::format("{}|{}|{}|{}|{}|{}", f[0], f[1], f[2], f[3], f[4], f[5]));
  }
  return out;
}

std::string formatFilesystemStatus(int64_t read_only_mounts, int64_t fs_errors) {
  if (read_only_mounts > 0) return fmt::format("{}_ro|{}|CRITICAL", read_only_mounts, fs_errors);
  return fmt::format("all_rw|{}|{}", fs_errors, fs_errors == 0 ? "OK" : "WARNING");
}

Lines parseIOStat(std::string_view iostat_text) {
  Lines out;
  bool after_header = false;
  for (const std::string& line : splitLines(iostat_text)) {
    if (!after_header) {
      after_header = startsWith(line, "Device");
      continue;
    }
    std::vector<std::string> f = splitFields(line);
    if (f.size() < 14) continue;
    out.push_back(fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", f[0], f[1], f[2], f[3], f[4], f[8],
                              f[10], f[13]));
  }
  if (out.empty()) return {"Device|r/s|rkB/s|rrqm/s|iostat not available"};
  return out;
}

namespace {

// The device lines of extended iostat reports, each split into fields and
// paired with the column names of the "Device" header above it. A report's
// device lines run from its header to the next blank line.
struct IostatReports {
  std::vector<std::vector<std::string>> headers;
  std::vector<std::pair<size_t, std::vector<std::string>>> rows;  // header index, fields

  // The field of `row` under the column `name`; nullptr when the header has
  // no such column or the line is too short for it.
  const std::string* column(size_t row, std::string_view name) const {
    const std::vector<std::string>& header = headers[rows[row].first];
    const std::vector<std::string>& fields = rows[row].second;
    for (size_t i = 0; i < header.size(); ++i) {
      if (header[i] == name) return i < fields.size() ? &fields[i] : nullptr;
    }
    return nullptr;
  }
  bool hasColumn(size_t row, std::string_view name) const {
    const std::vector<std::string>& header = headers[rows[row].first];
    return std::find(header.begin(), header.end(), name) != header.end();
  }
};

IostatReports parseIostatReports(std::string_view text) {
  IostatReports reports;
  bool in_report = false;
  for (const std::string& line : splitLines(text)) {
    std::vector<std::string> f = splitFields(line);
    if (f.empty()) {
      in_report = false;
    } else if (startsWith(line, "Device")) {
      reports.headers.push_back(std::move(f));
      in_report = true;
    } else if (in_report) {
      reports.rows.emplace_back(reports.headers.size() - 1, std::move(f));
    }
  }
  return reports;
}

}  // namespace

Lines parseDiskQueueSize(std::string_view iostat_text) {
  IostatReports reports = parseIostatReports(iostat_text);
  Lines out;
  // The very first device line is left out, as it always has been.
  for (size_t i = 1; i < reports.rows.size() && out.size() < 10; ++i) {
    const std::string* queue = reports.column(i, "aqu-sz");
    if (!queue) queue = reports.column(i, "avgqu-sz");
    if (!queue) continue;
    out.push_back(fmt::format("{}|avgqu-sz={}", reports.rows[i].second[0], *queue));
  }
  if (out.empty()) return {"no_queue_data"};
  return out;
}

Lines parseDiskAwait(std::string_view iostat_text) {
  IostatReports reports = parseIostatReports(iostat_text);
  Lines out;
  for (size_t i = 1; i < reports.rows.size() && out.size() < 10; ++i) {
    const std::string& device = reports.rows[i].second[0];
    if (startsWith(device, "loop")) continue;
    // sysstat 12 has only the split read and write waits; older layouts
    // report their combined "await" first, followed by r_await.
    bool old_layout = reports.hasColumn(i, "await");
    const std::string* first = reports.column(i, old_layout ? "await" : "r_await");
    const std::string* second = reports.column(i, old_layout ? "r_await" : "w_await");
    if (!first || !second) continue;
    out.push_back(fmt::format("{}|{:.2f}|{:.2f}", device, parseFloatOrZero(*first),
                              parseFloatOrZero(*second)));
  }
  if (out.empty()) return {"no_devices"};
  return out;
}

std::string formatDiskAwaitFromStat(std::string_view device, std::string_view stat_text) {
  std::vector<std::string> f = splitFields(stat_text);
  if (f.size() < 11) return "";
  auto average = [&](size_t time_field, size_t count_field) {
    int64_t count = parseIntOrZero(f[count_field]);
    if (count == 0) return 0.0;
    return static_cast<double>(parseIntOrZero(f[time_field])) / static_cast<double>(count);
  };
  return fmt::format("{}|{:.2f}|{:.2f}", device, average(3, 0), average(7, 4));
}

Result<Lines> collectDiskIOPerDevice(const CollectContext& st) {
  Result<std::string> text = readHostFile(st, "/proc/diskstats");
  if (!text) return Lines{};
  return parseDiskIOPerDevice(*text);
}

namespace {

// One df listing; a failing df is the collector's error.
Result<Lines> dfCollector(const std::string& option, const std::vector<std::string>& excluded) {
  Result<std::string> out = runProgram({"df", option});
  if (!out) return wrap("df " + option, out.error());
  return parseDfLines(*out, excluded);
}

// Trimmed pipeline lines, `empty_text` when none, "ERROR" when the shell fails.
Result<Lines> pipelineLines(const char* pipeline, const char* empty_text) {
  Result<std::string> out = runCommand(pipeline);
  if (!out) return Lines{"ERROR"};
  Lines lines = trimmedLines(*out);
  if (lines.empty()) return Lines{empty_text};
  return lines;
}

}  // namespace

Result<Lines> collectDiskSpace(const CollectContext&) { return dfCollector("-h", {"udev"}); }

Result<Lines> collectDiskSpaceDetail(const CollectContext&) { return dfCollector("-hP", {"tmpfs", "udev"}); }

Result<Lines> collectDiskInode(const CollectContext&) { return dfCollector("-i", {"udev"}); }

Result<Lines> collectTmpfsUsage(const CollectContext&) {
  return pipelineLines(R"(df -h | grep tmpfs | awk '{print $1"|"$2"|"$3"|"$4"|"$5"|"$6}')",
                       "NO_TMPFS");
}

Result<Lines> collectTmpfsSpecific(const CollectContext&) {
  return pipelineLines(
      R"(df -h | grep tmpfs | grep -E '/tmp|/dev/shm|/run' | awk '{print $1"|"$2"|"$3"|"$4"|"$5"|"$6}')",
      "NO_SPECIFIC_TMPFS");
}

Result<Lines> collectFilesystemStatus(const CollectContext&) {
  Result<std::string> ro = runCommand("mount | grep -E 'ro,|,ro' | wc -l");
  if (!ro) return Lines{"ERROR"};
  // Every boot logs "Write protecting the kernel read-only data: ...", which
  // says nothing about file systems and must not count as an error.
  Result<std::string> errors = runCommand(
      R"(dmesg | grep -i 'filesystem error\|read-only' | grep -v 'Write protecting the kernel read-only data' | tail -5 | wc -l)");
  int64_t e = errors ? parseIntOrZero(trimSpace(*errors)) : 0;
  return Lines{formatFilesystemStatus(parseIntOrZero(trimSpace(*ro)), e)};
}

Result<Lines> collectIOStat(const CollectContext&) {
  Result<std::string> out = runProgram({"iostat", "-dx", "1", "1"});
  if (!out) return Lines{"iostat not available"};
  return parseIOStat(*out);
}

// Two extended reports one second apart, cut to their "Device" headers and
// the lines of whole disks, partitions and device-mapper volumes (virtio and
// Xen disks included). The columns are found by name because their positions
// move between sysstat versions; the pipeline's last program is awk, so a
// missing iostat reads as an empty report rather than a failed shell.
constexpr const char* kIostatQueuePipeline =
    R"(iostat -x 1 2 | awk '/^(Device|sd|nvme|dm-|loop|vd|xvd)/')";
constexpr const char* kIostatAwaitPipeline =
    R"(iostat -dx 1 2 | awk '/^(Device|sd|nvme|dm-|loop|vd|xvd)/')";

Result<Lines> collectDiskQueueSize(const CollectContext&) {
  Result<std::string> out = runCommand(kIostatQueuePipeline);
  if (!out) return Lines{"iostat_not_available"};
  return parseDiskQueueSize(*out);
}

Result<Lines> collectDiskAwait(const CollectContext& st) {
  Result<std::string> out = runCommand(kIostatAwaitPipeline);
  if (!out) return collectDiskAwaitFromSys(st);
  return parseDiskAwait(*out);
}

Result<Lines> collectDiskAwaitFromSys(const CollectContext& st) {
  Lines out;
  for (const std::string& stat_path : globPaths(hostPath(st, "/sys/block/*/stat"))) {
    std::string device = std::filesystem::path(stat_path).parent_path().filename().string();
    if (startsWith(device, "loop")) continue;
    Result<std::string> text = readWholeFile(stat_path);
    if (!text) continue;
    std::string line = formatDiskAwaitFromStat(device, *text);
    if (!line.empty()) out.push_back(line);
  }
  if (out.empty()) return Lines{"no_devices"};
  return out;
}
