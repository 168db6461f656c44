// `pgbackrest info` output, as the backup collector reads a stanza's status.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "metrics/backup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parseStanzaStatus(text);
  return 0;
}
