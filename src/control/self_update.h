#pragma once
// Replacing the agent's own executable with a verified build published at
// the region's download location, with a backup and a rollback when the new
// build does not start.

#include <chrono>
#include <cstdint>
#include <string>

#include "agent/console.h"
#include "agent/state.h"
#include "base/env.h"
#include "base/error.h"

// Limits of the downloads and of the start-up proof of a new build.
inline constexpr auto kDownloadTimeLimit = std::chrono::seconds(60);
inline constexpr uint64_t kMaxDownloadBytes = uint64_t{512} << 20;
// A checksum file is one line of digest and file name.
inline constexpr uint64_t kMaxChecksumBytes = 4096;
inline constexpr auto kVersionProbeTimeLimit = std::chrono::seconds(10);
inline constexpr auto kValidationTimeLimit = std::chrono::seconds(10);

// GETs `url` into a new file at `path` (60 s, at most `max_bytes`), never
// writing through what was there before. Status other than 200 writes
// nothing and fails with "HTTP <code>"; a failed copy leaves the partial file.
[[nodiscard]] Status downloadFile(const std::string& url, const std::string& path,
                                  uint64_t max_bytes = kMaxDownloadBytes);

// SHA-256 of the file's content as 64 lower-case hex characters.
[[nodiscard]] Result<std::string> sha256File(const std::string& path);

// What an update fetches and what it replaces.
struct UpdateTarget {
  std::string region;    // named in the abort reason when there is no download site
  std::string base_url;  // "<download site>/pg_vardell"; "" when the region has no site
  std::string source;      // custom executable address (-source); "" for the default
  std::string executable;  // absolute path of the executable to replace; "" when unknown
  Env* env = &systemEnv();  // times the download
};

// Runs the whole update against `target`, every line tagged `tag`: the
// update block is its own report, so it prints each step and the ending.
// Succeeds when already current or installed and validated; an aborted or
// rolled-back update fails with its reason, marked reported.
[[nodiscard]] Status installUpdate(ConsoleTag tag, const UpdateTarget& target);

// Updates the running executable from the current region's download site.
[[nodiscard]] Status doSelfUpdate(const AgentState& st, ConsoleTag tag);
