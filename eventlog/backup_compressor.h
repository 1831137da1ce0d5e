// BackupCompressor: the thread that gzips the log's plain backups from
// number 2 up, and the lock under which backups are renamed or removed.
// The owner's thread (construction, stop, destruction) starts and joins
// the thread; the rotation, on whichever thread writes a line, moves
// backups only through moveBackups(), which holds that lock. The compressor
// never holds it while it compresses, so no logging call waits for gzip.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <string>
#include <thread>

#include "common/result.h"
#include "common/thread_annotations.h"
#include "common/unique_fd.h"

namespace tw {

class BackupCompressor {
 public:
  // `path` is the live file's, `backups` the number of backups kept.
  BackupCompressor(std::string path, std::int64_t backups);
  ~BackupCompressor();  // stop()
  BackupCompressor(const BackupCompressor&) = delete;
  BackupCompressor& operator=(const BackupCompressor&) = delete;

  // Starts the thread with all signals blocked but the privilege drop's.
  Status start();
  // Stops the thread; a compression in progress is abandoned and its
  // backup stays plain. Idempotent; a compressor never started is stopped.
  void stop() TW_EXCLUDES(mu_);

  // Runs `move` holding the backups lock, so that no compression places a
  // file meanwhile. `move` returns whether it left a plain backup above
  // number 1 for a started compressor, which makes a compression pass due.
  template <typename Move>
  void moveBackups(Move&& move) TW_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (move()) requestPass();
  }
  // A pass that failed (a full disk, say) is made due again; called from
  // the owner's tick.
  void retryFailed() TW_EXCLUDES(mu_);

 private:
  // Tests and benchmarks wait for the compressor through the logger's peer
  // (tests/eventlog/rotating_logger_peer.h).
  friend class RotatingLoggerTestPeer;

  // Waits until the compressor has nothing left to do.
  void drain() TW_EXCLUDES(mu_);
  // A plain backup being compressed, known by its inode so that a rotation
  // may move it meanwhile.
  struct Source {
    UniqueFd fd;
    std::int64_t number = 0;
    dev_t dev = 0;
    ino_t ino = 0;
  };

  void requestPass() TW_REQUIRES(mu_);
  void loop() TW_EXCLUDES(mu_);
  bool compressPlainBackups() TW_EXCLUDES(mu_);
  Source openPlainBackup(std::int64_t number) TW_REQUIRES(mu_);
  bool placeCompressed(const Source& source, const std::string& temp) TW_REQUIRES(mu_);

  const std::string path_;
  const std::int64_t backups_;

  Mutex mu_;
  std::condition_variable_any changed_;
  bool passDue_ TW_GUARDED_BY(mu_) = false;   // a rotation left a plain backup above 1
  bool passing_ TW_GUARDED_BY(mu_) = false;
  bool passFailed_ TW_GUARDED_BY(mu_) = false;  // made due again by retryFailed()
  bool stopping_ TW_GUARDED_BY(mu_) = false;
  // Read between two chunks of a compression, so stopping does not wait for it.
  std::atomic<bool> abandon_{false};
  // Started and joined only by the owner's thread.
  std::thread thread_;
};

}  // namespace tw
