#pragma once
// Memory figures: buffers and cache, swap, page cache, pressure stall
// information, free -m and vmstat swap activity.

#include <string>
#include <string_view>

#include "base/error.h"
#include "collect/collector.h"
#include "collect/psql.h"

// "buffersMB|cachedMB|availableGB" from /proc/meminfo text.
std::string parseMemoryBuffers(std::string_view meminfo_text);

// "totalMB|usedMB|used%" from /proc/meminfo text, or "no_swap".
std::string parseSwapUsage(std::string_view meminfo_text);

// "Cached:%s|SwapCached:%s|Dirty:%s|Writeback:%s|AnonPages:%s" from /proc/meminfo text.
std::string parsePageCacheStats(std::string_view meminfo_text);

// "someavg10=..=avg60=..|fullavg10=..=avg60=.." pieces from /proc/pressure/memory text.
std::string parseMemoryPressure(std::string_view pressure_text);

// "total|used|used%" from `free -m`, or "0|0|0".
std::string parseMemoryUsage(std::string_view free_text);

// "in=%s|out=%s" from the one-second sample of `vmstat 1 2`, or "ERROR".
std::string parseSwapActivity(std::string_view vmstat_text);

[[nodiscard]] Result<Lines> collectMemoryBuffers(const CollectContext& st);
[[nodiscard]] Result<Lines> collectSwapUsage(const CollectContext& st);
[[nodiscard]] Result<Lines> collectPageCacheStats(const CollectContext& st);
[[nodiscard]] Result<Lines> collectMemoryPressure(const CollectContext& st);
[[nodiscard]] Result<Lines> collectMemoryUsage(const CollectContext& st);
[[nodiscard]] Result<Lines> collectSwapActivity(const CollectContext& st);
