#pragma once
// Host helpers shared by collectors: shell commands, host name, and files
// under /proc, /sys and /etc read through the host-root prefix.

#include <string>
#include <string_view>

#include "base/error.h"
#include "collect/collector.h"

// Runs `bash -c command`; returns stdout unchanged, or the failure
// ("exit status N") with stdout dropped. stderr is discarded.
[[nodiscard]] Result<std::string> runCommand(std::string_view command);

// `path` (absolute, e.g. "/proc/loadavg") under the state's host root.
std::string hostPath(const CollectContext& st, std::string_view path);

// Reads a host file through the host root.
[[nodiscard]] Result<std::string> readHostFile(const CollectContext& st, std::string_view path);
