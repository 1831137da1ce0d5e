// RotatingLogger: owns the live log file and its numbered backups. Every line
// reaches the system in one write of its own (no buffering) and is whole in
// the file or absent. Before each write the file is rotated once it reached
// its size limit; a rotation only renames, and with compression on a thread
// of this object gzips backups from number 2 up, so no logging call waits
// for gzip. Thread-safe: every call on the live file takes `mu_`; the
// compressor thread touches only backups, under `dirMu_`.
//
// When a rotation, or the reopen of a deleted live file, fails, lines keep
// going to the file that is still open (the limit is exceeded rather than an
// event lost) and the repair is tried again after the next onTick().
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/result.h"
#include "common/settings.h"
#include "common/thread_annotations.h"
#include "common/unique_fd.h"
#include "eventlog/event_logger.h"

namespace tw {

class RotatingLogger final : public LineWriter {
 public:
  // Creates the directory (0755) and opens the file for appending (0640);
  // with compression on, starts the compressor thread (all signals blocked).
  static Result<std::unique_ptr<RotatingLogger>> NewRotatingLogger(const LoggingConfig& config);

  // Stops the compressor; a compression in progress is abandoned and its
  // backup stays uncompressed.
  ~RotatingLogger() override;
  Result<std::size_t> Write(std::string_view line) override TW_EXCLUDES(mu_, dirMu_);
  // Closes the live file and stops the compressor as the destructor does.
  Status Close() TW_EXCLUDES(mu_, dirMu_);
  // Called on every tick of the main loop: a rotation, reopen or compression
  // that failed is tried again, at most once per tick.
  void onTick() TW_EXCLUDES(mu_, dirMu_);

 private:
  // Tests and benchmarks drive the rotation steps one at a time through
  // this peer (tests/eventlog/rotating_logger_peer.h); Write takes them on
  // its own.
  friend class RotatingLoggerTestPeer;

  // Whether the live file has reached its limit; the size is asked of the
  // open file, and a failure to ask is returned.
  Result<bool> needsRotation() TW_EXCLUDES(mu_);
  // One rotation, holding mu_ throughout.
  Status rotate() TW_EXCLUDES(mu_, dirMu_);
  std::string getBackupName(int index) const;  // zero-based: 0 -> "<path>.1"
  // Waits until the compressor has nothing left to do.
  void drainCompression() TW_EXCLUDES(dirMu_);

  // How far a rotation that could not complete got, so that its retry
  // neither shifts the backups a second time (costing the oldest) nor
  // renames the old file again.
  enum class Stage {
    kIdle,     // no rotation under way
    kShifted,  // backups moved up one number; the live file is still P
    kRenamed,  // the live file became P.1; no fresh P is open yet
  };
  // A plain backup the compressor is working on, known by its inode so that
  // a rotation may move it meanwhile.
  struct Source {
    UniqueFd fd;
    std::int64_t number = 0;
    dev_t dev = 0;
    ino_t ino = 0;
  };

  explicit RotatingLogger(const LoggingConfig& config);
  Result<UniqueFd> openFile() const;  // directory and file; touches no state
  Status install(UniqueFd fresh) TW_REQUIRES(mu_);
  Status rotateLocked() TW_REQUIRES(mu_) TW_EXCLUDES(dirMu_);
  Status reopenLocked() TW_REQUIRES(mu_);
  void shiftBackups() TW_REQUIRES(mu_, dirMu_);
  bool firstNumberTaken() const;
  std::string backupName(std::int64_t number) const;
  bool compressing() const;

  Status startCompressor();
  void stopCompressor() TW_EXCLUDES(dirMu_);
  void compressorLoop() TW_EXCLUDES(dirMu_);
  bool compressPlainBackups() TW_EXCLUDES(dirMu_);
  Source openPlainBackup(std::int64_t number) TW_REQUIRES(dirMu_);
  bool placeCompressed(const Source& source, const std::string& temp) TW_REQUIRES(dirMu_);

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

  // The backup names. Rotation (holding mu_ first) and the compressor rename
  // and remove backups only under dirMu_; the compressor never holds it
  // while it compresses.
  Mutex dirMu_;
  std::condition_variable_any dirChanged_;
  bool sweepDue_ TW_GUARDED_BY(dirMu_) = false;     // a rotation left a plain backup above 1
  bool sweeping_ TW_GUARDED_BY(dirMu_) = false;
  bool sweepFailed_ TW_GUARDED_BY(dirMu_) = false;  // retried on the next tick
  bool stopping_ TW_GUARDED_BY(dirMu_) = false;
  // Read between two chunks of a compression, so stopping does not wait for it.
  std::atomic<bool> abandon_{false};
  // Started and joined only by the owner's thread (construction, Close, destructor).
  std::thread compressor_;
};

// Turns `src` into `src + ".gz"` (one gzip member, default level, mtime 0,
// OS byte 255) and removes `src`. On failure `src` stays in place and no
// partial `src + ".gz"` is left.
Status compressFile(const std::string& src);

}  // namespace tw
