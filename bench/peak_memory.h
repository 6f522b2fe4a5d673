#pragma once
// The process's peak resident set, for benchmarks that report memory.

#include <cstdint>
#include <fstream>
#include <string>

namespace ormel::bench {

// VmHWM in KiB; 0 when the kernel does not say.
inline int64_t peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      int64_t kib = 0;
      status >> kib;
      return kib;
    }
    std::getline(status, key);
  }
  return 0;
}

}  // namespace ormel::bench
