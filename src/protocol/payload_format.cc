/*
 * Writes the payload's header and footer lines and reads a whole payload back into its fields and
 * value blocks. parsePayload cuts the text into lines, checks the first as header and the last as
 * footer, then walks the lines between them and groups them into blocks. The small checks in the
 * unnamed namespace test characters and lengths before anything is cut or converted, so the
 * conversions need no error handling of their own. Reader and writer share fixed widths, and a
 * change to one side's format has to be made on the other as well.
 */
#include "protocol/payload_format.h"

#include <charconv>

#include <fmt/format.h>

namespace {

// True for empty text, so callers that need at least one character check the length themselves.
bool allOf(std::string_view s, bool (*pred)(char)) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }
bool isNameChar(char c) { return (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_'; }

// "<digits>.<exactly `decimals` digits>"
bool isFixed(std::string_view s, size_t decimals) {
  // With three decimals "12.345" passes: the dot is at 2 and 6 - 2 - 1 = 3. A second dot fails the
  // digit check, and ".500" is refused for having nothing before the dot.
  size_t dot = s.find('.');
  if (dot == std::string_view::npos || dot == 0 || s.size() - dot - 1 != decimals) return false;
  return allOf(s.substr(0, dot), isDigit) && allOf(s.substr(dot + 1), isDigit);
}

bool isSeconds(std::string_view s) { return isFixed(s, 3); }

// Date stamp, version digits and host hash followed by "SN": 32 characters.
bool splitStamp(std::string_view s, std::string& date, std::string& version, std::string& hash) {
  // The widths 12 + 6 + 12 + 2 make up the 32. The outputs are filled before their characters are
  // checked, so after a false return they hold unchecked text.
  if (s.size() != 32 || !s.ends_with("SN")) return false;
  date = s.substr(0, 12);
  version = s.substr(12, 6);
  hash = s.substr(18, 12);
  return allOf(date, isDigit) && allOf(version, isDigit) && allOf(hash, isLowerHex);
}

bool parseCount(std::string_view s, int& out) {
  // Three digits is the least that "%03d" writes, and larger counts run longer. Nine digits at
  // most means 999999999, which fits an int, so the conversion below cannot overflow and its
  // result needs no check.
  if (s.size() < 3 || s.size() > 9 || !allOf(s, isDigit)) return false;
  std::from_chars(s.data(), s.data() + s.size(), out);
  return true;
}

bool parseDouble(std::string_view s, size_t decimals, double& out) {
  // After these checks std::stod sees nothing but digits around one dot, and 24 characters stay
  // far inside the range of a double, so it does not throw.
  if (!isFixed(s, decimals) || s.size() > 24) return false;
  out = std::stod(std::string(s));
  return true;
}

Result<FooterFields> parseFooter(std::string_view line) {
  auto bad = [&](const char* what) {
    return fail(fmt::format("footer line: {}", what));
  };
  if (!line.starts_with("#F")) return bad("does not begin with \"#F\"");
  // Empty fields are kept, so two bars in a row still count toward the nine. The views point into
  // line and are valid as long as its text is.
  std::vector<std::string_view> fields;
  size_t start = 2;
  while (true) {
    size_t bar = line.find('|', start);
    fields.push_back(line.substr(start, bar == std::string_view::npos ? bar : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (fields.size() != 9) return bad("does not have nine \"|\"-separated fields");
  FooterFields f;
  std::string_view lead = fields[0];
  // The frequency has no fixed length, so the 32-character stamp is cut from the end: "03M" plus
  // the stamp is 35 characters, leaving 3. This test also keeps the subtraction below from
  // wrapping around.
  if (lead.size() <= 32) return bad("frequency missing");
  f.freq = lead.substr(0, lead.size() - 32);
  for (char c : f.freq) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and be refused
    // as control characters.
    if (c == '|' || static_cast<unsigned char>(c) < 0x20 || (c >= 'a' && c <= 'z')) {
      return bad("frequency is not upper-case text");
    }
  }
  if (!splitStamp(lead.substr(lead.size() - 32), f.date_stamp, f.version_digits, f.host_hash)) {
    return bad("date stamp, version digits or host hash malformed");
  }
  if (!parseCount(fields[1], f.attempted) || !parseCount(fields[2], f.succeeded) ||
      !parseCount(fields[3], f.failed) || !parseCount(fields[5], f.queries)) {
    return bad("a counter is not a number of at least three digits");
  }
  if (!parseDouble(fields[4], 4, f.collection_seconds) || !parseDouble(fields[6], 3, f.slowest_seconds)) {
    return bad("a duration is malformed");
  }
  if (fields[7] != "0.000" || fields[8] != "0%") return bad("reserved fields are not \"0.000\" and \"0%\"");
  return f;
}

// "NAME" of a "NAME|..." line, "" when the line has no valid name.
std::string_view nameOf(std::string_view line) {
  // The result is a view into line. Empty text doubles as the failure value, which works because a
  // valid name has at least one character.
  size_t bar = line.find('|');
  if (bar == std::string_view::npos || bar == 0) return {};
  std::string_view name = line.substr(0, bar);
  return allOf(name, isNameChar) ? name : std::string_view{};
}

std::string_view lastField(std::string_view line) {
  size_t bar = line.rfind('|');
  return bar == std::string_view::npos ? line : line.substr(bar + 1);
}

}  // namespace

std::string formatHeaderLine(std::string_view date_stamp, std::string_view version_digits,
                             std::string_view host_hash) {
  // With valid parts the line is 5 + 12 + 6 + 12 + 2 = 37 characters before the line break, the
  // length parsePayload insists on.
  return fmt::format("#AALL{}{}{}SN\n", date_stamp, version_digits, host_hash);
}

std::string formatFooterLine(const FooterFields& f) {
  // The widths are minimums: 7 becomes "007" and 1234 stays "1234". The last two fields are fixed
  // text that parseFooter compares literally.
  return fmt::format("#F{}{}{}{}SN|{:03d}|{:03d}|{:03d}|{:.4f}|{:03d}|{:.3f}|0.000|0%\n", f.freq,
                     f.date_stamp, f.version_digits, f.host_hash, f.attempted, f.succeeded,
                     f.failed, f.collection_seconds, f.queries, f.slowest_seconds);
}

Result<ParsedPayload> parsePayload(std::string_view text) {
  if (text.empty()) return fail("payload is empty");
  // This also guarantees that the search for a line break in the loop below succeeds, so end is
  // never npos there.
  if (!text.ends_with('\n')) return fail("payload does not end with a line break");
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // A header directly followed by a footer is accepted and gives no blocks.
  if (lines.size() < 2) return fail("payload has no footer line");

  ParsedPayload p;
  std::string_view header = lines.front();
  // The length is tested first, so the 32 characters after "#AALL" are there to be split.
  if (header.size() != 37 || !header.starts_with("#AALL") ||
      !splitStamp(header.substr(5), p.date_stamp, p.version_digits, p.host_hash)) {
    return fail("line 1: not a header line");
  }
  p.collector_id = header.substr(1);
  auto footer = parseFooter(lines.back());
  if (!footer) return wrap(fmt::format("line {}", lines.size()), footer.error());
  p.footer = std::move(*footer);

  // A line ending in a seconds field stands alone unless the next line is a
  // bare seconds line or carries the same name: then it opens a block of
  // several lines (a block of one value with three or more bars, or a
  // multi-line block). A metric listed twice in a row with one short value
  // each is therefore read as one block of two lines.
  std::vector<std::string_view> pending;
  size_t body_end = lines.size() - 1;
  for (size_t i = 1; i < body_end; ++i) {
    std::string_view line = lines[i];
    auto bad = [&](const char* what) { return fail(fmt::format("line {}: {}", i + 1, what)); };
    // A bare duration closes the block being collected. With nothing collected it becomes a block
    // without name or values. The pending lines were checked to share one name, so cutting the
    // first line's name and its bar fits them all.
    if (isSeconds(line)) {
      ValueBlock b;
      b.seconds = line;
      if (!pending.empty()) b.name = nameOf(pending.front());
      for (std::string_view l : pending) b.values.emplace_back(l.substr(b.name.size() + 1));
      p.blocks.push_back(std::move(b));
      pending.clear();
      continue;
    }
    std::string_view name = nameOf(line);
    if (name.empty()) return bad("neither \"NAME|value\" nor a duration");
    if (!pending.empty() && name != nameOf(pending.front())) return bad("value line of another metric inside a block");
    bool alone = false;
    // The last bar must come after the one that ends the name. "CPU|0.015" has a single bar, so
    // 0.015 is a value there and the line waits for its duration.
    if (pending.empty() && line.rfind('|') > name.size() && isSeconds(lastField(line))) {
      std::string_view next = i + 1 < body_end ? lines[i + 1] : std::string_view{};
      alone = i + 1 == body_end || (!isSeconds(next) && nameOf(next) != name);
    }
    if (alone) {
      std::string_view secs = lastField(line);
      ValueBlock b;
      b.name = name;
      b.seconds = secs;
      // The 2 stands for the bars on either side of the value: "CPU|42|0.015" has 12 characters,
      // and 12 - 3 - 2 - 5 leaves the 2 of "42". Bars inside the value are kept.
      b.values.emplace_back(line.substr(name.size() + 1, line.size() - name.size() - 2 - secs.size()));
      b.error = b.values.front() == "ERROR";
      p.blocks.push_back(std::move(b));
      continue;
    }
    pending.push_back(line);
  }
  // body_end is the footer's index counted from 0, which is also the number of the last body line
  // counted from 1.
  if (!pending.empty()) return fail(fmt::format("line {}: value block without its duration line", body_end));
  return p;
}
