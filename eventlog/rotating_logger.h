// RotatingLogger: owns the live log file. Every line reaches the system in
// one write of its own (no buffering); before each write the file is rotated
// into numbered (optionally gzip-compressed) backups once it reached its size
// limit. Thread-safe; `mu` guards the file against write, rotate and close.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/settings.h"
#include "eventlog/event_logger.h"

namespace tw {

class RotatingLogger final : public LineWriter {
 public:
  // Creates the directory (0755) and opens the file for appending (0640).
  static Result<std::unique_ptr<RotatingLogger>> NewRotatingLogger(const LoggingConfig& config);

  ~RotatingLogger() override;
  Result<std::size_t> Write(std::string_view line) override;
  Status Close();

  // Rotation steps, public for tests.
  Result<bool> needsRotation();
  Status rotate();
  std::string getBackupName(int index) const;  // zero-based: 0 -> "<path>.1"

 private:
  explicit RotatingLogger(const LoggingConfig& config);
  Status openFile();

  LoggingConfig config_;
  int currentFile_ = -1;
  std::mutex mu_;
};

// Turns `src` into `src + ".gz"` (one gzip member, default level, mtime 0,
// OS byte 255) and removes `src`. On failure `src` stays in place.
Status compressFile(const std::string& src);

}  // namespace tw
