#pragma once
// Whole-file reads and writes, status queries and the executable's own path.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <sys/types.h>

#include "base/error.h"

// "<op> <path>: <reason>" for a failed system call, the reason lower-cased
// ("open x: no such file or directory").
std::string systemError(const char* op, const std::string& path, int err);

// Writes all of `content` to `fd`, retrying short and interrupted writes;
// failures read "write <path>: <reason>".
[[nodiscard]] Status writeAll(int fd, const std::string& path, std::string_view content);

// Reads the whole file. Error text is the system's ("open x: No such file or directory").
[[nodiscard]] Result<std::string> readWholeFile(const std::string& path);

// Size cap of configuration and settings files: far above any real one.
inline constexpr size_t kMaxSettingsFileBytes = 16 * 1024 * 1024;

// Reads a whole regular file of at most `max_bytes` without ever blocking on
// a FIFO or device: anything else is an error ("read x: not a regular file",
// "read x: file exceeds N bytes").
[[nodiscard]] Result<std::string> readRegularFile(const std::string& path, size_t max_bytes);

// Creates `path` with `content` only when nothing (not even a dangling
// symlink) is there: the content is written to a temporary file beside it and
// linked into place, so no reader ever sees a partial file. Returns false when
// the path already existed (left untouched).
[[nodiscard]] Result<bool> createFileExclusive(const std::string& path, const std::string& content,
                                               mode_t mode);

// Removes whatever is at `path` (a symlink is removed, never followed; a
// directory is an error) and creates a new, empty regular file there with
// `mode` (before the umask) that no one else can have open. Returns the
// descriptor, open for writing; the caller closes it.
[[nodiscard]] Result<int> createFreshFile(const std::string& path, mode_t mode);

// Writes `content` to `path` (created or truncated) with permissions `mode`
// when created.
[[nodiscard]] Status writeWholeFile(const std::string& path, const std::string& content,
                                    mode_t mode);

// An exclusive flock held on an open lock file. It is released when the
// object goes, and by the kernel when the process ends however it ends, so a
// killed holder never leaves the lock taken.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  int fd_ = -1;
};

// Takes an exclusive flock on the lock file at `path` (created with mode 0600
// when missing, never opened through a symlink, never deleted), waiting at
// most `wait` for another holder to let it go. Errors: "open <path>: <reason>",
// "lock <path>: not a regular file", "lock <path>: still held by another
// process after <seconds>s".
[[nodiscard]] Result<FileLock> lockFile(const std::string& path, std::chrono::milliseconds wait);

// True when a status query on `path` succeeds.
bool pathExists(const std::string& path);

// Paths matching a file-name pattern, sorted in byte order (empty when none).
std::vector<std::string> globPaths(const std::string& pattern);

// Absolute path of the running executable ("" when unknown).
std::string executablePath();

// Directory of the running executable ("." when unknown).
std::string executableDir();
