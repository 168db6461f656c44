#pragma once
// Process figures from ps: counts, top consumers, states and zombies.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "collect/collector.h"
#include "collect/psql.h"

// Output lines of `ps aux` less the header and the piece after the last
// line break, never below 0.
int64_t parseProcessCount(std::string_view ps_text);

// "PREFIX|pid|user|%cpu|%mem|command" for up to 10 process lines of a sorted `ps aux`.
Lines parseTopProcesses(std::string_view ps_text, std::string_view prefix);

// "top%d|line" per line of the top_processes_cpu/mem pipeline, or "no_processes".
Lines parseTopProcessLines(std::string_view pipeline_text);

// "R|S|D|Z|T|I" counts from `ps aux | awk '{print $8}' | sort | uniq -c`.
std::string parseProcessStates(std::string_view uniq_text);

[[nodiscard]] Result<Lines> collectProcessCount(const CollectContext& st);
[[nodiscard]] Result<Lines> collectTopProcesses(const CollectContext& st);
[[nodiscard]] Result<Lines> collectTopProcessesCPU(const CollectContext& st);
[[nodiscard]] Result<Lines> collectTopProcessesMem(const CollectContext& st);
[[nodiscard]] Result<Lines> collectProcessStates(const CollectContext& st);
[[nodiscard]] Result<Lines> collectZombieProcesses(const CollectContext& st);
