// A server page's address as a browser sends it: its query decoded into
// a time range (the range, from, to and zone a link or a person typed), and
// PostgreSQL's uptime text as an agent's payload carries it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "central/history/events.h"
#include "central/http/http_types.h"
#include "central/pages/time_range.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto range = parseTimeRange(decodeForm(text), 1798934400, 1798934400 - 600);
  if (range) {
    (void)rangeQuery(*range);
    (void)rangeMoves(*range, 1798934400);
  }
  (void)intervalSeconds(text);
  return 0;
}
