#include "control/self_update.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "agent/console.h"
#include "base/crypto.h"
#include "base/download.h"
#include "base/files.h"
#include "base/http.h"
#include "base/process.h"
#include "base/text.h"
#include "enroll/regions.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string repeated(std::string_view unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

const std::string& doubleRule() {
  static const std::string rule = repeated("═", 72);
  return rule;
}

const std::string& singleRule() {
  static const std::string rule = repeated("─", 72);
  return rule;
}

// One console line of the update: the tag, then `text` as given.
void say(const std::string& tag, std::string_view text) {
  printText(tag + std::string(text) + "\n");
}

bool abortUpdate(const std::string& tag, const std::string& reason) {
  say(tag, " " + doubleRule());
  say(tag, fmt::format(" ❌ Upgrade aborted. Binary unchanged. ({})", reason));
  say(tag, " " + doubleRule() + "\n");
  return false;
}

std::string currentVersionReason() { return std::string("v") + kAgentVersion; }

// The exclusive right to update one executable, held while the object lives.
class UpdateLock {
 public:
  UpdateLock() = default;
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;
  ~UpdateLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
  }

  // Takes the lock without waiting; returns why it could not, or "".
  std::string acquire(const std::string& path) {
    // Never through a link: a planted one would lock, or create, any file.
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return systemError("open", path, errno);
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return "another update is in progress";
      return systemError("lock", path, errno);
    }
    return "";
  }

 private:
  int fd_ = -1;
};

// A descriptor, closed when the object dies.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// "<op> <from> <to>: <reason>" for a failed call on two paths.
std::string twoPathError(const char* op, const std::string& from, const std::string& to,
                         int err) {
  return systemError(op, from + " " + to, err);
}

// Flushes the directory holding `path`, so that the names just linked or
// renamed in it survive a power loss; returns the failure text or "".
std::string syncDirectoryOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return systemError("open", dir, errno);
  int rc = fsync(fd);
  int err = errno;
  close(fd);
  return rc == 0 ? "" : systemError("sync", dir, err);
}

// Gives the installed image the second name `backup` (replacing an older
// backup); the executable's own name is never taken away, because a timer may
// start the agent at any instant. Returns the failure text or "".
std::string keepAsBackup(const std::string& exe, const std::string& backup) {
  if (unlink(backup.c_str()) != 0 && errno != ENOENT) return systemError("remove", backup, errno);
  if (link(exe.c_str(), backup.c_str()) != 0) return twoPathError("link", exe, backup, errno);
  return "";
}

// Renames the new image (open as `image`) over the executable in one step.
// The image and the directory are flushed first, so that even a power loss
// leaves a whole program, old or new, under the executable's name. Returns
// the failure text or "" (the executable is untouched on failure).
std::string swapIn(int image, const std::string& from, const std::string& exe) {
  if (fsync(image) != 0) return systemError("sync", from, errno);
  if (std::string err = syncDirectoryOf(exe); !err.empty()) return err;
  if (rename(from.c_str(), exe.c_str()) != 0) return twoPathError("rename", from, exe, errno);
  syncDirectoryOf(exe);  // the new image is in place whatever the flush says
  return "";
}

// Puts the backup back under the executable's name in one step; returns the
// failure text or "".
std::string restoreBackup(const std::string& backup, const std::string& exe) {
  if (rename(backup.c_str(), exe.c_str()) != 0) return twoPathError("rename", backup, exe, errno);
  syncDirectoryOf(exe);
  return "";
}

// The version a build reports in its help text: the first field starting with
// "v" on the first line that contains "Tarvex v", without the "v".
std::string versionFromHelp(const std::string& help) {
  for (const std::string& line : splitString(help, "\n")) {
    if (line.find("Tarvex v") == std::string::npos) continue;
    for (const std::string& field : splitFields(line)) {
      if (field.starts_with('v')) return field.substr(1);
    }
    return "";
  }
  return "";
}

// The published version as the console may show it, or "" when no reply (or
// no readable body) came.
std::string probeRemoteVersion(const std::string& url) {
  auto body = httpGet(url, {}, kVersionProbeTimeLimit);
  return body ? peerText(trimSpace(*body)) : "";
}

std::string fileSizeText(const std::string& path) {
  struct stat sb;
  if (stat(path.c_str(), &sb) != 0) return "";
  return fmt::format(" ({})", formatBytes(static_cast<uint64_t>(sb.st_size)));
}

}  // namespace

Status downloadFile(const std::string& url, const std::string& path, uint64_t max_bytes) {
  return httpDownloadToFile(url, path, kDownloadTimeLimit, max_bytes);
}

Result<std::string> sha256File(const std::string& path) { return sha256FileHex(path); }

bool installUpdate(const std::string& tag, const UpdateTarget& target) {
  if (target.base_url.empty()) {
    return abortUpdate(tag, "download URL nao configurada para a regiao " + target.region);
  }
  const std::string& base_url = target.base_url;
  const std::string version_url = base_url + ".version";
  const std::string source = target.source.empty() ? base_url : target.source;
  const std::string checksum_url = source + ".sha256";

  printText("\n");
  say(tag, " " + doubleRule());
  say(tag, " Checking for updates...");
  say(tag, "   Source          : " + base_url);
  std::string remote = probeRemoteVersion(version_url);
  say(tag, std::string("   Current version : ") + kAgentVersion);
  if (remote == kAgentVersion) {
    say(tag, "   Remote version  : " + remote);
    say(tag, "   Already up to date. Nothing to do. ✅");
    say(tag, " " + doubleRule() + "\n");
    return true;
  }
  if (!remote.empty()) {
    say(tag, "   Remote version  : " + remote + " ← new available");
    say(tag, fmt::format("   Applying upgrade: {} → {}", kAgentVersion, remote));
  } else {
    say(tag, "   Remote version  : (unknown — checking anyway)");
  }

  const std::string& exe = target.executable;
  if (exe.empty()) return abortUpdate(tag, currentVersionReason());
  const std::string new_file = exe + ".new";
  const std::string checksum_file = exe + ".sha256.tmp";
  const std::string backup_file = exe + ".bak";

  // Two agents must never interleave on the fixed .new/.bak names: the lock
  // is held from before the download until the update has ended.
  UpdateLock lock;
  if (std::string busy = lock.acquire(exe + ".lock"); !busy.empty()) {
    return abortUpdate(tag, busy);
  }
  auto cleanUp = [&] {
    unlink(new_file.c_str());
    unlink(checksum_file.c_str());
  };

  say(tag, " " + singleRule());
  auto start = Clock::now();
  if (auto got = downloadFile(source, new_file); !got) {
    say(tag, fmt::format("   Download binary : ❌ FAILED  ({})", got.error().message));
    cleanUp();
    return abortUpdate(tag, currentVersionReason());
  }
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  say(tag, fmt::format("   Download binary : ✅ OK{}  ({:.2f}s)", fileSizeText(new_file), took));

  if (auto got = downloadFile(checksum_url, checksum_file, kMaxChecksumBytes); !got) {
    say(tag, fmt::format("   Download SHA256 : ❌ FAILED  ({})", got.error().message));
    cleanUp();
    return abortUpdate(tag, currentVersionReason());
  }
  say(tag, "   Download SHA256 : ✅ OK");

  auto listed = readRegularFile(checksum_file, kMaxChecksumBytes);
  if (!listed) {
    say(tag, fmt::format("   Verify SHA256   : ❌ FAILED  ({})", listed.error().message));
    cleanUp();
    return abortUpdate(tag, currentVersionReason());
  }
  std::vector<std::string> fields = splitFields(*listed);
  if (fields.empty()) {
    say(tag, "   Verify SHA256   : ❌ FAILED  (empty checksum file)");
    cleanUp();
    return abortUpdate(tag, currentVersionReason());
  }
  // The image verified is the one made executable, flushed and installed.
  OpenFile image(open(new_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  Result<std::string> digest = fail(systemError("open", new_file, errno));
  if (image.fd() >= 0) digest = sha256FdHex(image.fd(), new_file);
  if (!digest || *digest != fields.front()) {
    say(tag, "   Verify SHA256   : ❌ FAILED  (checksum mismatch)");
    cleanUp();
    return abortUpdate(tag, currentVersionReason());
  }
  say(tag, fmt::format("   Verify SHA256   : ✅ OK  ({}...)", digest->substr(0, 12)));

  if (std::string err = keepAsBackup(exe, backup_file); !err.empty()) {
    say(tag, fmt::format("   Backup binary   : ❌ FAILED  ({})", err));
    cleanUp();
    return abortUpdate(tag, currentVersionReason());
  }
  say(tag, "   Backup binary   : ✅ OK  (pg_vardell.bak)");

  fchmod(image.fd(), 0755);  // a failure shows in the start-up proof below
  if (std::string err = swapIn(image.fd(), new_file, exe); !err.empty()) {
    say(tag, fmt::format("   Replace binary  : ❌ FAILED  ({})", err));
    // The executable still holds the old image; the backup is a second name.
    unlink(backup_file.c_str());
    cleanUp();
    return abortUpdate(tag, currentVersionReason());
  }
  say(tag, "   Replace binary  : ✅ OK");

  // Only a verified build gets here. A build that hangs counts as not started:
  // its whole process group is killed at the limit.
  ProcessOptions validation;
  validation.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kValidationTimeLimit);
  auto ran = spawnAndWait({exe, "-help"}, validation);
  if (!ran || ran->timed_out || ran->exit_status != 0) {
    say(tag, "   Validate binary : ❌ FAILED  (binary did not start)");
    std::string restored = restoreBackup(backup_file, exe);
    unlink(checksum_file.c_str());
    if (!restored.empty()) {
      say(tag, fmt::format("   Rollback binary : ❌ FAILED  ({})", restored));
      say(tag, " " + doubleRule());
      say(tag, fmt::format(" ❌ Upgrade failed. Rollback failed: restore v{} from pg_vardell.bak "
                           "by hand.",
                           kAgentVersion));
      say(tag, " " + doubleRule() + "\n");
      return false;
    }
    say(tag, "   Rollback binary : ✅ OK  (restored from pg_vardell.bak)");
    say(tag, " " + doubleRule());
    say(tag, fmt::format(" ⚠️  Upgrade failed. Rolled back to v{}.", kAgentVersion));
    say(tag, " " + doubleRule() + "\n");
    return false;
  }
  std::string validated = versionFromHelp(ran->out);
  if (validated.empty()) {
    say(tag, "   Validate binary : ✅ OK");
  } else {
    say(tag, fmt::format("   Validate binary : ✅ OK  (v{})", validated));
  }

  unlink(backup_file.c_str());
  unlink(checksum_file.c_str());
  say(tag, " " + doubleRule());
  std::string installed = remote.empty() ? validated : remote;
  if (!installed.empty() && installed != kAgentVersion) {
    say(tag, fmt::format(" ✅ Updated {} → {}", kAgentVersion, installed));
  } else {
    say(tag, " ✅ Update complete.");
  }
  say(tag, " " + doubleRule() + "\n");
  return true;
}

bool doSelfUpdate(const AgentState& st, const std::string& tag) {
  UpdateTarget target;
  target.region = st.region;
  target.base_url = downloadURL(currentRegion(st));
  target.source = st.update_source;
  // After an update earlier in this run the system names the moved-aside
  // image, so the path noted at start-up is the one to replace.
  target.executable = st.executable_path.empty() ? executablePath() : st.executable_path;
  return installUpdate(tag, target);
}
