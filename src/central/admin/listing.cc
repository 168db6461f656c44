/*
 * Renders a Listing as terminal text or as JSON. For text, cellText turns each cell into a string,
 * with text cells escaped by terminalText, and listingText pads and joins them. The JSON path
 * skips that escaping and keeps each cell's own type.
 */
#include "central/admin/listing.h"

#include <fmt/format.h>

#include "base/text.h"

namespace {

// The length of the well-formed UTF-8 sequence at `at`, or 0.
size_t utf8Length(std::string_view s, size_t at) {
  unsigned char c = static_cast<unsigned char>(s[at]);
  // The lead byte's high bits give the length: 0xC3 (110 00011) gives 2, while a continuation byte
  // such as 0x80 fits no pattern and gives 0.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || at + len > s.size()) return 0;
  // Masks off the length bits: for len 2, 0x7F >> 2 is 0x1F, the five payload bits.
  unsigned code = len == 1 ? c : c & (0x7Fu >> len);
  for (size_t i = 1; i < len; ++i) {
    unsigned char k = static_cast<unsigned char>(s[at + i]);
    if ((k & 0xC0) != 0x80) return 0;
    code = (code << 6) | (k & 0x3Fu);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
  static constexpr unsigned kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  // Bytes C0 80 decode to 0, below the 0x80 a two-byte form must reach, so they are refused.
  if (code < kLeast[len] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
  return len;
}

std::string cellText(const nlohmann::json& cell) {
  if (cell.is_null()) return "-";
  if (cell.is_string()) return terminalText(cell.get_ref<const std::string&>());
  if (cell.is_boolean()) return cell.get<bool>() ? "yes" : "no";
  return cell.dump();
}

}  // namespace

std::string terminalText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = utf8Length(s, i);
    unsigned char c = static_cast<unsigned char>(s[i]);
    // U+0080 to U+009F take two bytes in UTF-8: C2 9B gives c1 = 0x9B.
    unsigned c1 = len == 2 ? ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu) : 0;
    if (len == 0 || (len == 1 && (c < 0x20 || c == 0x7F))) {
      out += fmt::format("\\x{:02x}", c);
      // One byte is consumed, so decoding resumes at the very next byte.
      i += 1;
    } else if (len == 2 && c1 <= 0x9F) {
      out += fmt::format("\\x{:02x}", c1);  // a C1 control: its code point
      i += 2;
    } else if (c == '\\') {
      out += "\\\\";
      i += 1;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string listingText(const Listing& listing) {
  auto line = [&](const std::vector<std::string>& cells) {
    std::string l;
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) l += ' ';
      // Widths are looked up by cell index, so a row must not have more cells than there are
      // columns.
      l += i + 1 < cells.size() ? padRight(cells[i], listing.columns[i].width) : cells[i];
    }
    while (!l.empty() && l.back() == ' ') l.pop_back();
    return l + "\n";
  };
  std::vector<std::string> headings;
  for (const ListingColumn& c : listing.columns) headings.push_back(c.heading);
  std::string out = line(headings);
  for (const auto& row : listing.rows) {
    std::vector<std::string> cells;
    for (const nlohmann::json& cell : row) cells.push_back(cellText(cell));
    out += line(cells);
  }
  return out;
}

nlohmann::json listingObjects(const Listing& listing) {
  nlohmann::json all = nlohmann::json::array();
  for (const auto& row : listing.rows) {
    nlohmann::json object = nlohmann::json::object();
    // A short row lacks the later keys; cells beyond the columns are dropped.
    for (size_t i = 0; i < row.size() && i < listing.columns.size(); ++i) object[listing.columns[i].key] = row[i];
    all.push_back(std::move(object));
  }
  return all;
}

std::string listingJson(const Listing& listing) {
  // Without the replace handler, dump throws on invalid UTF-8.
  return listingObjects(listing).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}
