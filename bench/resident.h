// The benchmarks' memory figure: this process's resident set size.
// Read between timed sections, never inside one; any thread.
#pragma once

#include <fstream>
#include <string>

namespace tw::bench {

// Resident set size of this process in MiB, from /proc/self/status; 0 when
// it cannot be read.
inline double residentMiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      double kib = 0;
      status >> kib;
      return kib / 1024.0;
    }
  }
  return 0;
}

}  // namespace tw::bench
