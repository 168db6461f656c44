#include "transport/spool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "agent/console.h"
#include "base/atomic_file.h"
#include "base/crypto.h"
#include "base/text.h"

namespace {

constexpr const char* kMagicLine = "pg_vardell spool entry 1";
constexpr const char* kEntrySuffix = ".envelope";
// Longest time one resend may take, as for the run's own upload.
constexpr std::chrono::seconds kResendTimeLimit{30};
// Largest entry file read: far above any envelope the service takes; the
// byte cap drops what is larger than the spool may hold.
constexpr uint64_t kMinReadCap = 64 * 1024 * 1024;
// Settings beyond these are taken as these: a century is more than enough.
constexpr int64_t kMaxHours = 24 * 365 * 100;
constexpr int64_t kMaxSeconds = kMaxHours * 3600;

bool holdsLineBreakOrNul(const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

bool isHex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A whole decimal number of at most 18 digits, or nothing.
std::optional<int64_t> wholeNumber(const std::string& s) {
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return parseIntOrZero(s);
}

int64_t wallMs(Env& env) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(env.wallNow().time_since_epoch()).count();
}

std::string keptAtText(int64_t kept_ms) {
  return localTimeText(Env::WallTime(std::chrono::milliseconds(kept_ms)), "%Y-%m-%d %H:%M:%S");
}

// Makes sure `dir` is this user's private directory, making it when missing
// and `create` is set. False: missing and not made.
Result<bool> openSpoolDir(const std::string& dir, bool create) {
  struct stat sb;
  if (lstat(dir.c_str(), &sb) != 0) {
    if (errno != ENOENT) return fail(systemError("stat", dir, errno));
    if (!create) return false;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(systemError("create", dir, errno));
    if (lstat(dir.c_str(), &sb) != 0) return fail(systemError("stat", dir, errno));
  }
  // lstat: a symlink in its place is refused, never followed.
  if (!S_ISDIR(sb.st_mode)) return fail(fmt::format("{}: not a directory", dir));
  if (sb.st_uid != geteuid()) return fail(fmt::format("{}: owned by another user", dir));
  if ((sb.st_mode & 07777) != 0700 && chmod(dir.c_str(), 0700) != 0) {
    return fail(systemError("chmod", dir, errno));
  }
  return true;
}

struct Kept {
  std::string path;
  uint64_t bytes = 0;
  SpoolEntry entry;
};

// The spool's entries, oldest first. Files cut short by a write that never
// finished are removed; so is an entry file that is torn or garbled, with a
// line. Files of other names are left alone.
std::vector<Kept> loadSpool(const AgentState& st, const std::string& dir, const SpoolLimits& limits) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::vector<Kept> out;
  uint64_t cap = std::max(limits.max_bytes, kMinReadCap);
  for (const std::string& name : names) {
    std::string path = dir + "/" + name;
    if (name.starts_with(".") && name.find(".tmp.") != std::string::npos) {
      // Every writer holds the lock, so this temporary file is a leftover.
      unlink(path.c_str());
      continue;
    }
    if (!name.ends_with(kEntrySuffix)) continue;
    std::optional<SpoolEntry> entry;
    struct stat sb;
    if (lstat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) {
      if (auto text = readRegularFile(path, cap)) entry = parseSpoolEntry(*text);
    }
    if (!entry) {
      if (lstat(path.c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode)) unlink(path.c_str());
      logWarn(st, "Spool", "unreadable file removed: " + name);
      continue;
    }
    out.push_back(Kept{path, static_cast<uint64_t>(sb.st_size), std::move(*entry)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Kept& a, const Kept& b) { return a.entry.kept_ms < b.entry.kept_ms; });
  return out;
}

void drop(const AgentState& st, const Kept& k, const std::string& reason) {
  unlink(k.path.c_str());
  logWarn(st, "Spool", fmt::format("dropped the payload kept at {} ({})", keptAtText(k.entry.kept_ms), reason));
}

// Drops what is older than the age cap, then, oldest first, what leaves less
// than `room` bytes under the byte cap.
void prune(const AgentState& st, std::vector<Kept>& kept, const SpoolLimits& limits, uint64_t room) {
  int64_t now_ms = wallMs(*st.env);
  int64_t max_age_ms = std::chrono::duration_cast<std::chrono::milliseconds>(limits.max_age).count();
  std::vector<Kept> young;
  for (Kept& k : kept) {
    if (now_ms - k.entry.kept_ms > max_age_ms) {
      drop(st, k, fmt::format("older than {}h", limits.max_age.count()));
    } else {
      young.push_back(std::move(k));
    }
  }
  kept = std::move(young);
  uint64_t total = 0;
  for (const Kept& k : kept) total += k.bytes;
  size_t first = 0;
  while (first < kept.size() && total + room > limits.max_bytes) {
    drop(st, kept[first], "spool over " + formatBytes(limits.max_bytes));
    total -= kept[first].bytes;
    ++first;
  }
  kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(first));
}

}  // namespace

SpoolLimits spoolLimits(const Settings& settings) {
  SpoolLimits l;
  if (auto bytes = wholeNumber(trimSpace(settings.get(kSpoolMaxBytesKey, "-")))) {
    l.max_bytes = static_cast<uint64_t>(*bytes);
  }
  l.max_age = std::chrono::hours(std::min(settings.getPositive(kSpoolMaxAgeKey, kDefaultSpoolMaxAgeH), kMaxHours));
  l.send_time =
      std::chrono::seconds(std::min(settings.getPositive(kSpoolSendKey, kDefaultSpoolSendS), kMaxSeconds));
  return l;
}

std::string spoolDirFor(const std::string& token_path) {
  size_t slash = token_path.rfind('/');
  return (slash == std::string::npos ? "." : token_path.substr(0, slash)) + "/pg_vardell.spool";
}

bool refusedForItsContent(long status) { return status == 400 || status == 413; }

Result<std::string> formatSpoolEntry(const SpoolEntry& e) {
  const SealedUpload& s = e.sealed;
  // The digest names the file and is checked when the file is read back.
  if (!isHex64(s.sha256)) return fail("the payload has no digest");
  for (const std::string* v : {&s.request_id, &s.host, &s.freq, &s.collector_id}) {
    if (holdsLineBreakOrNul(*v)) return fail("a request value holds a line break");
  }
  auto envelope_sha = sha256Hex(s.envelope);
  if (!envelope_sha) return wrap("envelope digest", envelope_sha.error());
  std::string text = fmt::format(
      "{}\nkept_ms = {}\nsha256 = {}\nfreq = {}\noriginal_size = {}\ncollector_id = {}\n"
      "request_id = {}\nhost = {}\nenvelope_sha256 = {}\nenvelope_bytes = {}\n\n",
      kMagicLine, e.kept_ms, s.sha256, s.freq, s.original_size, s.collector_id, s.request_id, s.host,
      *envelope_sha, s.envelope.size());
  return text + s.envelope;
}

std::optional<SpoolEntry> parseSpoolEntry(const std::string& text) {
  size_t blank = text.find("\n\n");
  if (blank == std::string::npos) return std::nullopt;
  std::vector<std::string> lines = splitString(text.substr(0, blank), "\n");
  if (lines.empty() || lines[0] != kMagicLine) return std::nullopt;
  std::map<std::string, std::string> fields;
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t eq = lines[i].find(" = ");
    if (eq == std::string::npos) return std::nullopt;
    if (!fields.emplace(lines[i].substr(0, eq), lines[i].substr(eq + 3)).second) return std::nullopt;
  }
  auto field = [&](const char* key) -> std::optional<std::string> {
    auto it = fields.find(key);
    if (it == fields.end()) return std::nullopt;
    return it->second;
  };
  auto kept = field("kept_ms"), sha = field("sha256"), freq = field("freq"), size = field("original_size"),
       collector = field("collector_id"), request = field("request_id"), host = field("host"),
       envelope_sha = field("envelope_sha256"), envelope_bytes = field("envelope_bytes");
  if (fields.size() != 9 || !kept || !sha || !freq || !size || !collector || !request || !host ||
      !envelope_sha || !envelope_bytes) {
    return std::nullopt;
  }
  auto kept_ms = wholeNumber(*kept), original = wholeNumber(*size), bytes = wholeNumber(*envelope_bytes);
  if (!kept_ms || !original || !bytes || !isHex64(*sha) || !isHex64(*envelope_sha)) return std::nullopt;
  SpoolEntry e;
  e.kept_ms = *kept_ms;
  e.sealed.envelope = text.substr(blank + 2);
  // A file cut short, or changed anywhere in its envelope, is not sent.
  if (e.sealed.envelope.size() != static_cast<size_t>(*bytes)) return std::nullopt;
  if (sha256Hex(e.sealed.envelope).value_or("") != *envelope_sha) return std::nullopt;
  e.sealed.sha256 = *sha;
  e.sealed.freq = *freq;
  e.sealed.original_size = static_cast<size_t>(*original);
  e.sealed.collector_id = *collector;
  e.sealed.request_id = *request;
  e.sealed.host = *host;
  return e;
}

std::string spoolFileName(const SpoolEntry& e) {
  return fmt::format("{:016d}-{}{}", e.kept_ms, e.sealed.sha256.substr(0, 16), kEntrySuffix);
}

void keepInSpool(AgentState& st, const FileLock& /*held*/, const std::string& dir,
                 const SpoolLimits& limits, const SealedUpload& sealed) {
  if (!limits.on()) return;
  auto notKept = [&](const std::string& why) { logWarn(st, "Spool", "payload not kept: " + why); };
  auto opened = openSpoolDir(dir, true);
  if (!opened) return notKept(opened.error().message);
  std::vector<Kept> kept = loadSpool(st, dir, limits);
  SpoolEntry entry{wallMs(*st.env), sealed};
  auto text = formatSpoolEntry(entry);
  if (!text) return notKept(text.error().message);
  if (text->size() > limits.max_bytes) {
    prune(st, kept, limits, 0);
    return notKept(fmt::format("{} is over {} = {}", formatBytes(text->size()), kSpoolMaxBytesKey,
                               limits.max_bytes));
  }
  prune(st, kept, limits, text->size());
  if (auto written = replaceFileAtomically(dir + "/" + spoolFileName(entry), *text, 0600); !written) {
    return notKept(written.error().message);
  }
  uint64_t total = text->size();
  for (const Kept& k : kept) total += k.bytes;
  logInfo(st, "Spool",
          fmt::format("payload kept for a later run | left: {} ({})", kept.size() + 1, formatBytes(total)));
}

void sendFromSpool(AgentState& st, const FileLock& /*held*/, const std::string& dir,
                   const SpoolLimits& limits, const UploadRecord& via) {
  if (!limits.on() || via.accepted_url.empty()) return;
  auto opened = openSpoolDir(dir, false);
  if (!opened) {
    logWarn(st, "Spool", "nothing sent: " + opened.error().message);
    return;
  }
  if (!*opened) return;
  std::vector<Kept> kept = loadSpool(st, dir, limits);
  prune(st, kept, limits, 0);
  if (kept.empty()) return;

  Env& env = *st.env;
  auto start = env.monoNow();
  auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(limits.send_time);
  auto spent = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(env.monoNow() - start); };
  std::string time_up = fmt::format("time limit of {}s reached", limits.send_time.count());
  int sent = 0;
  size_t next = 0;
  std::string stopped;
  bool failed = false;
  for (; next < kept.size(); ++next) {
    const Kept& k = kept[next];
    auto remaining = budget - spent();
    if (remaining <= std::chrono::milliseconds::zero()) {
      stopped = time_up;
      break;
    }
    // The last send that fits gets only what is left of the budget.
    bool budget_bound = remaining < kResendTimeLimit;
    HttpExchange x = resendSealedUpload(st, via, k.entry.sealed,
                                        std::min<std::chrono::milliseconds>(kResendTimeLimit, remaining));
    if (x.headers_received && x.reply.status == 200) {
      unlink(k.path.c_str());
      ++sent;
      continue;
    }
    if (x.headers_received && refusedForItsContent(x.reply.status)) {
      drop(st, k, fmt::format("refused: {} - {}", x.reply.status, peerText(x.reply.body)));
      continue;
    }
    if (!x.headers_received &&
        ((x.failure == HttpFailure::kTimeout && budget_bound) || spent() >= budget)) {
      stopped = time_up;
    } else {
      stopped = x.headers_received ? fmt::format("{} - {}", x.reply.status, peerText(x.reply.body))
                                   : peerText(x.error);
      failed = true;
    }
    break;
  }
  std::string line = fmt::format("sent: {} | left: {}", sent, kept.size() - next);
  if (!stopped.empty()) line += " | stopped: " + stopped;
  if (failed) {
    logWarn(st, "Spool", line);
  } else {
    logInfo(st, "Spool", line);
  }
}
