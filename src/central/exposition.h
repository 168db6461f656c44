#pragma once
// The fleet's latest values in the Prometheus text exposition format, made
// from one table with a row per metric of the payload.
//
// A row's pattern mirrors the metric's value line, one "|"-separated field
// pattern per field:
//   "-"        the field is not exposed (free text or unbounded values);
//   "<name>"   the field's text becomes the label `name`;
//   "{name}"   a number: the value of pg_vardell_<metric>_<name>; "{}" is
//              pg_vardell_<metric> itself; "{name*k}" scales it by k (into
//              base units); literal text around it must match exactly;
//   "*"        (last) the rest of the line, not exposed;
//   other      literal text the field must equal.
// A line that does not match its pattern, and a value that is not a finite
// number, expose nothing. A family whose name ends in "_total" is a counter,
// every other one a gauge. An empty pattern marks a metric with no numeric
// value.

#include <string>
#include <string_view>
#include <vector>

struct ExpositionRow {
  std::string_view payload_name;  // the block name in the payload
  std::string_view metric;        // pg_vardell_<metric>
  std::string_view pattern;
  std::string_view help;
};

// The table, in exposition order.
const std::vector<ExpositionRow>& expositionTable();

// A server's latest payload as stored.
struct ServerPayload {
  std::string server_id, host;
  double received_unix = 0;  // seconds
  std::string text;
};

// Every family of every server's payload, each with its HELP and TYPE.
std::string renderFleet(const std::vector<ServerPayload>& servers);

// A label value written between quotes: backslash, double quote and line
// feed escaped; invalid UTF-8 replaced with U+FFFD.
std::string escapeLabelValue(std::string_view text);

// The table as Markdown, for the documentation.
std::string expositionTableMarkdown();
