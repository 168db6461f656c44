#pragma once
// Payloads a run could not deliver, kept for later runs. A run that holds its
// tokens but cannot deliver its payload (every endpoint offline, or the upload
// refused or failed) keeps the sealed envelope with its request's facts in a
// spool directory beside the state file; a later run whose own upload was
// accepted sends what the spool holds, oldest first, within a time budget,
// removing each envelope once the service has acknowledged it. The service
// stores a repeated payload once and each at its own collection time (the
// payload's header stamp), so a resend can never do harm.
//
// The directory is 0700 and holds one 0600 file per envelope, each written
// whole through a temporary file and a rename. It is bounded in bytes and in
// age, the oldest envelope dropped first. Every operation here expects the
// caller to hold the state files' lock, which is what makes runs started
// together take turns on the spool.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/state.h"
#include "base/error.h"
#include "base/files.h"
#include "base/settings.h"
#include "transport/upload.h"

// Settings keys and their defaults. spool_max_bytes = 0 turns the spool off.
inline constexpr const char* kSpoolMaxBytesKey = "spool_max_bytes";
inline constexpr const char* kSpoolMaxAgeKey = "spool_max_age_h";
inline constexpr const char* kSpoolSendKey = "spool_send_s";
inline constexpr uint64_t kDefaultSpoolMaxBytes = 16 * 1024 * 1024;
inline constexpr int64_t kDefaultSpoolMaxAgeH = 24;
inline constexpr int64_t kDefaultSpoolSendS = 20;

struct SpoolLimits {
  uint64_t max_bytes = kDefaultSpoolMaxBytes;  // 0: off
  std::chrono::hours max_age{kDefaultSpoolMaxAgeH};
  std::chrono::seconds send_time{kDefaultSpoolSendS};
  bool on() const { return max_bytes > 0; }
};

// The limits the settings give; a value that is not a whole number in range
// takes its default (spool_max_bytes also accepts 0).
SpoolLimits spoolLimits(const Settings& settings);

// True for the statuses with which the service refuses a payload for its
// content (400, 413): sending it again can only be refused again, so it is
// neither kept nor sent again.
bool refusedForItsContent(long status);

// The spool directory beside the state file at `token_path`.
std::string spoolDirFor(const std::string& token_path);

// One kept envelope.
struct SpoolEntry {
  int64_t kept_ms = 0;  // when it was kept, Unix milliseconds; orders the spool
  SealedUpload sealed;
};

// The file text of an entry, or an error when a fact holds a line break or
// NUL (it could not travel in a header either).
[[nodiscard]] Result<std::string> formatSpoolEntry(const SpoolEntry& e);

// The entry a file holds, or nothing when the file is torn or garbled.
std::optional<SpoolEntry> parseSpoolEntry(const std::string& text);

// The file name of an entry: its time, then the start of its digest.
std::string spoolFileName(const SpoolEntry& e);

// Keeps `sealed` in the spool at `dir` (made 0700 when missing) after
// dropping what has grown too old and, oldest first, what leaves no room for
// it; prints a line for each drop and one for the outcome. `held`: the state
// files' lock.
void keepInSpool(AgentState& st, const FileLock& held, const std::string& dir,
                 const SpoolLimits& limits, const SealedUpload& sealed);

// Sends what the spool at `dir` holds, oldest first, the way this run's
// upload got through (`via`), until the spool is empty, the budget
// `limits.send_time` is spent or a send fails; removes each envelope the
// service acknowledged and each it refused for its content (400, 413).
// Prints one line when the spool held anything (sent, left, why it
// stopped), and a line for each drop. `held`: the state files' lock.
void sendFromSpool(AgentState& st, const FileLock& held, const std::string& dir,
                   const SpoolLimits& limits, const UploadRecord& via);
