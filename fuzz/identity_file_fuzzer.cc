// The identity file in its three-line and older one-line forms.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "enroll/state_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader takes a path: the input becomes one file per fuzzing process.
  static const std::string path = "/tmp/vardell-fuzz-" + std::to_string(getpid()) + ".id";
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      << std::string(reinterpret_cast<const char*>(data), size);
  (void)readIDFile(path);
  return 0;
}
