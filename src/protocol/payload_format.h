#pragma once
// The payload's framing lines and value blocks, as the agent writes them and
// the central service reads them back.
//
// Header: "#AALL" + date stamp (12 digits) + version digits (6) + host hash
// (12 lower-case hex) + "SN". Footer: "#F" + FREQ + the same three + "SN",
// then eight "|" fields: attempted, succeeded, failed ("%03d"), collection
// seconds ("%.4f"), queries ("%03d"), slowest seconds ("%.3f"), "0.000", "0%".
// Between them, one value block per metric: "NAME|value|seconds" for one
// short value, else "NAME|value" lines followed by the seconds alone.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct FooterFields {
  std::string freq;            // upper case, e.g. "03M"
  std::string date_stamp;      // ddmmyyHHMMSS
  std::string version_digits;  // "313249"
  std::string host_hash;       // 12 lower-case hex
  int attempted = 0, succeeded = 0, failed = 0;
  double collection_seconds = 0;
  int queries = 0;
  double slowest_seconds = 0;
};

// The header line, "\n" included.
std::string formatHeaderLine(std::string_view date_stamp, std::string_view version_digits,
                             std::string_view host_hash);

// The footer line, "\n" included.
std::string formatFooterLine(const FooterFields& f);

// One metric's block. An empty name means a bare seconds line (a metric that
// reported no value lines).
struct ValueBlock {
  std::string name;
  std::vector<std::string> values;  // what followed "NAME|" on each line
  std::string seconds;              // "%.3f" text
  bool error = false;               // the single value "ERROR"
};

struct ParsedPayload {
  std::string collector_id;  // the header line without "#"
  std::string date_stamp, version_digits, host_hash;
  FooterFields footer;
  std::vector<ValueBlock> blocks;
};

// Checks the framing of a whole payload and splits its value blocks. Fails
// naming the first line that breaks the format.
[[nodiscard]] Result<ParsedPayload> parsePayload(std::string_view text);
