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

const std::string& doubleRule() {
  static const std::string rule = ruleOf("═", 72);
  return rule;
}

// The closing rule of the update block, followed by a blank line.
void sayClosingRule(ConsoleTag tag) { say(tag, doubleRule() + "\n"); }

// Prints the aborted ending; the failure it returns is the reason, printed.
std::unexpected<Error> abortUpdate(ConsoleTag tag, const std::string& reason) {
  say(tag, doubleRule());
  say(tag, fmt::format("❌ Upgrade aborted. Binary unchanged. ({})", reason));
  sayClosingRule(tag);
  return failReported("upgrade aborted: " + reason);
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

  // Takes the lock without waiting.
  Status acquire(const std::string& path) {
    // Never through a link: a planted one would lock, or create, any file.
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return fail(systemError("open", path, errno));
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return fail("another update is in progress");
      return fail(systemError("lock", path, errno));
    }
    return {};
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
// renamed in it survive a power loss.
Status syncDirectoryOf(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(systemError("open", dir, errno));
  int rc = fsync(fd);
  int err = errno;
  close(fd);
  if (rc != 0) return fail(systemError("sync", dir, err));
  return {};
}

// Gives the installed image the second name `backup` (replacing an older
// backup); the executable's own name is never taken away, because a timer may
// start the agent at any instant.
Status keepAsBackup(const std::string& exe, const std::string& backup) {
  if (unlink(backup.c_str()) != 0 && errno != ENOENT) {
    return fail(systemError("remove", backup, errno));
  }
  if (link(exe.c_str(), backup.c_str()) != 0) return fail(twoPathError("link", exe, backup, errno));
  return {};
}

// Renames the new image (open as `image`) over the executable in one step.
// The image and the directory are flushed first, so that even a power loss
// leaves a whole program, old or new, under the executable's name (the
// executable is untouched on failure).
Status swapIn(int image, const std::string& from, const std::string& exe) {
  if (fsync(image) != 0) return fail(systemError("sync", from, errno));
  if (Status synced = syncDirectoryOf(exe); !synced) return synced;
  if (rename(from.c_str(), exe.c_str()) != 0) return fail(twoPathError("rename", from, exe, errno));
  (void)syncDirectoryOf(exe);  // the new image is in place whatever the flush says
  return {};
}

// Puts the backup back under the executable's name in one step.
Status restoreBackup(const std::string& backup, const std::string& exe) {
  if (rename(backup.c_str(), exe.c_str()) != 0) {
    return fail(twoPathError("rename", backup, exe, errno));
  }
  (void)syncDirectoryOf(exe);
  return {};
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

Status installUpdate(ConsoleTag tag, const UpdateTarget& target) {
  if (target.base_url.empty()) {
    return abortUpdate(tag, "download URL nao configurada para a regiao " + target.region);
  }
  const std::string& base_url = target.base_url;
  const std::string version_url = base_url + ".version";
  const std::string source = target.source.empty() ? base_url : target.source;
  const std::string checksum_url = source + ".sha256";

  printText("\n");
  say(tag, doubleRule());
  say(tag, "Checking for updates...");
  say(tag, "  Source          : " + base_url);
  std::string remote = probeRemoteVersion(version_url);
  say(tag, std::string("  Current version : ") + kAgentVersion);
  if (remote == kAgentVersion) {
    say(tag, "  Remote version  : " + remote);
    say(tag, "  Already up to date. Nothing to do. ✅");
    sayClosingRule(tag);
    return {};
  }
  if (!remote.empty()) {
    say(tag, "  Remote version  : " + remote + " ← new available");
    say(tag, fmt::format("  Applying upgrade: {} → {}", kAgentVersion, remote));
  } else {
    say(tag, "  Remote version  : (unknown — checking anyway)");
  }

  const std::string& exe = target.executable;
  if (exe.empty()) return abortUpdate(tag, currentVersionReason());
  const std::string new_file = exe + ".new";
  const std::string checksum_file = exe + ".sha256.tmp";
  const std::string backup_file = exe + ".bak";

  // Two agents must never interleave on the fixed .new/.bak names: the lock
  // is held from before the download until the update has ended.
  UpdateLock lock;
  if (Status locked = lock.acquire(exe + ".lock"); !locked) {
    return abortUpdate(tag, locked.error().message);
  }
  auto cleanUp = [&] {
    unlink(new_file.c_str());
    unlink(checksum_file.c_str());
  };

  sayRule(tag, "─", 72);
  Env& env = target.env != nullptr ? *target.env : systemEnv();
  auto start = env.monoNow();
  if (auto got = downloadFile(source, new_file); !got) {
    say(tag, fmt::format("  Download binary : ❌ FAILED  ({})", got.error().message));
    cleanUp();
    return abortUpdate(tag, currentVersionReason());
  }
  double took = secondsSince(env, start);
  say(tag, fmt::format("  Download binary : ✅ OK{}  ({:.2f}s)", fileSizeText(new_file), took));

  if (auto got = downloadFile(checksum_url, checksum_file, kMaxChecksumBytes); !got) {
    say(tag, fmt::format("  Download SHA256 : ❌ FAILED  ({})", got.error().message));
    cleanUp();
    return abortUpdate(tag, currentVersionReason());
  }
  say(tag, "  Download SHA256 : ✅ OK");

  auto listed = readRegularFile(checksum_file, kMaxChecksumBytes);
  if (!listed) {
    say(tag, fmt::format("  Verify SHA256   : ❌ FAILED  ({})", listed.error().message));
    cleanUp();
    return abortUpdate(tag, currentVersionReason());
  }
  std::vector<std::string> fields = splitFields(*listed);
  if (fields.empty()) {
    say(tag, "  Verify SHA256   : ❌ FAILED  (empty checksum file)");
    cleanUp();
    return abortUpdate(tag, currentVersionReason());
  }
  // The image verified is the one made executable, flushed and installed.
  OpenFile image(open(new_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  Result<std::string> digest = fail(systemError("open", new_file, errno));
  if (image.fd() >= 0) digest = sha256FdHex(image.fd(), new_file);
  if (!digest || *digest != fields.front()) {
    say(tag, "  Verify SHA256   : ❌ FAILED  (checksum mismatch)");
    cleanUp();
    return abortUpdate(tag, currentVersionReason());
  }
  say(tag, fmt::format("  Verify SHA256   : ✅ OK  ({}...)", digest->substr(0, 12)));

  if (Status kept = keepAsBackup(exe, backup_file); !kept) {
    say(tag, fmt::format("  Backup binary   : ❌ FAILED  ({})", kept.error().message));
    cleanUp();
    return abortUpdate(tag, currentVersionReason());
  }
  say(tag, "  Backup binary   : ✅ OK  (pg_vardell.bak)");

  fchmod(image.fd(), 0755);  // a failure shows in the start-up proof below
  if (Status swapped = swapIn(image.fd(), new_file, exe); !swapped) {
    say(tag, fmt::format("  Replace binary  : ❌ FAILED  ({})", swapped.error().message));
    // The executable still holds the old image; the backup is a second name.
    unlink(backup_file.c_str());
    cleanUp();
    return abortUpdate(tag, currentVersionReason());
  }
  say(tag, "  Replace binary  : ✅ OK");

  // Only a verified build gets here. A build that hangs counts as not started:
  // its whole process group is killed at the limit.
  ProcessOptions validation;
  validation.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kValidationTimeLimit);
  auto ran = spawnAndWait({exe, "-help"}, validation);
  if (!ran || ran->timed_out || ran->exit_status != 0) {
    say(tag, "  Validate binary : ❌ FAILED  (binary did not start)");
    Status restored = restoreBackup(backup_file, exe);
    unlink(checksum_file.c_str());
    if (!restored) {
      say(tag, fmt::format("  Rollback binary : ❌ FAILED  ({})", restored.error().message));
      say(tag, doubleRule());
      say(tag, fmt::format("❌ Upgrade failed. Rollback failed: restore v{} from pg_vardell.bak "
                           "by hand.",
                           kAgentVersion));
      sayClosingRule(tag);
      return failReported("upgrade failed, rollback failed: " + restored.error().message);
    }
    say(tag, "  Rollback binary : ✅ OK  (restored from pg_vardell.bak)");
    say(tag, doubleRule());
    say(tag, fmt::format("⚠️  Upgrade failed. Rolled back to v{}.", kAgentVersion));
    sayClosingRule(tag);
    return failReported("upgrade failed: the new build did not start; rolled back");
  }
  std::string validated = versionFromHelp(ran->out);
  if (validated.empty()) {
    say(tag, "  Validate binary : ✅ OK");
  } else {
    say(tag, fmt::format("  Validate binary : ✅ OK  (v{})", validated));
  }

  unlink(backup_file.c_str());
  unlink(checksum_file.c_str());
  say(tag, doubleRule());
  std::string installed = remote.empty() ? validated : remote;
  if (!installed.empty() && installed != kAgentVersion) {
    say(tag, fmt::format("✅ Updated {} → {}", kAgentVersion, installed));
  } else {
    say(tag, "✅ Update complete.");
  }
  sayClosingRule(tag);
  return {};
}

Status doSelfUpdate(const AgentState& st, ConsoleTag tag) {
  UpdateTarget target;
  target.env = st.env;
  target.region = st.region;
  target.base_url = downloadURL(currentRegion(st));
  target.source = st.update_source;
  // After an update earlier in this run the system names the moved-aside
  // image, so the path noted at start-up is the one to replace.
  target.executable = st.executable_path.empty() ? executablePath() : st.executable_path;
  return installUpdate(tag, target);
}
