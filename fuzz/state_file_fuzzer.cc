// The state file's pattern readers and its completion with missing keys.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "enroll/state_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)sanitizedStateText(text);
  // The readers take a path: the input becomes one file per fuzzing process.
  static const std::string path = "/tmp/vardell-fuzz-" + std::to_string(getpid()) + ".toml";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  (void)readRegionFromTOML(path);
  (void)readChannelFromTOML(path);
  (void)readLastUpdateCheckFromTOML(path);
  (void)readAutoUpdateFromTOML(path);
  return 0;
}
