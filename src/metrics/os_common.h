#pragma once
// Helpers shared by the operating-system collectors: kernel files read through
// `cat`, line splitting and shell pipelines that name host paths.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "collect/collector.h"

// Runs `cat` on the host-root path of `path` (no shell); fails when cat
// cannot start or exits non-zero.
[[nodiscard]] Result<std::string> catHostFile(const CollectContext& st, std::string_view path);

// Splits text at every "\n" (empty pieces kept, like a plain split).
std::vector<std::string> splitLines(std::string_view text);

// The host-root prefix quoted for a shell word, or "" in production so that
// pipeline texts stay exactly as written.
std::string shellHostPrefix(const CollectContext& st);

// The lines of the trimmed text; an empty text gives no lines.
std::vector<std::string> trimmedLines(std::string_view text);

