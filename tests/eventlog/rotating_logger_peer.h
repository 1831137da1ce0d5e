// The rotation steps of RotatingLogger that Write otherwise takes on its own,
// for tests and benchmarks that drive them one at a time.
#pragma once

#include <string>

#include "eventlog/backup_name.h"
#include "eventlog/rotating_logger.h"

namespace tw {

class RotatingLoggerTestPeer {
 public:
  static Result<bool> needsRotation(RotatingLogger& logger) { return logger.needsRotation(); }
  static Status rotate(RotatingLogger& logger) { return logger.rotate(); }
  static std::string getBackupName(const RotatingLogger& logger, int index) {
    return tw::getBackupName(logger.config_.FilePath, index);
  }
  // Waits until the compressor has nothing left to do.
  static void drainCompression(RotatingLogger& logger) { logger.compressor_.drain(); }
};

}  // namespace tw
