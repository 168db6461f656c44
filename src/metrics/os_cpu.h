#pragma once
// Processor figures: temperature, steal time, context switches, interrupts,
// frequency, load and usage, from kernel files and from top/uptime/nproc.

#include <string>
#include <string_view>

#include "base/error.h"
#include "collect/collector.h"
#include "collect/psql.h"

// "%.1fC" from a millidegree sensor reading (non-numeric counts as 0).
std::string formatCPUTemperature(std::string_view sensor_text);

// Steal share since boot "%.2f" from /proc/stat text ("0.00" without a usable cpu line).
std::string parseCPUStealTime(std::string_view stat_text);

// "%s_switches" from the ctxt line of /proc/stat, or "ERROR".
std::string parseContextSwitches(std::string_view stat_text);

// "%s_total" from the intr line of /proc/stat, or "ERROR".
std::string parseInterruptsRate(std::string_view stat_text);

// The "cpu MHz" value of /proc/cpuinfo text, or "unknown".
std::string parseCPUMHz(std::string_view cpuinfo_text);

// "1m|5m|15m|run/total" from /proc/loadavg text, "0|0|0|0/0" when too short.
std::string parseSystemLoad(std::string_view loadavg_text);

// User CPU share as top prints it on its "Cpu(s)" line, or "0".
std::string parseCPUUsage(std::string_view top_text);

// "1m|5m|15m" from the text after "load average:", or "0|0|0".
std::string parseLoadAverage(std::string_view uptime_text);

[[nodiscard]] Result<Lines> collectCPUTemperature(const CollectContext& st);
[[nodiscard]] Result<Lines> collectCPUStealTime(const CollectContext& st);
[[nodiscard]] Result<Lines> collectContextSwitches(const CollectContext& st);
[[nodiscard]] Result<Lines> collectInterruptsRate(const CollectContext& st);
[[nodiscard]] Result<Lines> collectCPUFrequency(const CollectContext& st);
[[nodiscard]] Result<Lines> collectSystemLoad(const CollectContext& st);
[[nodiscard]] Result<Lines> collectCPUUsage(const CollectContext& st);
[[nodiscard]] Result<Lines> collectLoadAverage(const CollectContext& st);
[[nodiscard]] Result<Lines> collectCPUCores(const CollectContext& st);
