#pragma once
// Replacing a file so that a reader, or a crash at any moment, sees either the
// old content or the new one, never a mix or an empty file.

#include <string>
#include <sys/types.h>

#include "base/error.h"

// Writes `content` to a temporary file in the directory of `path`, flushes it
// to disk, gives it the mode of the file it replaces (`new_mode` when `path`
// does not exist yet) and renames it over `path`. On failure `path` is left as
// it was and the temporary file is removed.
[[nodiscard]] Status replaceFileAtomically(const std::string& path, const std::string& content,
                                           mode_t new_mode);
