#pragma once
// The state file pg_vardell.toml (tokens, server id, region, preferred ingest
// channel, update bookkeeping) and the identity file pg_vardell.id, both
// beside the executable. No TOML parser reads them: each value is taken by a
// pattern over the whole text or by the activation line rule, and each change
// rewrites the whole file atomically. Readers never fail; a missing or
// unreadable file counts as absent.
//
// Runs of different frequencies start together, so writers take turns on the
// lock file pg_vardell.toml.lock beside the state file: an enrollment holds it
// from clearing or deleting the old file until both files are written, and
// each small rewrite holds it from its read to its write. Readers take no
// lock; every write replaces the file whole in one step.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/settings.h"

// Path of the state file: pg_vardell.toml in the executable's directory, or
// the bare name when that directory is unknown.
std::string getTokenPath();

// Path of the identity file beside the state file at `token_path`.
std::string idPathFor(const std::string& token_path);

// Path of the lock file beside the state file at `token_path`.
std::string lockPathFor(const std::string& token_path);

// How long a run waits for another run's hold on the state files: long enough
// for a whole enrollment (endpoint sweep, host profile, registration).
inline constexpr std::chrono::seconds kStateLockWait{120};

// Takes the exclusive hold on the state files at `token_path`, waiting at most
// `wait` for another run to release it.
[[nodiscard]] Result<FileLock> lockStateFiles(
    const std::string& token_path, std::chrono::milliseconds wait = kStateLockWait);

// (server id, region) of an identity file in the three-line or the older
// one-line form; each may be empty.
std::pair<std::string, std::string> readIDFile(const std::string& path);

// The identity file's three lines for these values.
std::string formatIDFile(const std::string& server_id, const std::string& region,
                         int64_t unix_seconds);

// Writes the identity file; a write error is ignored, and so is a server id
// that isServerValue refuses or a region holding a quote, backslash or
// control character (nothing is written). Part of an enrollment: the caller
// holds lockStateFiles.
void writeIDFile(const std::string& path, const std::string& server_id, const std::string& region,
                 int64_t unix_seconds);

// Values the state file gives to enrollment.
struct StateFileValues {
  std::string hostname;
  std::string server_id_ext;
  std::string machine_id;
  std::string region;
  std::string token_main;
  std::string token_back;
};

// Support address shown on line 5 of the state file: the support_url
// setting, or kDefaultSupportURL.
inline constexpr const char* kDefaultSupportURL = "https://support.brimwell.example";
std::string supportURL(const Settings& settings);

// The state file written whole at enrollment (20 lines).
std::string formatStateFile(const StateFileValues& v, const std::string& support_url);

// Writes the state file whole from the template. Unlike the small rewrites,
// its failure is reported. Tokens and server id must pass isServerValue, the
// other values hold no quote, backslash or control character; otherwise
// nothing is written. Part of an enrollment: the caller holds lockStateFiles.
[[nodiscard]] Status writeStateFile(const std::string& path, const StateFileValues& v,
                                    const std::string& support_url);

// What the activation line rule takes from a state file's text: each key is
// set only when some line gave it a value; the region comes normalised.
struct StateLineValues {
  std::optional<std::string> token_main;
  std::optional<std::string> token_back;
  std::optional<std::string> server_id_ext;
  std::optional<std::string> region;
};

// The activation line rule: trimmed lines that begin with a key's name, value
// between the line's first and last double quote, later lines win.
StateLineValues parseStateLines(const std::string& text);

// "au", "ca" or "eu" when the value begins with that code, else "br".
std::string normalizeRegion(const std::string& value);

// Region as written in the state file, or "".
std::string readRegionFromTOML(const std::string& path = getTokenPath());

// Remembered ingest channel, at least 1 (1 when absent).
int readChannelFromTOML(const std::string& path = getTokenPath());

// Stores the channel; the file is rewritten only when its text changes.
// Like every small rewrite below, it holds lockStateFiles from its read to its
// write, and makes no lock file for a state file that is not there.
void updateChannelInTOML(int channel, const std::string& path = getTokenPath());

// When the update check last reached the download server; the zero time
// (year 1) when absent.
std::chrono::sys_seconds readLastUpdateCheckFromTOML(
    const std::string& path = getTokenPath());

// The zero time of readLastUpdateCheckFromTOML.
std::chrono::sys_seconds zeroTime();

// Stores `unix_seconds` as the time of the last update check.
void updateLastUpdateCheckInTOML(int64_t unix_seconds, const std::string& path);

// Whether the automatic update check runs (true when absent).
bool readAutoUpdateFromTOML(const std::string& path = getTokenPath());

// Appends the keys a state file lacks (auto_update, last_update_check,
// jitter); an up-to-date file is never rewritten.
void sanitizeTOML(const std::string& path = getTokenPath());

// Pure form of sanitizeTOML: the completed text.
std::string sanitizedStateText(const std::string& text);

// A warning for each of the state file at `token_path` (both tokens) and the
// identity file beside it (the server id) that group or others may read;
// empty when both are private or missing. The files are left as they are.
std::vector<std::string> stateFilesExposureWarnings(const std::string& token_path);

// Empties both tokens in place, keeping every other line. Part of a
// re-registration: the caller holds lockStateFiles.
void clearTokensInTOML(const std::string& path = getTokenPath());
