#pragma once
// The dispatch table: every metric name and the collector that serves it.

#include <span>
#include <string_view>

#include "collect/collector.h"

// All entries, grouped by family.
std::span<const MetricEntry> dispatchTable();

// The collector of `name`, or nullptr when the name is unknown.
Collector findCollector(std::string_view name);
