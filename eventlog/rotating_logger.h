// RotatingLogger: owns the live log file. Every line reaches the system in
// one write of its own (no buffering); before each write the file is rotated
// into numbered (optionally gzip-compressed) backups once it reached its size
// limit. Thread-safe; `mu` guards the file against write, rotate and close.
// A rotation that fails after closing the file reopens it, so one failure
// costs one line and never ends logging.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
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
  Status openFile();                       // caller holds mu_ (or is the constructor)
  Status shiftBackups();                   // rotation steps 3-4; caller holds mu_
  void reopenAfterFailedRotation();        // caller holds mu_
  std::string backupName(std::int64_t number) const;

  LoggingConfig config_;
  // Read without mu_ by the size check; changed only under mu_.
  std::atomic<int> currentFile_{-1};
  bool hasFile_ = false;  // a file was opened once; stays set after it is closed
  // A failed rotation could not reopen the live file; the next Write retries.
  std::atomic<bool> reopenPending_{false};
  std::mutex mu_;
};

// Turns `src` into `src + ".gz"` (one gzip member, default level, mtime 0,
// OS byte 255) and removes `src`. On failure `src` stays in place.
Status compressFile(const std::string& src);

}  // namespace tw
