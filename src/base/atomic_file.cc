/*
 * Replaces a file by writing a hidden temporary beside it, syncing that, and renaming it into
 * place. Each failure before the rename succeeds removes the temporary and leaves the target
 * alone.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/files.h"

namespace {

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Status replaceFileAtomically(const std::string& path, const std::string& content,
                             mode_t new_mode) {
  mode_t mode = new_mode;
  struct stat sb;
  if (stat(path.c_str(), &sb) == 0) mode = sb.st_mode & 07777;

  std::string dir = directoryOf(path);
  // It must share the target's directory because rename cannot cross file systems. For "/etc/x"
  // the pattern is "/etc/.x.tmp.XXXXXX", and mkostemp writes the chosen name back into tmp.
  std::string tmp = dir + "/." + baseNameOf(path) + ".tmp.XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(systemError("create", tmp, errno));
  auto abandon = [&](std::string message) {
    close(fd);
    unlink(tmp.c_str());
    return fail(std::move(message));
  };
  if (auto written = writeAll(fd, tmp, content); !written) return abandon(written.error().message);
  if (fchmod(fd, mode) != 0) return abandon(systemError("chmod", tmp, errno));
  // Synced before the rename; otherwise a crash could leave the new name pointing at content that
  // never reached the disk.
  if (fsync(fd) != 0) return abandon(systemError("sync", tmp, errno));
  // Not routed through abandon, which would close the descriptor a second time.
  if (close(fd) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return fail(systemError("close", tmp, e));
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return fail(systemError("rename", path, e));
  }
  // The rename itself reaches the disk with the directory.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the new content is already in place, so a failure here is not reported.
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return {};
}
