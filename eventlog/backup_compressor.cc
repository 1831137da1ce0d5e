#include "eventlog/backup_compressor.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "common/privilege_signal.h"
#include "common/syserror.h"
#include "eventlog/backup_name.h"
#include "eventlog/gzip_file.h"

namespace tw {

namespace {

// A backup being compressed is written under this suffix and renamed to
// ".gz" only when complete, so a cut-off gzip never carries a backup's name.
constexpr const char* kTempSuffix = ".gz.tmp";

}  // namespace

BackupCompressor::BackupCompressor(std::string path, std::int64_t backups)
    : path_(std::move(path)), backups_(backups) {}

BackupCompressor::~BackupCompressor() { stop(); }

Status BackupCompressor::start() {
  // The thread has no business with signals: it must never be the one the
  // process's SIGINT is delivered to, whatever the creator's mask. The one
  // exception is the daemon's privilege drop, which reaches every thread.
  sigset_t all, previous;
  sigfillset(&all);
  sigdelset(&all, privilegeDropSignal());
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  Status result = ok();
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error& e) {
    result = Error("failed to start backup compressor: " + sysErrorText(e.code().value()));
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

void BackupCompressor::stop() {
  if (!thread_.joinable()) return;
  abandon_.store(true, std::memory_order_relaxed);
  {
    MutexLock lock(mu_);
    stopping_ = true;
    changed_.notify_all();
  }
  thread_.join();
}

void BackupCompressor::requestPass() {
  passDue_ = true;
  changed_.notify_all();
}

void BackupCompressor::retryFailed() {
  MutexLock lock(mu_);
  if (passFailed_) requestPass();
}

void BackupCompressor::drain() {
  MutexLock lock(mu_);
  while ((passDue_ || passing_) && !stopping_) changed_.wait(mu_);
}

void BackupCompressor::loop() {
  for (;;) {
    {
      MutexLock lock(mu_);
      while (!passDue_ && !stopping_) changed_.wait(mu_);
      if (stopping_) return;
      passDue_ = false;
      passing_ = true;
    }
    const bool done = compressPlainBackups();
    MutexLock lock(mu_);
    passing_ = false;
    passFailed_ = !done;
    changed_.notify_all();
  }
}

// One pass over numbers 2..N. Stops at the first failure (a full disk, say),
// which leaves that backup plain, exactly as it was, for the next try.
bool BackupCompressor::compressPlainBackups() {
  {
    // Left by a process that ended while compressing.
    MutexLock lock(mu_);
    for (std::int64_t k = 2; k <= backups_; ++k) {
      ::unlink((getBackupName(path_, k - 1) + kTempSuffix).c_str());
    }
  }
  for (std::int64_t k = 2; k <= backups_; ++k) {
    Source source;
    {
      MutexLock lock(mu_);
      if (stopping_) return false;
      source = openPlainBackup(k);
    }
    if (!source.fd.valid()) continue;
    const std::string plain = getBackupName(path_, k - 1);
    const std::string temp = plain + kTempSuffix;
    if (Status s = gzipInto(source.fd.get(), plain, temp, &abandon_); !s) return false;
    MutexLock lock(mu_);
    if (!placeCompressed(source, temp)) return false;
  }
  return true;
}

BackupCompressor::Source BackupCompressor::openPlainBackup(std::int64_t number) {
  Source source;
  const std::string plain = getBackupName(path_, number - 1);
  // Non-blocking and regular files only: a FIFO or device in a backup's
  // place must not hang or feed the compressor.
  UniqueFd fd(::open(plain.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return source;
  source.fd = std::move(fd);
  source.number = number;
  source.dev = st.st_dev;
  source.ino = st.st_ino;
  return source;
}

// The backup may have moved up while it was compressed, or been dropped as
// the oldest; it is found again by its inode.
bool BackupCompressor::placeCompressed(const Source& source, const std::string& temp) {
  for (std::int64_t j = source.number; j <= backups_; ++j) {
    const std::string plain = getBackupName(path_, j - 1);
    struct stat st;
    if (::stat(plain.c_str(), &st) != 0 || st.st_dev != source.dev || st.st_ino != source.ino) {
      continue;
    }
    if (::rename(temp.c_str(), (plain + kGzipSuffix).c_str()) != 0) {
      ::unlink(temp.c_str());
      return false;
    }
    // Should this fail, both forms exist and the next rotation keeps the
    // plain one: nothing is lost.
    ::unlink(plain.c_str());
    return true;
  }
  ::unlink(temp.c_str());
  return true;
}

}  // namespace tw
