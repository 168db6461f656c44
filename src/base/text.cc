/*
 * Byte-level helpers that build new strings or numbers from their input. Width counting, padding
 * and peer text share one UTF-8 stepper, which measures a sequence from its lead byte and falls
 * back to a single byte when the sequence is malformed, so these loops advance on any input. The
 * number parsers signal failure with 0, which callers can't tell from a real zero.
 */
#include "base/text.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

static bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::vector<std::string> splitString(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator matches without moving the start forward, so the loop below would never
  // end.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    // The tail is added even when empty: "a,b," split at "," gives "a", "b" and "", and an empty
    // text gives one empty piece.
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::vector<std::string> splitFields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !isSpace(s[j])) ++j;
    // After trailing white space i and j both sit at the end, and this test keeps an empty field
    // out.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string> nonEmptyLines(std::string_view s) {
  std::vector<std::string> out;
  for (std::string& piece : splitString(trimSpace(s), "\n")) {
    if (!piece.empty()) out.push_back(std::move(piece));
  }
  return out;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which bytes from 0x80 up can be as plain char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string replaceFirst(std::string_view s, std::string_view from, std::string_view to) {
  // An empty `from` would be found at position 0 and put `to` in front, so it counts as not found.
  size_t pos = from.empty() ? std::string_view::npos : s.find(from);
  if (pos == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, pos));
  out += to;
  out += s.substr(pos + from.size());
  return out;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out += s.substr(start, pos - start);
    out += to;
    // The search goes on in the source after the match, so inserted text is not searched again and
    // replacing "a" by "aa" ends.
    start = pos + from.size();
  }
  out += s.substr(start);
  return out;
}

// Length in bytes of the valid UTF-8 sequence starting at s[i], or 1 for an
// invalid byte (which then stands for U+FFFD).
static size_t utf8SequenceLength(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte's top bits give the length: 0xE2 shifted right by 4 is 0xE, so 3. A stray
  // continuation byte matches no pattern and gets 0, which becomes 1 below.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 1;
  for (size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return len;
}

size_t codePointCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += utf8SequenceLength(s, i)) ++n;
  return n;
}

size_t wideCharacterExtra(std::string_view s) {
  size_t extra = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = utf8SequenceLength(s, i);
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (len == 4) {
      extra += 2;
    } else if (len == 3) {
      // The bytes E4 B8 AD give 0x4000 + 0xE00 + 0x2D = 0x4E2D, which is above 0x2000 and adds 1.
      unsigned cp = ((c & 0x0F) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
                    (static_cast<unsigned char>(s[i + 2]) & 0x3F);
      if (cp > 0x2000) extra += 1;
    } else if (len == 1 && c >= 0x80) {
      extra += 1;
    }
    i += len;
  }
  return extra;
}

std::string padRight(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = codePointCount(s);
  // Without this test the unsigned subtraction would wrap for a text longer than the field.
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string padLeft(std::string_view s, size_t width) {
  size_t n = codePointCount(s);
  std::string out;
  if (n < width) out.append(width - n, ' ');
  out += s;
  return out;
}

std::string cutBytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  // s[end] is the first byte to be dropped, and the size test above keeps the index valid. Cutting
  // the bytes 61 C3 A9 at 2 finds A9 there, steps back to C3 and keeps only 61.
  size_t end = max_bytes;
  // Step back over continuation bytes so a character is never split.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

int64_t parseIntOrZero(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops quietly at the first character it can't use, so the end pointer must be
  // checked too: "12x" gives 0, as does a leading blank or '+'.
  if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
  return v;
}

double parseFloatOrZero(std::string_view s) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars accepts "inf" and "nan" as valid input, hence the finite test.
  if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) return 0;
  return v;
}

int64_t clampToInt64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exact as a double; every double below it converts safely.
  constexpr double kLimit = 9223372036854775808.0;
  // The bounds differ on purpose: 2^63 itself doesn't fit and must saturate, while -2^63 is the
  // lowest int64 and converts exactly.
  if (v >= kLimit) return std::numeric_limits<int64_t>::max();
  if (v < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

std::string quoteText(std::string_view s) {
  std::string out = "\"";
  // Reading bytes as unsigned keeps those from 0x80 up out of the c < 0x20 test, so UTF-8 text
  // passes through unescaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string peerText(std::string_view s) {
  constexpr std::string_view kCutMark = "...";
  std::string out;
  // Where each piece of `out` begins, so a cut never splits a character or an escape.
  std::vector<size_t> starts;
  size_t i = 0;
  // Stopping once the output passes the bound keeps the work small for a huge input.
  while (i < s.size() && out.size() <= kPeerTextMaxBytes) {
    starts.push_back(out.size());
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = utf8SequenceLength(s, i);
    // C0 and C1 lead bytes only begin overlong forms: they count as invalid.
    if (c == 0xC0 || c == 0xC1) len = 1;
    unsigned code = c;
    if (len == 2) code = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
    // A two-byte form up to 0x9F is a C1 control: C2 9B decodes to 0x9B and is written as \x9b,
    // the same text a lone 9B byte gives.
    bool control = (len == 1 && (c >= 0x80 || (c < 0x20 && c != '\t') || c == 0x7F)) ||
                   (len == 2 && code <= 0x9F);
    if (control) out += fmt::format("\\x{:02x}", code);
    else out.append(s.substr(i, len));
    i += len;
  }
  if (i == s.size() && out.size() <= kPeerTextMaxBytes) return out;
  // Room for the mark leaves 509 bytes. With 600 plain letters the loop stops at 513 bytes, the
  // last start within 509 is 509, and the result is exactly 512 bytes.
  size_t room = kPeerTextMaxBytes - kCutMark.size();
  size_t end = 0;
  for (size_t start : starts) {
    if (start > room) break;
    end = start;
  }
  out.resize(end);
  return out + std::string(kCutMark);
}

bool isServerValue(std::string_view s) {
  if (s.size() > kServerValueMaxBytes) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c > '~' || c == '"' || c == '\\') return false;
  }
  return true;
}
