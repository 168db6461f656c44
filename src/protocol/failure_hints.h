#pragma once
// The hint shown beside a failed metric: the agent prints it after a run and
// the central service's server page shows the same one.

#include <span>
#include <string_view>

// One row of the hint table printed beside a failed metric.
struct FailureHint {
  std::string_view metric;
  const char* hint;
};

// The metrics with a hint of their own.
std::span<const FailureHint> failureHints();

// The hint printed beside a failed metric: its own, or the general one.
const char* failureHint(std::string_view name);
