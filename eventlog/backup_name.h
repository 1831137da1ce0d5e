// getBackupName: the name of each numbered backup of the live log file, the
// one rule the rotation and the compressor share. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace tw {

// Zero-based: index i names backup number i + 1, so 0 gives "<path>.1",
// the newest, and Backups - 1 the oldest.
inline std::string getBackupName(const std::string& path, std::int64_t index) {
  return path + "." + std::to_string(index + 1);
}

}  // namespace tw
