// Times the sealing of a payload file (zstd at its best level, AES-256-GCM,
// Base64) and prints the median over the runs. Used by scripts/bench.sh.
// Usage: vardell_seal_bench PAYLOAD_FILE [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/files.h"
#include "protocol/envelope.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s PAYLOAD_FILE [RUNS]\n", argv[0]);
    return 2;
  }
  auto payload = readWholeFile(argv[1]);
  if (!payload) {
    fprintf(stderr, "%s\n", payload.error().message.c_str());
    return 1;
  }
  int runs = argc > 2 ? std::max(1, std::stoi(argv[2])) : 9;
  Settings settings;
  settings.values[kPassphraseKey] = "benchmark-passphrase-of-35-chars-xx";
  std::vector<double> ms;
  size_t sealed_size = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto envelope = CompressAndEncrypt(*payload, settings);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (!envelope) {
      fprintf(stderr, "%s\n", envelope.error().message.c_str());
      return 1;
    }
    sealed_size = envelope->size();
  }
  std::sort(ms.begin(), ms.end());
  printf("seal %zu B -> %zu B: median %.2f ms, min %.2f ms, max %.2f ms (%d runs)\n",
         payload->size(), sealed_size, ms[ms.size() / 2], ms.front(), ms.back(), runs);
  return 0;
}
