// Value lines as the central service decodes them with the metric
// catalogue: the first byte picks the metric, the rest is its line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/metric_catalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto metrics = metricCatalogue();
  const MetricDef& m = metrics[data[0] % metrics.size()];
  std::string_view line(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)decodeLine(fieldsOf(m), line);
  return 0;
}
