#pragma once
// Operating-system identity and kernel settings: uptime, boot time, kernel,
// distribution, scheduler, huge pages, file descriptors, dirty pages, NUMA,
// failed services and certificate expiry.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "collect/collector.h"
#include "collect/psql.h"

// "%dd_%dh_%dm" for an uptime in seconds (each part truncated).
std::string formatUptime(double seconds);

// Uptime line from /proc/uptime text: "ERROR" when it has no field.
std::string parseUptime(std::string_view text);

// "boot|%dd_%dh_%dm|%.0f" for /proc/uptime text at local time `now`;
// "unknown" when the text has no field.
std::string parseSystemBootTime(std::string_view text, std::chrono::system_clock::time_point now);

// Release captured by "Linux version (\S+)", or "ERROR".
std::string parseKernelVersion(std::string_view version_text);

// "host|distro|version|kernel|arch" from its raw sources (each may be empty).
std::string formatOSInfo(std::string_view hostname, std::string_view os_release,
                         std::string_view version_text, std::string_view arch);

// "dirty_ratio=..|dirty_background_ratio=..|dirty_expire_centisecs=.." from `sysctl -a`.
std::string parseDirtyPagesConfig(std::string_view sysctl_text);

// "%d_nodes|numa_enabled" from `numactl --hardware`.
std::string parseNumaStats(std::string_view numactl_text);

// "%s_failed|OK" or "%s_failed|ALERT" from the failed-unit count text.
std::string formatFailedServices(std::string_view count_text);

[[nodiscard]] Result<Lines> collectUptime(const CollectContext& st);
[[nodiscard]] Result<Lines> collectSystemBootTime(const CollectContext& st);
[[nodiscard]] Result<Lines> collectKernelVersion(const CollectContext& st);
[[nodiscard]] Result<Lines> collectOSInfo(const CollectContext& st);
[[nodiscard]] Result<Lines> collectSchedulerStats(const CollectContext& st);
[[nodiscard]] Result<Lines> collectTHPStatus(const CollectContext& st);
[[nodiscard]] Result<Lines> collectFDUsage(const CollectContext& st);
[[nodiscard]] Result<Lines> collectDirtyPagesConfig(const CollectContext& st);
[[nodiscard]] Result<Lines> collectNUMAStats(const CollectContext& st);
[[nodiscard]] Result<Lines> collectFailedServices(const CollectContext& st);
[[nodiscard]] Result<Lines> collectSSLCertsExpiry(const CollectContext& st);
