#pragma once
// Whole-file reads and writes, status queries and the executable's own path.

#include <string>
#include <vector>
#include <sys/types.h>

#include "base/error.h"

// Reads the whole file. Error text is the system's ("open x: No such file or directory").
[[nodiscard]] Result<std::string> readWholeFile(const std::string& path);

// Writes `content` to `path` (created or truncated) with permissions `mode`
// when created.
[[nodiscard]] Status writeWholeFile(const std::string& path, const std::string& content,
                                    mode_t mode);

// True when a status query on `path` succeeds.
bool pathExists(const std::string& path);

// Paths matching a file-name pattern, sorted in byte order (empty when none).
std::vector<std::string> globPaths(const std::string& pattern);

// Absolute path of the running executable ("" when unknown).
std::string executablePath();

// Directory of the running executable ("." when unknown).
std::string executableDir();
