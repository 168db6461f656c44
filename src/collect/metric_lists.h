#pragma once
// Every built-in list of metric names, each defined once: the sections of the
// default configuration file, the operating-system names, the two "all" lists
// and the failure hints. Every name in them has a collector in the dispatch
// table (a test holds them to it).

#include <span>
#include <string_view>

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

// One row of the hint table printed beside a failed metric.
struct FailureHint {
  std::string_view metric;
  const char* hint;
};

// The metrics with a hint of their own.
std::span<const FailureHint> failureHints();

// The hint printed beside a failed metric: its own, or the general one.
const char* failureHint(std::string_view name);
