/*
 * Reads and rewrites the state file and the identity file as plain text, finding each value by
 * searching for its key and what follows it. Most readers go through readStateText and findKey and
 * fall back to a default when either finds nothing; parseStateLines instead works line by line on
 * text it is given. Small changes pass a text-to-text function to rewriteStateFile, which does the
 * locking, while the enrollment writers and clearTokensInTOML rely on a lock their caller holds.
 * Values are put between quotes without escaping, so the two enrollment writers check them with
 * stateValuesProblem first.
 */
#include "enroll/state_files.h"

#include <sys/stat.h>

#include <charconv>
#include <ctime>
#include <initializer_list>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/text.h"

namespace {

// Owner read and write only: 0600 & 044 is 0, so a file with this mode draws no warning from
// stateFilesExposureWarnings.
constexpr mode_t kNewStateFileMode = 0600;

// The auto_update line of the template, also appended by sanitizeTOML.
constexpr const char* kAutoUpdateLine =
    "auto_update = \"yes\"                             # Auto-update agent: yes | no";

// What may follow "key\s*=\s*" in the file patterns.
enum class ValueShape {
  kNothing,         // key\s*=
  kDigits,          // key\s*=\s*(\d+)
  kQuotedNonEmpty,  // key\s*=\s*"([^"]+)"
  kQuoted,          // key\s*=\s*"[^"]*"
};

// Half-open range [begin, end) of the whole match, from the first letter of the key to just past
// the last matched character. A trailing comment on the line is outside it and survives a
// replacement.
struct KeyMatch {
  size_t begin = 0;
  size_t end = 0;
  std::string value;  // the digits or the text between the quotes
};

// Newlines count as space, so a key, its equals sign and its value may stand on different lines
// and still match.
bool isPatternSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Tries the pattern at `pos`, where `key` is known to stand.
std::optional<KeyMatch> matchAt(std::string_view text, size_t pos, std::string_view key,
                                ValueShape shape) {
  size_t i = pos + key.size();
  while (i < text.size() && isPatternSpace(text[i])) ++i;
  // This test rejects a key that is merely mentioned. In "best channel for this server" the word
  // is followed by "f", not "=", so findKey moves on.
  if (i >= text.size() || text[i] != '=') return std::nullopt;
  ++i;
  if (shape == ValueShape::kNothing) return KeyMatch{pos, i, ""};
  while (i < text.size() && isPatternSpace(text[i])) ++i;
  if (shape == ValueShape::kDigits) {
    size_t start = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    // At least one digit is required; "channel = x" is no match rather than a match with an empty
    // value.
    if (i == start) return std::nullopt;
    return KeyMatch{pos, i, std::string(text.substr(start, i - start))};
  }
  if (i >= text.size() || text[i] != '"') return std::nullopt;
  size_t close = text.find('"', i + 1);
  if (close == std::string_view::npos) return std::nullopt;
  // With kQuotedNonEmpty an empty pair of quotes is no match, so readers treat it like an absent
  // key. clearTokensInTOML uses kQuoted, which accepts it.
  if (shape == ValueShape::kQuotedNonEmpty && close == i + 1) return std::nullopt;
  return KeyMatch{pos, close + 1, std::string(text.substr(i + 1, close - i - 1))};
}

// First match of the unanchored pattern at or after `from`.
std::optional<KeyMatch> findKey(std::string_view text, std::string_view key, ValueShape shape,
                                size_t from = 0) {
  // A failed attempt moves on by one character only, so no later occurrence of the key is skipped.
  // The search knows nothing of lines or comments: the first place where key and value shape fit
  // wins.
  for (size_t pos = text.find(key, from); pos != std::string_view::npos;
       pos = text.find(key, pos + 1)) {
    if (auto m = matchAt(text, pos, key, shape)) return m;
  }
  return std::nullopt;
}

// Replaces every non-overlapping match, left to right, by what `with` gives.
template <typename F>
std::string replaceKeys(std::string_view text, std::string_view key, ValueShape shape, F with) {
  // Text between matches is copied unchanged. `copied` marks how far the input has been passed on,
  // and the search resumes behind each match in the input, so replacement text is never searched
  // again.
  std::string out;
  size_t copied = 0;
  size_t from = 0;
  while (auto m = findKey(text, key, shape, from)) {
    out.append(text.substr(copied, m->begin - copied));
    out += with(text.substr(m->begin, m->end - m->begin));
    copied = m->end;
    from = m->end > m->begin ? m->end : m->end + 1;
  }
  out.append(text.substr(copied));
  return out;
}

std::optional<std::string> readStateText(const std::string& path) {
  auto text = readWholeFile(path);
  if (!text) return std::nullopt;
  return *text;
}

// Small rewrites ignore their write errors: the run goes on either way.
void rewriteIgnoringErrors(const std::string& path, const std::string& text) {
  (void)replaceFileAtomically(path, text, kNewStateFileMode);
}

using NamedValues = std::initializer_list<std::pair<const char*, std::string_view>>;

// Why these values cannot be written between double quotes as one line each,
// or "": values from the central service must pass isServerValue, the
// others must merely hold no quote, backslash or control character.
std::string stateValuesProblem(NamedValues server_values, NamedValues local_values) {
  // Server values are tested before local ones and the first problem ends the search. The message
  // names the key but not the value, which keeps a token out of the output.
  for (const auto& [key, value] : server_values) {
    if (!isServerValue(value)) {
      return fmt::format("refusing to write {}: allowed are {}", key, kServerValueRule);
    }
  }
  for (const auto& [key, value] : local_values) {
    // The unsigned type matters: bytes of 0x80 and above, as in UTF-8 letters, would be negative
    // in a signed char and fail the test against ' '.
    for (unsigned char c : value) {
      if (c < ' ' || c == 0x7F || c == '"' || c == '\\') {
        return fmt::format("refusing to write {}: it holds a quote, backslash or control character",
                           key);
      }
    }
  }
  return "";
}

// Read, change and write back under the lock, so that two runs changing
// different keys at once both keep their change. `change` gives the new text,
// or nullopt to leave the file as it is. Only a file that is there and needs
// the change costs a lock: a missing one stays missing, with no lock file.
// Should the lock stay out of reach, the rewrite goes on without it, as it
// always did.
template <typename F>
void rewriteStateFile(const std::string& path, F change) {
  auto before = readStateText(path);
  // The first call of `change` only decides whether the lock is worth taking; its text is thrown
  // away. `change` therefore runs up to twice and must depend on nothing but the text it gets.
  if (!before || !change(*before)) return;
  Result<FileLock> hold = lockStateFiles(path);
  auto text = readStateText(path);  // what another run may have written meanwhile
  if (!text) return;
  // The result comes from the text read under the lock. If another run has already made the
  // change, `change` may return nullopt here and nothing is written.
  if (std::optional<std::string> changed = change(*text)) rewriteIgnoringErrors(path, *changed);
}

// Accepts the text only if all of it is a number that fits int64_t. 9223372036854775807 passes;
// one more overflows and gives nullopt, as does empty text.
std::optional<int64_t> parseDecimal(std::string_view digits) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string getTokenPath() {
  std::string exe = executablePath();
  if (exe.empty()) return "pg_vardell.toml";
  return executableDir() + "/pg_vardell.toml";
}

// Keeps everything up to and including the last slash: "/opt/a/pg_vardell.toml" gives
// "/opt/a/pg_vardell.id", and a bare file name gives the bare "pg_vardell.id".
std::string idPathFor(const std::string& token_path) {
  size_t slash = token_path.rfind('/');
  if (slash == std::string::npos) return "pg_vardell.id";
  return token_path.substr(0, slash + 1) + "pg_vardell.id";
}

std::string lockPathFor(const std::string& token_path) { return token_path + ".lock"; }

// The lock sits on a file of its own because each write replaces the state file. A lock on the
// replaced file would not hold back a run that opens the new one.
Result<FileLock> lockStateFiles(const std::string& token_path, std::chrono::milliseconds wait) {
  return lockFile(lockPathFor(token_path), wait);
}

std::pair<std::string, std::string> readIDFile(const std::string& path) {
  auto text = readStateText(path);
  if (!text) return {};
  if (auto id = findKey(*text, "server_id_ext", ValueShape::kQuotedNonEmpty)) {
    auto region = findKey(*text, "region", ValueShape::kQuotedNonEmpty);
    return {id->value, region ? region->value : ""};
  }
  // Older one-line form: the first line is the id, up to any '#'. "abc123 # old host" gives
  // "abc123" and an empty region. Without a newline the whole text is taken.
  std::string first = trimSpace(text->substr(0, text->find('\n')));
  if (size_t hash = first.find('#'); hash != std::string::npos) {
    first = trimSpace(first.substr(0, hash));
  }
  return {first, ""};
}

std::string formatIDFile(const std::string& server_id, const std::string& region,
                         int64_t unix_seconds) {
  return fmt::format("server_id_ext = \"{}\"\ncreated_at    = {}\nregion        = \"{}\"\n",
                     server_id, unix_seconds, region);
}

void writeIDFile(const std::string& path, const std::string& server_id, const std::string& region,
                 int64_t unix_seconds) {
  // The check comes before the write, so a refused value leaves an existing identity file as it
  // was.
  if (!stateValuesProblem({{"server_id_ext", server_id}}, {{"region", region}}).empty()) return;
  rewriteIgnoringErrors(path, formatIDFile(server_id, region, unix_seconds));
}

std::string supportURL(const Settings& settings) {
  // A support_url made only of blanks counts as unset.
  std::string url = trimSpace(settings.get("support_url"));
  return url.empty() ? kDefaultSupportURL : url;
}

// Comments behind quoted values must hold no double quote: parseStateLines takes a value up to the
// last quote on its line. The text must also not show a key followed by "=" and a fitting value
// ahead of the real line, since findKey takes the first match. A new file starts again at channel
// 1 and has no last_update_check or jitter until sanitizeTOML adds them.
std::string formatStateFile(const StateFileValues& v, const std::string& support_url) {
  std::string rule = "# " + std::string(58, '=');
  std::string t;
  t += rule + "\n";
  t += "# Brimwell Collector Configuration\n";
  t += "# This file is automatically managed by the Brimwell agent.\n";
  t += "# Manual changes may be overwritten by system updates.\n";
  t += "# For support: " + support_url + "\n";
  t += rule + "\n";
  t += "\n";
  t += "[server]\n";
  t += fmt::format("hostname   = \"{}\"                        # Auto-detected from system "
                   "(read-only)\n",
                   v.hostname);
  t += fmt::format("server_id_ext = \"{}\"                     # Unique server ID (assigned by "
                   "Brimwell)\n",
                   v.server_id_ext);
  t += fmt::format("machine_id = \"{}\" # System unique identifier (read-only)\n", v.machine_id);
  t += fmt::format("region     = \"{}\"                               # Configured region\n",
                   v.region);
  t += "timeout    = 55                                 # Max execution time (seconds)\n";
  t += "\n";
  t += "[auth]\n";
  t += fmt::format("token_main = \"{}\"         # Available in your dashboard or ask support\n",
                   v.token_main);
  t += fmt::format("token_back = \"{}\"         # Auto-managed backup token\n", v.token_back);
  t += "channel    = 1                                  # Auto-managed, best channel for this "
       "server\n";
  t += "delta      = \"S\"\n";
  t += std::string(kAutoUpdateLine) + "\n";
  return t;
}

Status writeStateFile(const std::string& path, const StateFileValues& v,
                      const std::string& support_url) {
  std::string problem = stateValuesProblem(
      {{"server_id_ext", v.server_id_ext}, {"token_main", v.token_main},
       {"token_back", v.token_back}},
      {{"hostname", v.hostname}, {"machine_id", v.machine_id}, {"region", v.region}});
  // Refusal happens before the file is touched, so the previous state file stays whole.
  if (!problem.empty()) return fail(problem);
  return replaceFileAtomically(path, formatStateFile(v, support_url), kNewStateFileMode);
}

std::string normalizeRegion(const std::string& value) {
  // Only the first two characters count, and case matters: "eu-west" gives "eu", while "EU", "us"
  // and an empty value give "br".
  std::string_view head = std::string_view(value).substr(0, 2);
  if (head == "au" || head == "ca" || head == "eu") return std::string(head);
  return "br";
}

StateLineValues parseStateLines(const std::string& text) {
  StateLineValues out;
  const std::pair<const char*, std::optional<std::string>*> keys[] = {
      {"token_main", &out.token_main},
      {"token_back", &out.token_back},
      {"server_id_ext", &out.server_id_ext},
      {"region", &out.region},
  };
  for (const std::string& raw : splitString(text, "\n")) {
    std::string line = trimSpace(raw);
    for (const auto& [key, field] : keys) {
      if (!line.starts_with(key)) continue;
      size_t first = line.find('"');
      size_t last = line.rfind('"');
      // A line with no quote or just one gives no value and leaves an earlier one standing. Two
      // adjacent quotes do give a value, the empty string, which differs from a key that was never
      // set.
      if (first == std::string::npos || first == last) continue;
      *field = line.substr(first + 1, last - first - 1);
    }
  }
  // An absent region stays absent; normalising it would turn "not given" into "br".
  if (out.region) out.region = normalizeRegion(*out.region);
  return out;
}

std::string readRegionFromTOML(const std::string& path) {
  auto text = readStateText(path);
  if (!text) return "";
  auto m = findKey(*text, "region", ValueShape::kQuotedNonEmpty);
  return m ? m->value : "";
}

int readChannelFromTOML(const std::string& path) {
  auto text = readStateText(path);
  if (!text) return 1;
  auto m = findKey(*text, "channel", ValueShape::kDigits);
  if (!m) return 1;
  auto n = parseDecimal(m->value);
  // Guards the cast to int: 0 and 2147483648 both fall back to channel 1, like a number too long
  // for parseDecimal.
  if (!n || *n < 1 || *n > INT32_MAX) return 1;
  return static_cast<int>(*n);
}

void updateChannelInTOML(int channel, const std::string& path) {
  std::string line = fmt::format("channel    = {}", channel);
  // Only the key and its digits are replaced, so the comment behind them stays. If the file has no
  // channel key, the text is unchanged and nothing is added or written.
  rewriteStateFile(path, [&](const std::string& text) -> std::optional<std::string> {
    std::string changed =
        replaceKeys(text, "channel", ValueShape::kDigits, [&](std::string_view) { return line; });
    if (changed == text) return std::nullopt;
    return changed;
  });
}

std::chrono::sys_seconds zeroTime() {
  using namespace std::chrono;
  // Far before 1970, so it can't be confused with a stored 0, which readLastUpdateCheckFromTOML
  // returns as the start of 1970.
  return sys_days(year(1) / January / 1);
}

std::chrono::sys_seconds readLastUpdateCheckFromTOML(const std::string& path) {
  auto text = readStateText(path);
  if (!text) return zeroTime();
  auto m = findKey(*text, "last_update_check", ValueShape::kDigits);
  if (!m) return zeroTime();
  auto n = parseDecimal(m->value);
  if (!n) return zeroTime();
  return std::chrono::sys_seconds(std::chrono::seconds(*n));
}

void updateLastUpdateCheckInTOML(int64_t unix_seconds, const std::string& path) {
  std::string line = fmt::format("last_update_check = {}", unix_seconds);
  rewriteStateFile(path, [&](const std::string& text) -> std::optional<std::string> {
    if (findKey(text, "last_update_check", ValueShape::kDigits)) {
      return replaceKeys(text, "last_update_check", ValueShape::kDigits,
                         [&](std::string_view) { return line; });
    }
    // Without a last_update_check line the new one goes directly after the jitter value: "jitter
    // = 0" becomes that text, a newline and "last_update_check = 1700000000". With neither key the
    // file is left alone, so sanitizeTOML has to have run for the time to be kept.
    if (findKey(text, "jitter", ValueShape::kDigits)) {
      return replaceKeys(text, "jitter", ValueShape::kDigits, [&](std::string_view jitter) {
        return std::string(jitter) + "\n" + line;
      });
    }
    return std::nullopt;
  });
}


bool readAutoUpdateFromTOML(const std::string& path) {
  auto text = readStateText(path);
  if (!text) return true;
  auto m = findKey(*text, "auto_update", ValueShape::kQuotedNonEmpty);
  if (!m) return true;
  // Once a value is found, only "yes" turns updates on, in any case and with blanks around it: "
  // Yes " is true, "true" and "1" are false.
  return toLower(trimSpace(m->value)) == "yes";
}

std::string sanitizedStateText(const std::string& text) {
  std::string out = text;
  // For auto_update and last_update_check a bare mention anywhere is enough, even in a comment;
  // jitter must be followed by "=". A second pass over completed text finds all three and adds
  // nothing, which lets sanitizeTOML skip the write.
  if (out.find("auto_update") == std::string::npos) {
    out += "\n" + std::string(kAutoUpdateLine) + "\n";
  }
  if (out.find("last_update_check") == std::string::npos) out += "last_update_check = 0\n";
  if (!findKey(out, "jitter", ValueShape::kNothing)) out += "jitter     = 0\n";
  return out;
}

void sanitizeTOML(const std::string& path) {
  rewriteStateFile(path, [](const std::string& text) -> std::optional<std::string> {
    std::string completed = sanitizedStateText(text);
    if (completed == text) return std::nullopt;
    return completed;
  });
}

std::vector<std::string> stateFilesExposureWarnings(const std::string& token_path) {
  const std::pair<std::string, const char*> files[] = {
      {token_path, "token_main and token_back"},
      {idPathFor(token_path), "server_id_ext"},
  };
  std::vector<std::string> warnings;
  for (const auto& [path, held] : files) {
    struct stat sb;
    // 044 holds the read bits of group and others: mode 0640 leaves 040 and warns, 0600 leaves 0.
    // A file that stat cannot reach is skipped.
    if (stat(path.c_str(), &sb) != 0 || (sb.st_mode & 044) == 0) continue;
    warnings.push_back(
        fmt::format("{} holds {} and is readable by group or others (mode {:04o}); chmod 600 it",
                    path, held, sb.st_mode & 07777));
  }
  return warnings;
}

// Unlike the small rewrites this takes no lock itself, since its caller already has it. The
// matches end at the closing quote, so the comments behind both tokens stay, and tokens that are
// already empty match too.
void clearTokensInTOML(const std::string& path) {
  auto text = readStateText(path);
  if (!text) return;
  std::string out = replaceKeys(*text, "token_main", ValueShape::kQuoted,
                                [](std::string_view) { return std::string("token_main = \"\""); });
  out = replaceKeys(out, "token_back", ValueShape::kQuoted,
                    [](std::string_view) { return std::string("token_back = \"\""); });
  rewriteIgnoringErrors(path, out);
}
