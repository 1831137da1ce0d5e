#include "eventlog/rotating_logger.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include "common/syserror.h"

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
bool sizeOf(int fd, FileSize& out) {
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_SIZE | STATX_NLINK, &sx) == 0 &&
      (sx.stx_mask & (STATX_SIZE | STATX_NLINK)) == (STATX_SIZE | STATX_NLINK)) {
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
constexpr mode_t kCompressedMode = 0666;
// Compression streams through two buffers of this size; a 10 MiB backup is
// never held in memory as a whole, and an abandoned compression stops
// within one chunk.
constexpr std::size_t kCompressChunkBytes = 64 * 1024;
// gzip header: operating system "unknown", so the file does not depend on
// the machine that wrote it.
constexpr int kGzipOsUnknown = 255;
constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper
constexpr int kDeflateMemLevel = 8;       // zlib's default
// A backup being compressed is written under this suffix and renamed to
// ".gz" only when complete, so a cut-off gzip never carries a backup's name.
constexpr const char* kTempSuffix = ".gz.tmp";

class DeflateStream {
 public:
  DeflateStream() { std::memset(&z_, 0, sizeof z_); }
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;
  ~DeflateStream() {
    if (started_) deflateEnd(&z_);
  }
  int init() {
    int rc = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits,
                          kDeflateMemLevel, Z_DEFAULT_STRATEGY);
    started_ = rc == Z_OK;
    return rc;
  }
  z_stream* get() { return &z_; }

 private:
  z_stream z_;
  bool started_ = false;
};

// Passes all n bytes on, however the kernel splits them; `sent` counts what
// reached the file, also when a later part fails.
Status writeAll(int fd, const char* data, std::size_t n, const std::string& path,
                std::size_t* sent = nullptr) {
  std::size_t done = 0;
  Status result = ok();
  while (done < n) {
    ssize_t w = ::write(fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      result = pathError("write", path, errno);
      break;
    }
    if (w == 0) {
      result = Error("write " + path + ": short write");
      break;
    }
    done += static_cast<std::size_t>(w);
  }
  if (sent != nullptr) *sent = done;
  return result;
}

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

Error zlibError(const std::string& src, int rc, const z_stream* z) {
  std::string m = "compress " + src + ": ";
  m += (z != nullptr && z->msg != nullptr) ? z->msg : zError(rc);
  return Error(std::move(m));
}

Status deflateAll(int in, const std::string& src, int out, const std::string& dst,
                  const std::atomic<bool>* abandon) {
  DeflateStream stream;
  z_stream* z = stream.get();
  if (int rc = stream.init(); rc != Z_OK) return zlibError(src, rc, nullptr);
  gz_header header;
  std::memset(&header, 0, sizeof header);  // no name, comment, extra or header crc
  header.time = 0;
  header.xflags = 0;
  header.os = kGzipOsUnknown;
  if (int rc = deflateSetHeader(z, &header); rc != Z_OK) return zlibError(src, rc, z);

  auto buffers = std::make_unique<unsigned char[]>(2 * kCompressChunkBytes);
  unsigned char* inBuf = buffers.get();
  unsigned char* outBuf = buffers.get() + kCompressChunkBytes;
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    if (abandon != nullptr && abandon->load(std::memory_order_relaxed)) {
      return Error("compress " + src + ": abandoned");
    }
    ssize_t n = ::read(in, inBuf, kCompressChunkBytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("read", src, errno);
    }
    flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    z->next_in = inBuf;
    z->avail_in = static_cast<uInt>(n);
    do {
      z->next_out = outBuf;
      z->avail_out = static_cast<uInt>(kCompressChunkBytes);
      int rc = deflate(z, flush);
      if (rc == Z_STREAM_ERROR) return zlibError(src, rc, z);
      std::size_t have = kCompressChunkBytes - z->avail_out;
      if (Status s = writeAll(out, reinterpret_cast<const char*>(outBuf), have, dst); !s) return s;
    } while (z->avail_out == 0);
  }
  return ok();
}

// gzips everything readable from `in` (the file `src`) into a new file
// `dst`. On failure `dst` is removed again, so no cut-off gzip stays behind.
Status gzipInto(int in, const std::string& src, const std::string& dst,
                const std::atomic<bool>* abandon) {
  UniqueFd out(::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kCompressedMode));
  if (!out.valid()) return pathError("open", dst, errno);
  Status result = deflateAll(in, src, out.get(), dst, abandon);
  if (result && ::close(out.release()) != 0) result = pathError("close", dst, errno);
  if (!result) {
    out.reset();
    ::unlink(dst.c_str());
  }
  return result;
}

}  // namespace

Status compressFile(const std::string& src) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return pathError("open", src, errno);
  if (Status s = gzipInto(in.get(), src, src + ".gz", nullptr); !s) return s;
  in.reset();
  if (::unlink(src.c_str()) != 0) return pathError("remove", src, errno);
  return ok();
}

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
    if (Status s = logger->startCompressor(); !s) return s.error();
  }
  return logger;
}

RotatingLogger::RotatingLogger(const LoggingConfig& config)
    : config_(config), limitBytes_(sizeLimitBytes(config.MaxSizeMB)) {}

RotatingLogger::~RotatingLogger() {
  stopCompressor();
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
  stopCompressor();
  return result;
}

void RotatingLogger::onTick() {
  {
    MutexLock lock(mu_);
    retryDue_ = true;
  }
  MutexLock lock(dirMu_);
  if (sweepFailed_ && compressing()) {
    sweepDue_ = true;
    dirChanged_.notify_all();
  }
}

Result<bool> RotatingLogger::needsRotation() {
  MutexLock lock(mu_);
  struct stat st;
  if (::fstat(fd_, &st) != 0) return pathError("stat", config_.FilePath, errno);
  return static_cast<std::int64_t>(st.st_size) >= limitBytes_;
}

std::string RotatingLogger::getBackupName(int index) const {
  return backupName(static_cast<std::int64_t>(index) + 1);
}

std::string RotatingLogger::backupName(std::int64_t number) const {
  return config_.FilePath + "." + std::to_string(number);
}

bool RotatingLogger::firstNumberTaken() const {
  const std::string first = backupName(1);
  return statusKnown(first) || statusKnown(first + ".gz");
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
    MutexLock dir(dirMu_);
    shiftBackups();
    stage_ = Stage::kShifted;
  }
  if (stage_ == Stage::kShifted) {
    const std::string first = backupName(1);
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
void RotatingLogger::shiftBackups() {
  const std::int64_t n = config_.Backups;
  bool plainAboveFirst = false;
  for (std::int64_t k = n; k >= 1; --k) {
    const std::string plain = backupName(k);
    const std::string packed = plain + ".gz";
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
    const std::string up = backupName(k + 1);
    const std::string upPacked = up + ".gz";
    if (hasPacked) {
      ::unlink(up.c_str());
      ::rename(packed.c_str(), upPacked.c_str());
    } else {
      ::unlink(upPacked.c_str());
      ::rename(plain.c_str(), up.c_str());
      plainAboveFirst = true;
    }
  }
  if (n >= 1) ::unlink((backupName(1) + ".gz").c_str());
  if (plainAboveFirst && compressing()) {
    sweepDue_ = true;
    dirChanged_.notify_all();
  }
}

// ---------------------------------------------------------------------------
// The compressor thread.

Status RotatingLogger::startCompressor() {
  // The thread has no business with signals: it must never be the one the
  // process's SIGINT is delivered to, whatever the creator's mask.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  Status result = ok();
  try {
    compressor_ = std::thread([this] { compressorLoop(); });
  } catch (const std::system_error& e) {
    result = Error("failed to start backup compressor: " + sysErrorText(e.code().value()));
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

void RotatingLogger::stopCompressor() {
  if (!compressor_.joinable()) return;
  abandon_.store(true, std::memory_order_relaxed);
  {
    MutexLock lock(dirMu_);
    stopping_ = true;
    dirChanged_.notify_all();
  }
  compressor_.join();
}

void RotatingLogger::drainCompression() {
  MutexLock lock(dirMu_);
  while ((sweepDue_ || sweeping_) && !stopping_) dirChanged_.wait(dirMu_);
}

void RotatingLogger::compressorLoop() {
  for (;;) {
    {
      MutexLock lock(dirMu_);
      while (!sweepDue_ && !stopping_) dirChanged_.wait(dirMu_);
      if (stopping_) return;
      sweepDue_ = false;
      sweeping_ = true;
    }
    const bool done = compressPlainBackups();
    MutexLock lock(dirMu_);
    sweeping_ = false;
    sweepFailed_ = !done;
    dirChanged_.notify_all();
  }
}

// One pass over numbers 2..N. Stops at the first failure (a full disk, say),
// which leaves that backup plain, exactly as it was, for the next try.
bool RotatingLogger::compressPlainBackups() {
  const std::int64_t n = config_.Backups;
  {
    // Left by a process that ended while compressing.
    MutexLock lock(dirMu_);
    for (std::int64_t k = 2; k <= n; ++k) ::unlink((backupName(k) + kTempSuffix).c_str());
  }
  for (std::int64_t k = 2; k <= n; ++k) {
    Source source;
    {
      MutexLock lock(dirMu_);
      if (stopping_) return false;
      source = openPlainBackup(k);
    }
    if (!source.fd.valid()) continue;
    const std::string plain = backupName(k);
    const std::string temp = plain + kTempSuffix;
    if (Status s = gzipInto(source.fd.get(), plain, temp, &abandon_); !s) return false;
    MutexLock lock(dirMu_);
    if (!placeCompressed(source, temp)) return false;
  }
  return true;
}

RotatingLogger::Source RotatingLogger::openPlainBackup(std::int64_t number) {
  Source source;
  const std::string plain = backupName(number);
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
bool RotatingLogger::placeCompressed(const Source& source, const std::string& temp) {
  for (std::int64_t j = source.number; j <= config_.Backups; ++j) {
    const std::string plain = backupName(j);
    struct stat st;
    if (::stat(plain.c_str(), &st) != 0 || st.st_dev != source.dev || st.st_ino != source.ino) {
      continue;
    }
    if (::rename(temp.c_str(), (plain + ".gz").c_str()) != 0) {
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
