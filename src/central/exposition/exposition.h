#pragma once
// The fleet's newest values in the Prometheus text exposition format. Every
// number field of the metric catalogue becomes a family named
// pg_vardell_<block>_<field> ("{}" fields: pg_vardell_<block>), labelled
// with server_id, host and the line's labels; a family whose name ends in
// "_total" is a counter, every other one a gauge. Text fields expose
// nothing. A line that does not fit its metric's pattern, and a value that
// is not a finite number, expose nothing.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "central/history/latest.h"
#include "central/http/gzip.h"

// zlib's level for the exposition: its lines repeat their labels so much
// that the fastest level already packs them tightly.
constexpr int kExpositionGzipLevel = 1;

struct ServerLatest {
  std::string server_id, host;
  double received_unix = 0;  // the newest payload's arrival
  LatestView view;
};

// The exposition made server by server, so a scrape holds one batch of
// servers besides the text made so far, which is deflated as it is made.
class FleetExposition {
 public:
  FleetExposition();
  ~FleetExposition();
  void add(const ServerLatest& server);
  // Every family added, each with its HELP and TYPE, deflated (see
  // gzipMember); only once.
  DeflatedText finish();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// Every family of every server, each with its HELP and TYPE.
std::string renderFleet(const std::vector<ServerLatest>& servers);

// A label value written between quotes: backslash, double quote and line
// feed escaped; invalid UTF-8 replaced with U+FFFD.
std::string escapeLabelValue(std::string_view text);
