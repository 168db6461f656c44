#pragma once
// Every built-in list of metric names, each defined once: the sections of the
// default configuration file, the operating-system names, the two "all" lists
// and the failure hints (kept with the protocol, which the service shares). Every name in them has a collector in the dispatch
// table (a test holds them to it).

#include <span>
#include <string_view>

#include "protocol/failure_hints.h"

// One section of the default configuration file: its header and names (upper case).
struct DefaultSection {
  const char* header;
  std::span<const char* const> names;
};

// The filled and empty frequency sections written by the default file, in file order.
std::span<const DefaultSection> defaultSections();

// The only names that count as operating-system metrics.
std::span<const char* const> operatingSystemMetrics();

// Frequency "all" with PostgreSQL available, and without it (used as is).
std::span<const char* const> allMetricsWithPostgres();
std::span<const char* const> allMetricsWithoutPostgres();

