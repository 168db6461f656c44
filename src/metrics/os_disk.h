#pragma once
// Disk and file-system figures: per-device counters from /proc/diskstats and
// /sys/block, df space and inodes, tmpfs mounts, read-only mounts and iostat.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "collect/collector.h"
#include "collect/psql.h"

// "name|reads|sectorsRead|writes|sectorsWritten" per non-loop, non-ram device, or "no_devices".
Lines parseDiskIOPerDevice(std::string_view diskstats_text);

// Fields 0..5 of each df line with six fields, joined by "|"; lines
// containing any of `excluded` are left out.
Lines parseDfLines(std::string_view df_text, const std::vector<std::string>& excluded);

// "%d_ro|E|CRITICAL", "all_rw|0|OK" or "all_rw|E|WARNING".
std::string formatFilesystemStatus(int64_t read_only_mounts, int64_t fs_errors);

// Selected columns of the device lines after the "Device" header of `iostat -dx 1 1`.
Lines parseIOStat(std::string_view iostat_text);

// "name|avgqu-sz=<aqu-sz>" for the device lines of extended iostat reports
// less the very first one, at most 10, or "no_queue_data". The value is read
// under the "aqu-sz" column (sysstat 12) or the "avgqu-sz" column (older).
Lines parseDiskQueueSize(std::string_view iostat_text);

// "name|%.2f|%.2f" for the non-loop device lines of extended iostat reports
// less the very first one, at most 10, or "no_devices": the "r_await" and
// "w_await" columns, or "await" and "r_await" where the header has "await".
Lines parseDiskAwait(std::string_view iostat_text);

// "name|readAvgMs|writeAvgMs" for one /sys/block/<name>/stat text; empty when too short.
std::string formatDiskAwaitFromStat(std::string_view device, std::string_view stat_text);

[[nodiscard]] Result<Lines> collectDiskIOPerDevice(const CollectContext& st);
[[nodiscard]] Result<Lines> collectDiskSpace(const CollectContext& st);
[[nodiscard]] Result<Lines> collectDiskSpaceDetail(const CollectContext& st);
[[nodiscard]] Result<Lines> collectDiskInode(const CollectContext& st);
[[nodiscard]] Result<Lines> collectTmpfsUsage(const CollectContext& st);
[[nodiscard]] Result<Lines> collectTmpfsSpecific(const CollectContext& st);
[[nodiscard]] Result<Lines> collectFilesystemStatus(const CollectContext& st);
[[nodiscard]] Result<Lines> collectIOStat(const CollectContext& st);
[[nodiscard]] Result<Lines> collectDiskQueueSize(const CollectContext& st);
[[nodiscard]] Result<Lines> collectDiskAwait(const CollectContext& st);
// Average read and write times per block device from /sys/block/*/stat;
// disk_await's answer when its shell cannot run.
[[nodiscard]] Result<Lines> collectDiskAwaitFromSys(const CollectContext& st);
