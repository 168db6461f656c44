#pragma once
// What the operator's listing subcommands print: a table for the terminal,
// or JSON for scripts (--json).

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

struct ListingColumn {
  std::string heading;  // the text table's heading
  std::string key;      // the JSON object's key
  size_t width = 0;     // the least width of the column in the text table
};

// Each cell a JSON string, number, boolean or null (no value: "-" in text).
struct Listing {
  std::vector<ListingColumn> columns;
  std::vector<std::vector<nlohmann::json>> rows;
};

// Text as a terminal may show it, whoever wrote it (a host name comes from
// the agent, which any host may run): control characters (C0 with tab and
// line ends, DEL, C1) and bytes that are not UTF-8 written as \xNN, and a
// backslash as \\, so no escape sequence reaches the terminal and no text
// forges a column or a row.
std::string terminalText(std::string_view s);

// A heading line and a line per row, the columns separated by a blank and
// padded to their width (the last one not padded), every text cell passed
// through terminalText, trailing blanks dropped.
std::string listingText(const Listing& listing);

// The rows as a JSON array of one object per row.
nlohmann::json listingObjects(const Listing& listing);

// listingObjects on one line; text that is not UTF-8 has its invalid bytes
// replaced by U+FFFD.
std::string listingJson(const Listing& listing);
