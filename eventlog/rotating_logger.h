// RotatingLogger: owns the live log file and its numbered backups. Every line
// reaches the system in one write of its own (no buffering) and is whole in
// the file or absent. Before each write the file is rotated once it reached
// its size limit; a rotation only renames, and with compression on the
// BackupCompressor's thread gzips backups from number 2 up, so no logging
// call waits for gzip. Thread-safe: every call on the live file takes `mu_`;
// backups are moved only under the compressor's lock, taken after `mu_`.
//
// When a rotation, or the reopen of a deleted live file, fails, lines keep
// going to the file that is still open (the limit is exceeded rather than an
// event lost) and the repair is tried again after the next onTick().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/settings.h"
#include "common/thread_annotations.h"
#include "common/unique_fd.h"
#include "eventlog/backup_compressor.h"
#include "eventlog/event_logger.h"

namespace tw {

class RotatingLogger final : public LineWriter {
 public:
  // Creates the directory (0755) and opens the file for appending (0640);
  // with compression on, starts the compressor thread (BackupCompressor).
  static Result<std::unique_ptr<RotatingLogger>> NewRotatingLogger(const LoggingConfig& config);

  // Stops the compressor; a compression in progress is abandoned and its
  // backup stays uncompressed.
  ~RotatingLogger() override;
  Result<std::size_t> Write(std::string_view line) override TW_EXCLUDES(mu_);
  // Closes the live file and stops the compressor as the destructor does.
  Status Close() TW_EXCLUDES(mu_);
  // Called on every tick of the main loop: a rotation, reopen or compression
  // that failed is tried again, at most once per tick.
  void onTick() TW_EXCLUDES(mu_);

 private:
  // Tests and benchmarks drive the rotation steps one at a time through
  // this peer (tests/eventlog/rotating_logger_peer.h); Write takes them on
  // its own.
  friend class RotatingLoggerTestPeer;

  // Whether the live file has reached its limit; the size is asked of the
  // open file, and a failure to ask is returned.
  Result<bool> needsRotation() TW_EXCLUDES(mu_);
  // One rotation, holding mu_ throughout.
  Status rotate() TW_EXCLUDES(mu_);

  // How far a rotation that could not complete got, so that its retry
  // neither shifts the backups a second time (costing the oldest) nor
  // renames the old file again.
  enum class Stage {
    kIdle,     // no rotation under way
    kShifted,  // backups moved up one number; the live file is still P
    kRenamed,  // the live file became P.1; no fresh P is open yet
  };

  explicit RotatingLogger(const LoggingConfig& config);
  Result<UniqueFd> openFile() const;  // directory and file; touches no state
  Status install(UniqueFd fresh) TW_REQUIRES(mu_);
  Status rotateLocked() TW_REQUIRES(mu_);
  Status reopenLocked() TW_REQUIRES(mu_);
  // Runs inside compressor_.moveBackups(), under the backups lock; returns
  // whether a plain backup above number 1 is left for the compressor.
  bool shiftBackups() TW_REQUIRES(mu_);
  bool firstNumberTaken() const;
  bool compressing() const;

  const LoggingConfig config_;
  const std::int64_t limitBytes_;

  Mutex mu_;
  int fd_ TW_GUARDED_BY(mu_) = -1;  // the live file; -1 once closed
  Stage stage_ TW_GUARDED_BY(mu_) = Stage::kIdle;
  // Cleared by a failed rotation or reopen, set again by onTick().
  bool retryDue_ TW_GUARDED_BY(mu_) = true;
  // A line was cut short and the fragment could not be cut off again: the
  // next line starts with a line feed of its own.
  bool torn_ TW_GUARDED_BY(mu_) = false;

  // Rotation (holding mu_ first) and the compressor rename and remove
  // backups only under its lock; its thread runs only with compression on.
  BackupCompressor compressor_;
};

}  // namespace tw
