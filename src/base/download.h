#pragma once
// Streaming an HTTP body into a file, for downloads too large to hold in
// memory. Same client rules as base/http: a fresh handle, one time limit for
// the whole exchange, certificates verified against the system trust store.

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"

// GETs `url` (following redirects) into `path`. On status 200 whatever was
// under that name is removed (a symlink is never written through) and a new
// file (0666 before the umask) receives the body; a write failure or a body
// longer than `max_bytes` is an error and leaves the partial file. Any other
// status writes nothing and fails with "HTTP <code>".
[[nodiscard]] Status httpDownloadToFile(const std::string& url, const std::string& path,
                                        std::chrono::milliseconds time_limit, uint64_t max_bytes);
