/*
 * Reports uptime, kernel and distribution details, kernel settings, descriptor use, failed units
 * and certificate expiry as short text lines. Collectors read host files or run programs, then
 * pass the raw text to the parse and format functions, which do no I/O of their own. Failures stay
 * inside a successful result: depending on the metric they show as "ERROR", an empty list, default
 * values or a specific placeholder. Where a shell pipeline must look at host paths, the prefix
 * from shellHostPrefix is put in front of them.
 */
#include "metrics/os_system.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <ctime>

#include "base/process.h"
#include "base/text.h"
#include "collect/host.h"
#include "metrics/os_common.h"

std::string formatUptime(double seconds) {
  int64_t s = clampToInt64(seconds);
  // Days are unbounded, while hours and minutes are remainders: 93784 seconds gives 1 day, 26 % 24
  // = 2 hours and 1563 % 60 = 3 minutes, so "1d_2h_3m".
  return fmt::format("{}d_{}h_{}m", s / 86400, (s / 3600) % 24, (s / 60) % 60);
}

std::string parseUptime(std::string_view text) {
  std::vector<std::string> f = splitFields(text);
  if (f.empty()) return "ERROR";
  // The first field is the seconds since boot; the second, the idle time, is not used.
  return formatUptime(parseFloatOrZero(f[0]));
}

std::string parseSystemBootTime(std::string_view text, std::chrono::system_clock::time_point now) {
  std::vector<std::string> f = splitFields(text);
  if (f.empty()) return "unknown";
  double seconds = parseFloatOrZero(f[0]);
  std::time_t now_t = std::chrono::system_clock::to_time_t(now);
  // The clamp keeps the boot time between the epoch and now, so a negative or huge uptime can't
  // move it into the future or before 1970.
  std::time_t boot = now_t - std::clamp<int64_t>(clampToInt64(seconds), 0, now_t);
  std::string when = localTimeText(std::chrono::system_clock::from_time_t(boot), "%Y-%m-%d_%H:%M:%S");
  // The last part is rounded while the middle one is truncated: 93784.73 gives "1d_2h_3m" and
  // "93785".
  return fmt::format("{}|{}|{:.0f}", when, formatUptime(seconds), seconds);
}

std::string parseKernelVersion(std::string_view version_text) {
  // The first "Linux version " followed by a non-blank word gives that word.
  constexpr std::string_view kMarker = "Linux version ";
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  // Searching again from at + 1 lets a later marker match when the first is followed by a blank or
  // by the end of the text.
  for (size_t at = version_text.find(kMarker); at != std::string_view::npos;
       at = version_text.find(kMarker, at + 1)) {
    size_t b = at + kMarker.size(), e = b;
    while (e < version_text.size() && !blank(version_text[e])) ++e;
    if (e > b) return std::string(version_text.substr(b, e - b));
  }
  return "ERROR";
}

std::string formatOSInfo(std::string_view hostname, std::string_view os_release,
                         std::string_view version_text, std::string_view arch) {
  std::string kernel = trimSpace(version_text);
  std::vector<std::string> kf = splitFields(kernel);
  // Keeps "Linux version" and the release, dropping the build details after them. A text of up to
  // two words stays as it is.
  if (kf.size() > 2) kernel = kf[0] + " " + kf[1] + " " + kf[2];

  // Strips double quotes at both ends; a value made only of quotes becomes empty instead of giving
  // an invalid range.
  auto unquote = [](std::string_view v) {
    size_t b = v.find_first_not_of('"');
    if (b == std::string_view::npos) return std::string();
    size_t e = v.find_last_not_of('"');
    return std::string(v.substr(b, e - b + 1));
  };
  std::string name, version;
  for (const std::string& line : splitLines(os_release)) {
    // 12 and 11 are the lengths of the two keys with their "=", so they must change along with the
    // key text. If a key occurs twice, the last line wins.
    if (startsWith(line, "PRETTY_NAME=")) name = unquote(std::string_view(line).substr(12));
    if (startsWith(line, "VERSION_ID=")) version = unquote(std::string_view(line).substr(11));
  }
  return fmt::format("{}|{}|{}|{}|{}", trimSpace(hostname), name, version, kernel,
                     trimSpace(arch));
}

std::string parseDirtyPagesConfig(std::string_view sysctl_text) {
  // These values are reported for settings that the text doesn't contain, so empty input still
  // yields a full line.
  std::string ratio = "20", background = "10", expire = "3000";
  for (const std::string& line : splitLines(sysctl_text)) {
    std::string* target = nullptr;
    // None of the three names is part of another, so the order of these tests doesn't affect the
    // result.
    if (line.find("vm.dirty_ratio") != std::string::npos) target = &ratio;
    else if (line.find("vm.dirty_background_ratio") != std::string::npos) target = &background;
    else if (line.find("vm.dirty_expire_centisecs") != std::string::npos) target = &expire;
    if (target == nullptr) continue;
    size_t eq = line.find('=');
    // "vm.dirty_ratio = 40" stores "40"; a line without "=" leaves the earlier value in place.
    if (eq != std::string::npos) *target = trimSpace(std::string_view(line).substr(eq + 1));
  }
  return fmt::format("dirty_ratio={}|dirty_background_ratio={}|dirty_expire_centisecs={}", ratio,
                     background, expire);
}

std::string parseNumaStats(std::string_view numactl_text) {
  int64_t nodes = 0;
  for (const std::string& line : splitLines(numactl_text)) {
    if (!startsWith(line, "available:")) continue;
    std::vector<std::string> f = splitFields(line);
    // "available: 2 nodes (0-1)" gives 2. Only the first such line is read, and without one the
    // count stays 0.
    if (f.size() > 1) nodes = parseIntOrZero(f[1]);
    break;
  }
  return fmt::format("{}_nodes|numa_enabled", nodes);
}

std::string formatFailedServices(std::string_view count_text) {
  std::string n = trimSpace(count_text);
  // The trimmed text itself is printed and the parsed number only picks the verdict: "3" gives
  // "3_failed|ALERT", "0" gives "0_failed|OK".
  return fmt::format("{}_failed|{}", n, parseIntOrZero(n) < 1 ? "OK" : "ALERT");
}

Result<Lines> collectUptime(const CollectContext& st) {
  Result<std::string> text = readHostFile(st, "/proc/uptime");
  if (!text) return Lines{"ERROR"};
  return Lines{parseUptime(*text)};
}

Result<Lines> collectSystemBootTime(const CollectContext& st) {
  Result<std::string> text = readHostFile(st, "/proc/uptime");
  if (!text) return Lines{};
  // The clock comes from env, so the boot time follows whatever time the context supplies.
  return Lines{parseSystemBootTime(*text, st.env->wallNow())};
}

Result<Lines> collectKernelVersion(const CollectContext& st) {
  Result<std::string> text = readHostFile(st, "/proc/version");
  if (!text) return Lines{"ERROR"};
  return Lines{parseKernelVersion(*text)};
}

Result<Lines> collectOSInfo(const CollectContext& st) {
  // Each source may fail on its own and then leaves its field empty; the line keeps its five
  // fields either way.
  std::string version = readHostFile(st, "/proc/version").value_or("");
  std::string os_release = readHostFile(st, "/etc/os-release").value_or("");
  std::string arch = runProgram({"uname", "-m"}).value_or("");
  std::string host = readHostFile(st, "/proc/sys/kernel/hostname").value_or("");
  return Lines{formatOSInfo(host, os_release, version, arch)};
}

Result<Lines> collectSchedulerStats(const CollectContext& st) {
  // Only the success of the read counts; the contents are discarded.
  if (catHostFile(st, "/proc/schedstat")) return Lines{"scheduler_stats_available"};
  return Lines{"scheduler_stats_not_available"};
}

Result<Lines> collectTHPStatus(const CollectContext& st) {
  Result<std::string> text = catHostFile(st, "/sys/kernel/mm/transparent_hugepage/enabled");
  if (!text) return Lines{"thp_status_unknown"};
  // The kernel's line is passed on whole, with the active mode in brackets, as in "always
  // [madvise] never".
  return Lines{trimSpace(*text)};
}

Result<Lines> collectFDUsage(const CollectContext& st) {
  // "[w]riter" keeps pgrep from matching this very shell, whose command line
  // holds the pattern; with no writer running the count must be 0.
  std::string pipeline = "ls " + shellHostPrefix(st) +
                         "/proc/$(pgrep -f 'postgres.*[w]riter' | head -1)/fd 2>/dev/null | wc -l";
  std::string postgres_fds = "0";
  // With no match the path becomes /proc//fd, ls prints only to the discarded stderr, and wc
  // reports 0.
  if (Result<std::string> out = runCommand(pipeline)) postgres_fds = trimSpace(*out);

  Result<std::string> file_nr = catHostFile(st, "/proc/sys/fs/file-nr");
  std::vector<std::string> f = file_nr ? splitFields(*file_nr) : std::vector<std::string>{};
  // The file holds allocated handles, unused handles and the maximum; the first and third are
  // reported. With fewer fields the whole line falls back to zeros, the postgres count included.
  if (f.size() < 3) return Lines{"postgres_fds=0|system_fds=0/0"};
  return Lines{fmt::format("postgres_fds={}|system_fds={}/{}", postgres_fds, f[0], f[2])};
}

Result<Lines> collectDirtyPagesConfig(const CollectContext&) {
  Result<std::string> out = runProgram({"sysctl", "-a"});
  // A failed sysctl is treated as empty text, so the defaults of parseDirtyPagesConfig are
  // reported.
  return Lines{parseDirtyPagesConfig(out ? *out : std::string())};
}

Result<Lines> collectNUMAStats(const CollectContext&) {
  Result<std::string> out = runProgram({"numactl", "--hardware"});
  if (!out) return Lines{"Per-node=numastat"};
  return Lines{parseNumaStats(*out)};
}

Result<Lines> collectFailedServices(const CollectContext&) {
  // Without the legend there is one line per unit, so the line count is the unit count.
  Result<std::string> out = runCommand("systemctl list-units --failed --no-legend | wc -l");
  if (!out) return Lines{"no_systemd"};
  return Lines{formatFailedServices(*out)};
}

namespace {

// The certificate walk: X.509 files under /etc, /opt and /usr/local that
// expire within 90 days (or already have), at most 20 lines.
std::string sslCertsScript(const std::string& prefix) {
  // The first openssl call filters out files that hold no certificate, such as keys in .pem files.
  // The bands are tested in ascending order, so the first match decides: 36 hours left is 129600 /
  // 86400 = 1 day, CRITICAL; above 90 days nothing is printed. The raw literal ends at the first
  // closing parenthesis directly followed by a double quote, so the script must not contain that
  // pair.
  return "find " + prefix + "/etc " + prefix + "/opt " + prefix +
         R"(/usr/local -type f \( -name "*.pem" -o -name "*.crt" -o -name "*.cer" \) 2>/dev/null | while read cert; do
  if openssl x509 -in "$cert" -noout 2>/dev/null; then
    expdate=$(openssl x509 -in "$cert" -noout -enddate 2>/dev/null | cut -d= -f2)
    if [ -n "$expdate" ]; then
      expepoch=$(date -d "$expdate" +%s)
      nowepoch=$(date +%s)
      days=$(( (expepoch - nowepoch) / 86400 ))
      name=$(basename "$cert")
      if [ $days -le 0 ]; then
        echo "${name}|EXPIRED|${days}_days"
      elif [ $days -le 7 ]; then
        echo "${name}|CRITICAL|${days}_days"
      elif [ $days -le 30 ]; then
        echo "${name}|WARNING|${days}_days"
      elif [ $days -le 90 ]; then
        echo "${name}|OK|${days}_days"
      fi
    fi
  fi
done | head -20)";
}

}  // namespace

Result<Lines> collectSSLCertsExpiry(const CollectContext& st) {
  Result<std::string> out = runCommand(sslCertsScript(shellHostPrefix(st)));
  Lines lines = out ? nonEmptyLines(*out) : Lines{};
  // A failed command and a walk without results give the same line.
  if (lines.empty()) return Lines{"no_certificates_found"};
  return lines;
}
