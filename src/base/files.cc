/*
 * Wraps POSIX file calls so that failures come back as Error values whose text systemError builds
 * from the operation, the path and errno. Descriptors are opened close-on-exec and closed on every
 * way out, except where one is handed over: createFreshFile gives it to its caller and lockFile
 * gives it to a FileLock. The writers share writeAll, which leaves the descriptor open for them to
 * close and to check that close.
 */
#include "base/files.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

// Pass errno as it stood right after the failed call; a later call may overwrite it. Only the
// first letter is lowered, so "Permission denied" reads "permission denied".
std::string systemError(const char* op, const std::string& path, int err) {
  std::string reason = strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  return fmt::format("{} {}: {}", op, path, reason);
}

// Has neither a size cap nor a file type check, so it waits on a FIFO and grows with the input;
// readRegularFile is the bounded variant.
Result<std::string> readWholeFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(systemError("open", path, errno));
  std::string content;
  char buf[65536];
  while (true) {
    // Reads until end of file instead of trusting a reported size, which is 0 for files such as
    // those in /proc.
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved first, because close may change errno.
      int e = errno;
      close(fd);
      return fail(systemError("read", path, e));
    }
  }
  close(fd);
  return content;
}

Result<std::string> readRegularFile(const std::string& path, size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO without a writer must not wait for one.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(systemError("open", path, errno));
  struct stat sb;
  // The open descriptor is queried, not the path, so the type check applies to the very file that
  // is read even if the name is replaced meanwhile.
  if (fstat(fd, &sb) != 0) {
    int e = errno;
    close(fd);
    return fail(systemError("stat", path, e));
  }
  if (!S_ISREG(sb.st_mode)) {
    close(fd);
    return fail(fmt::format("read {}: not a regular file", path));
  }
  std::string content;
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      // Tested before appending, so content never grows past the cap. A file of exactly max_bytes
      // passes; one more byte fails, even if the file grew after the open.
      if (content.size() + static_cast<size_t>(n) > max_bytes) {
        close(fd);
        return fail(fmt::format("read {}: file exceeds {} bytes", path, max_bytes));
      }
      content.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR && errno != EAGAIN) {
      int e = errno;
      close(fd);
      return fail(systemError("read", path, e));
    }
  }
  close(fd);
  return content;
}

Status writeAll(int fd, const std::string& path, std::string_view content) {
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("write", path, errno));
    }
    // A short write moves the offset on: if 4 of 10 bytes were taken, the next call offers the
    // remaining 6.
    off += static_cast<size_t>(n);
  }
  return {};
}

Result<bool> createFileExclusive(const std::string& path, const std::string& content,
                                 mode_t mode) {
  // Only an early answer that spares the temporary file; the link below decides if another process
  // creates the path in between.
  if (struct stat sb; lstat(path.c_str(), &sb) == 0) return false;
  // Placed in the same directory because neither link nor rename can cross file systems. mkostemp
  // fills in the X characters in place.
  std::string tmp = path + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(systemError("open", tmp, errno));
  // The umask can only be read by setting it, so it is put back at once.
  mode_t mask = umask(0);
  umask(mask);
  Status written = writeAll(fd, tmp, content);
  // mkostemp creates the file with 0600 and fchmod ignores the umask, so the mask is applied by
  // hand: 0666 under umask 022 gives 0644.
  if (written && fchmod(fd, mode & ~mask) != 0) written = fail(systemError("chmod", tmp, errno));
  // close comes first in the test so that it runs even after a failed write; the earlier error is
  // then kept.
  if (close(fd) != 0 && written) written = fail(systemError("close", tmp, errno));
  if (!written) {
    unlink(tmp.c_str());
    return std::unexpected(written.error());
  }
  // link() never replaces and never follows a symlink at `path`; the rename
  // form serves file systems without hard links.
  int rc = link(tmp.c_str(), path.c_str());
  if (rc != 0 && (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK)) {
    rc = renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  }
  // Kept for the checks below, since unlink may change errno. After a successful rename the
  // temporary name is already gone and the unlink's failure is ignored.
  int e = errno;
  unlink(tmp.c_str());
  if (rc == 0) return true;
  if (e == EEXIST) return false;
  return fail(systemError("link", path, e));
}

Result<int> createFreshFile(const std::string& path, mode_t mode) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return fail(systemError("remove", path, errno));
  // O_EXCL: should anything reappear under the name meanwhile, the open fails
  // instead of writing through it, and the mode given is the new file's own.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(systemError("open", path, errno));
  return fd;
}

// Truncates in place, so a reader may see a partial file and a failed write leaves one behind;
// createFileExclusive avoids both.
Status writeWholeFile(const std::string& path, const std::string& content, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(systemError("open", path, errno));
  if (Status written = writeAll(fd, path, content); !written) {
    close(fd);
    return written;
  }
  if (close(fd) != 0) return fail(systemError("close", path, errno));
  return {};
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Drops the lock held so far before taking over the other one. The source is left at -1, so
    // just one object closes each descriptor.
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) close(fd_);  // closing the last descriptor drops the flock
}

Result<FileLock> lockFile(const std::string& path, std::chrono::milliseconds wait) {
  // Read-only is enough for flock, and lets a reader of a file it may not write
  // still wait its turn.
  int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return fail(systemError("open", path, errno));
  // Owned from here on, so every return below closes the descriptor.
  FileLock lock(fd);
  struct stat sb;
  if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    return fail(fmt::format("lock {}: not a regular file", path));
  }
  // Polled rather than blocking: flock has no timed form, and a blocked call
  // could only be cut short by a signal.
  constexpr std::chrono::milliseconds kPollStep{10};
  // The lock is tried before the deadline is looked at, so a wait of zero still makes one attempt.
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(systemError("lock", path, errno));
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return fail(fmt::format("lock {}: still held by another process after {:g}s", path,
                              std::chrono::duration<double>(wait).count()));
    }
    // The last pause is cut to the time left: a wait of 25 ms pauses for about 10, 10 and 5 ms.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kPollStep, deadline - now));
  }
  return lock;
}

// Follows symlinks, so a dangling link counts as missing, as does a path that may not be searched.
bool pathExists(const std::string& path) {
  struct stat sb;
  return stat(path.c_str(), &sb) == 0;
}

std::vector<std::string> globPaths(const std::string& pattern) {
  glob_t g{};
  std::vector<std::string> out;
  // A glob error gives the same empty list as no match.
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  globfree(&g);
  return out;  // glob sorts its matches
}

std::string executablePath() {
  std::error_code ec;
  // The error_code overload reports failure without throwing.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string executableDir() {
  std::string exe = executablePath();
  if (exe.empty()) return ".";
  return std::filesystem::path(exe).parent_path().string();
}
