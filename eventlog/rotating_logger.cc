#include "eventlog/rotating_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "common/syserror.h"
#include "eventlog/backup_name.h"
#include "eventlog/gzip_file.h"
#include "eventlog/write_all.h"

namespace tw {

namespace {

// What a line's size check reads of the open file.
struct FileSize {
  std::int64_t size = 0;
  std::uint64_t links = 0;
};

// The size and link count only: a check that also asked for the file's
// times would make the kernel (with fine-grained timestamps, Linux 6.13 on)
// give every following write a fine-grained time, and so a journalled
// inode update per line; without asking, a write updates the inode once per
// clock tick. Half the cost of a line on such a kernel.
//
// The path is left out where the kernel allows (Linux 6.11 on): it then
// copies no empty name in from user memory for each line. An older kernel
// answers EFAULT once, and the empty name is used from then on.
std::atomic<bool> nullPathTaken{true};

bool sizeOf(int fd, FileSize& out) {
  struct statx sx;
  int rc = -1;
  if (nullPathTaken.load(std::memory_order_relaxed)) {
    // The C library's declaration wants a name, so the call goes direct.
    rc = static_cast<int>(::syscall(SYS_statx, fd, nullptr, AT_EMPTY_PATH, STATX_SIZE | STATX_NLINK, &sx));
    if (rc != 0 && errno == EFAULT) nullPathTaken.store(false, std::memory_order_relaxed);
  }
  if (rc != 0) rc = ::statx(fd, "", AT_EMPTY_PATH, STATX_SIZE | STATX_NLINK, &sx);
  if (rc == 0 && (sx.stx_mask & (STATX_SIZE | STATX_NLINK)) == (STATX_SIZE | STATX_NLINK)) {
    out.size = static_cast<std::int64_t>(sx.stx_size);
    out.links = sx.stx_nlink;
    return true;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  out.size = static_cast<std::int64_t>(st.st_size);
  out.links = st.st_nlink;
  return true;
}

constexpr std::int64_t kBytesPerMB = 1048576;
// Directory and file modes before the process's umask.
constexpr mode_t kLogDirMode = 0755;
constexpr mode_t kLogFileMode = 0640;

bool statusKnown(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The directory holding `path`: "." for a bare name, "/" for a top-level one.
std::string parentDir(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  std::string dir = path.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "/" : dir;
}

// Creates `dir` and its missing parents. An existing directory is fine; an
// existing non-directory is ENOTDIR.
Status makeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return pathError("mkdir", dir, ENOTDIR);
  }
  std::string parent = parentDir(dir);
  if (parent != dir && parent != ".") {
    if (Status s = makeDirs(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), kLogDirMode) != 0) {
    int err = errno;
    // Someone else may have created it meanwhile.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
    return pathError("mkdir", dir, err);
  }
  return ok();
}

// maxSizeMB in bytes, saturated instead of overflowing for absurd settings.
std::int64_t sizeLimitBytes(std::int64_t maxSizeMB) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (maxSizeMB > kMax / kBytesPerMB) return kMax;
  if (maxSizeMB < kMin / kBytesPerMB) return kMin;
  return maxSizeMB * kBytesPerMB;
}

}  // namespace

Result<std::unique_ptr<RotatingLogger>> RotatingLogger::NewRotatingLogger(
    const LoggingConfig& config) {
  std::unique_ptr<RotatingLogger> logger(new RotatingLogger(config));
  Result<UniqueFd> file = logger->openFile();
  if (!file) return file.error();
  {
    MutexLock lock(logger->mu_);
    (void)logger->install(std::move(*file));
  }
  if (logger->compressing()) {
    if (Status s = logger->compressor_.start(); !s) return s.error();
  }
  return logger;
}

RotatingLogger::RotatingLogger(const LoggingConfig& config)
    : config_(config),
      limitBytes_(sizeLimitBytes(config.MaxSizeMB)),
      compressor_(config.FilePath, config.Backups) {}

RotatingLogger::~RotatingLogger() {
  compressor_.stop();
  MutexLock lock(mu_);
  if (fd_ >= 0) ::close(fd_);
}

bool RotatingLogger::compressing() const { return config_.CompressBackups && config_.Backups >= 2; }

Result<UniqueFd> RotatingLogger::openFile() const {
  const std::string& path = config_.FilePath;
  if (Status s = makeDirs(parentDir(path)); !s) {
    return s.error().wrap("failed to create log directory");
  }
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode));
  if (!fd.valid()) return pathError("open", path, errno).wrap("failed to open log file");
  return fd;
}

// Makes `fresh` the live file. The old one was complete: every line went to
// it in a write of its own, each reported on its own.
Status RotatingLogger::install(UniqueFd fresh) {
  const int old = fd_;
  fd_ = fresh.release();
  torn_ = false;  // a fragment, if any, stays behind in the old file
  if (old >= 0 && ::close(old) != 0) return pathError("close", config_.FilePath, errno);
  return ok();
}

Result<std::size_t> RotatingLogger::Write(std::string_view line) {
  MutexLock lock(mu_);
  const std::string& path = config_.FilePath;
  if (fd_ < 0) return pathError("write", path, EBADF);
  FileSize st;
  bool sized = sizeOf(fd_, st);
  // The path no longer leads to the open file: it was removed. Reopen the
  // path, so the line is not written into a file nobody can reach. A file
  // that was only renamed keeps its lines.
  if (sized && st.links == 0 && retryDue_) {
    if (Status s = reopenLocked(); !s) retryDue_ = false;
    sized = sizeOf(fd_, st);
  }
  if (sized && st.size >= limitBytes_ && retryDue_) {
    if (Status s = rotateLocked(); !s) retryDue_ = false;
    sized = sizeOf(fd_, st);
  }
  off_t lineStart = sized ? static_cast<off_t>(st.size) : -1;
  if (torn_) {
    if (Status s = writeAll(fd_, "\n", 1, path); !s) return s.error();
    torn_ = false;
    if (lineStart >= 0) ++lineStart;
  }
  std::size_t sent = 0;
  if (Status s = writeAll(fd_, line.data(), line.size(), path, &sent); !s) {
    // Part of the line reached the file (a full disk). This process is the
    // file's only writer, so cut the fragment off again; if that fails,
    // the next line starts on a fresh line rather than glued to it.
    if (sent > 0 && (lineStart < 0 || ::ftruncate(fd_, lineStart) != 0)) torn_ = true;
    return s.error();
  }
  return line.size();
}

Status RotatingLogger::Close() {
  Status result = ok();
  {
    MutexLock lock(mu_);
    if (fd_ < 0) {
      result = pathError("close", config_.FilePath, EBADF);
    } else {
      const int fd = std::exchange(fd_, -1);
      if (::close(fd) != 0) result = pathError("close", config_.FilePath, errno);
    }
  }
  compressor_.stop();
  return result;
}

void RotatingLogger::onTick() {
  {
    MutexLock lock(mu_);
    retryDue_ = true;
  }
  compressor_.retryFailed();
}

Result<bool> RotatingLogger::needsRotation() {
  MutexLock lock(mu_);
  struct stat st;
  if (::fstat(fd_, &st) != 0) return pathError("stat", config_.FilePath, errno);
  return static_cast<std::int64_t>(st.st_size) >= limitBytes_;
}

bool RotatingLogger::firstNumberTaken() const {
  const std::string first = getBackupName(config_.FilePath, 0);
  return statusKnown(first) || statusKnown(first + kGzipSuffix);
}

Status RotatingLogger::rotate() {
  MutexLock lock(mu_);
  return rotateLocked();
}

// Rotation. The live file stays open until a fresh one is, so a rotation
// that fails at any step leaves a file to write to (the line that triggered
// it is written there, past the limit), and its retry carries on from the
// step that failed: backups that were already moved up are not moved again,
// which would drop the oldest once more on every try.
Status RotatingLogger::rotateLocked() {
  const std::string& path = config_.FilePath;
  if (fd_ < 0) return pathError("close", path, EBADF);
  if (stage_ == Stage::kIdle || (stage_ == Stage::kShifted && firstNumberTaken())) {
    // The analysis cannot see that the callback runs inside this call.
    compressor_.moveBackups([this]() TW_NO_THREAD_SAFETY_ANALYSIS { return shiftBackups(); });
    stage_ = Stage::kShifted;
  }
  if (stage_ == Stage::kShifted) {
    const std::string first = getBackupName(path, 0);
    // A live file that is no longer at P was moved away by the operator;
    // there is nothing left to rename.
    if (::rename(path.c_str(), first.c_str()) != 0 && errno != ENOENT) {
      return pathError("rename", path + " " + first, errno);
    }
    stage_ = Stage::kRenamed;
  }
  return reopenLocked();
}

Status RotatingLogger::reopenLocked() {
  Result<UniqueFd> fresh = openFile();
  if (!fresh) return fresh.error();
  if (stage_ == Stage::kRenamed) stage_ = Stage::kIdle;
  return install(std::move(*fresh));
}

// Backup numbers. With P the live file and N the backup count, backup number
// k (1 <= k <= N) is either P.k or, compressed, P.k.gz. The rules:
//   - P.1 is always plain. A rotation only renames: every backup moves up
//     one number under the name it has. With compression on, the compressor
//     then turns each plain backup from number 2 up into its .gz, writing
//     P.k.gz.tmp and renaming it, so a .gz is always complete. A .gz backup
//     is never compressed again and never decompressed, so switching the
//     setting between runs mixes the two forms safely.
//   - The walk goes from N down to 1 and looks for both names of each k.
//     At N both are removed. Below N, if both exist, the .gz is the leftover
//     of an interrupted compression and is removed; the plain file is the
//     backup.
//   - Placing a backup at number j first removes the other form of j, so a
//     number never holds two files even when an earlier move failed.
// Together each number from 1 to N holds at most one backup after a
// rotation, so no more than N backups exist whatever was on disk. Numbers
// above N (left by a run with a larger count) are not ours and are left
// alone. Failures to rename or remove a backup are ignored.
bool RotatingLogger::shiftBackups() {
  const std::string& path = config_.FilePath;
  const std::int64_t n = config_.Backups;
  bool plainAboveFirst = false;
  for (std::int64_t k = n; k >= 1; --k) {
    const std::string plain = getBackupName(path, k - 1);
    const std::string packed = plain + kGzipSuffix;
    const bool hasPlain = statusKnown(plain);
    bool hasPacked = statusKnown(packed);
    if (!hasPlain && !hasPacked) continue;
    if (k == n) {
      if (hasPlain) ::unlink(plain.c_str());
      if (hasPacked) ::unlink(packed.c_str());
      continue;
    }
    if (hasPlain && hasPacked) {
      ::unlink(packed.c_str());
      hasPacked = false;
    }
    const std::string up = getBackupName(path, k);
    const std::string upPacked = up + kGzipSuffix;
    if (hasPacked) {
      ::unlink(up.c_str());
      ::rename(packed.c_str(), upPacked.c_str());
    } else {
      ::unlink(upPacked.c_str());
      ::rename(plain.c_str(), up.c_str());
      plainAboveFirst = true;
    }
  }
  if (n >= 1) ::unlink((getBackupName(path, 0) + kGzipSuffix).c_str());
  return plainAboveFirst && compressing();
}

}  // namespace tw
