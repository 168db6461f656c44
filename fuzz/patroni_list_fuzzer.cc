// `patronictl list`, `patronictl version` and ps output, as patroni_status reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "metrics/patroni.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  PatroniParser parser;
  (void)parser.parseListOutput(text, "4.0.4", "100");
  (void)parsePatroniVersion(text);
  (void)parsePatroniUptime(text);
  return 0;
}
