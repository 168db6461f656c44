#pragma once
// Small text helpers: trimming, splitting, case, code-point widths and byte cuts.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Removes ASCII white space (space, \t, \n, \v, \f, \r) from both ends.
std::string trimSpace(std::string_view s);

// Splits at every occurrence of `sep` (empty pieces kept).
std::vector<std::string> splitString(std::string_view s, std::string_view sep);

// Splits at runs of ASCII white space; no empty fields.
std::vector<std::string> splitFields(std::string_view s);

// Returns the non-empty lines of `s` after trimming the whole text; the lines
// themselves are not trimmed.
std::vector<std::string> nonEmptyLines(std::string_view s);

std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);

// Replaces the first occurrence of `from` (if any) by `to`.
std::string replaceFirst(std::string_view s, std::string_view from, std::string_view to);

// Replaces every occurrence of `from` by `to`.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

// Number of Unicode code points in UTF-8 text; an invalid byte counts as one.
size_t codePointCount(std::string_view s);

// Columns beyond one per code point that the label fields reserve for wide
// characters: 2 for a 4-byte character, 1 for a 3-byte one above U+2000 (an
// invalid byte stands for U+FFFD, so it counts 1).
size_t wideCharacterExtra(std::string_view s);

// Left-aligns `s` in a field of `width` code points (never truncates).
std::string padRight(std::string_view s, size_t width);

// Right-aligns `s` in a field of `width` code points (never truncates).
std::string padLeft(std::string_view s, size_t width);

// The first `max_bytes` bytes of `s`, moved back to a character boundary.
std::string cutBytes(std::string_view s, size_t max_bytes);

// Parses a whole decimal integer / float; 0 when it does not parse. The float
// is always finite: "inf", "nan" and out-of-range texts give 0.
int64_t parseIntOrZero(std::string_view s);
double parseFloatOrZero(std::string_view s);

// `v` truncated toward zero and saturated to the int64 range; 0 for NaN.
int64_t clampToInt64(double v);

// Go-style %q: the text in double quotes with backslash escapes.
std::string quoteText(std::string_view s);

// Longest text from a peer that the console shows, in bytes.
inline constexpr size_t kPeerTextMaxBytes = 512;

// Text that came from a peer (a reply body, a version, a command word) as the
// console may show it: control characters (C0 but tab, DEL, C1, and any byte
// that is not UTF-8) written as \xNN so no terminal sequence gets through,
// and at most kPeerTextMaxBytes bytes, a longer text cut and ended by "...".
std::string peerText(std::string_view s);

// Longest token or server id accepted from the central service, in bytes.
inline constexpr size_t kServerValueMaxBytes = 512;

// What isServerValue accepts, for messages.
inline constexpr const char* kServerValueRule =
    "up to 512 bytes of printable ASCII without quotes, backslashes or blanks";

// True for a token or server id the agent may store, write between double
// quotes and send as a header value: printable ASCII other than '"' and '\\',
// no blanks, at most kServerValueMaxBytes bytes. The empty text passes.
bool isServerValue(std::string_view s);
