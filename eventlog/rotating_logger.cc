#include "eventlog/rotating_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "common/syserror.h"
#include "common/unique_fd.h"

namespace tw {

namespace {

constexpr std::int64_t kBytesPerMB = 1048576;
// Directory and file modes before the process's umask.
constexpr mode_t kLogDirMode = 0755;
constexpr mode_t kLogFileMode = 0640;
constexpr mode_t kCompressedMode = 0666;
// Compression streams through two buffers of this size; a 10 MiB backup is
// never held in memory as a whole.
constexpr std::size_t kCompressChunkBytes = 64 * 1024;
// gzip header: operating system "unknown", so the file does not depend on
// the machine that wrote it.
constexpr int kGzipOsUnknown = 255;
constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper
constexpr int kDeflateMemLevel = 8;       // zlib's default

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

// Passes all n bytes on, however the kernel splits them.
Status writeAll(int fd, const char* data, std::size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return pathError("write", path, errno);
    }
    if (w == 0) return Error("write " + path + ": short write");
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return ok();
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

Status deflateAll(int in, const std::string& src, int out, const std::string& dst) {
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

}  // namespace

Status compressFile(const std::string& src) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return pathError("open", src, errno);
  const std::string dst = src + ".gz";
  UniqueFd out(::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kCompressedMode));
  if (!out.valid()) return pathError("open", dst, errno);

  Status result = deflateAll(in.get(), src, out.get(), dst);
  if (result && ::close(out.release()) != 0) result = pathError("close", dst, errno);
  if (!result) {
    // A cut-off .gz would later pass for a backup; src still holds the bytes.
    out.reset();
    ::unlink(dst.c_str());
    return result;
  }
  in.reset();
  if (::unlink(src.c_str()) != 0) return pathError("remove", src, errno);
  return ok();
}

Result<std::unique_ptr<RotatingLogger>> RotatingLogger::NewRotatingLogger(
    const LoggingConfig& config) {
  std::unique_ptr<RotatingLogger> logger(new RotatingLogger(config));
  if (Status s = logger->openFile(); !s) return s.error();
  return logger;
}

RotatingLogger::RotatingLogger(const LoggingConfig& config) : config_(config) {}

RotatingLogger::~RotatingLogger() {
  int fd = currentFile_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

Status RotatingLogger::openFile() {
  const std::string& path = config_.FilePath;
  if (Status s = makeDirs(parentDir(path)); !s) {
    return s.error().wrap("failed to create log directory");
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
  if (fd < 0) return pathError("open", path, errno).wrap("failed to open log file");
  currentFile_.store(fd);
  hasFile_ = true;
  reopenPending_.store(false);
  return ok();
}

Result<std::size_t> RotatingLogger::Write(std::string_view line) {
  if (reopenPending_.load()) {
    std::lock_guard lock(mu_);
    if (reopenPending_.load() && currentFile_.load() < 0) {
      if (Status s = openFile(); !s) return s.error();
    }
  }
  // Checked without mu_: writers are serialised by the event logger, and
  // rotate() takes mu_ itself.
  Result<bool> full = needsRotation();
  if (full.has_value() && *full) {
    if (Status s = rotate(); !s) return s.error();
  }
  std::lock_guard lock(mu_);
  if (Status s = writeAll(currentFile_.load(), line.data(), line.size(), config_.FilePath); !s) {
    return s.error();
  }
  return line.size();
}

Status RotatingLogger::Close() {
  std::lock_guard lock(mu_);
  reopenPending_.store(false);  // closed for good: no later write revives the file
  if (!hasFile_) return Error(sysErrorText(EINVAL));
  int fd = currentFile_.exchange(-1);
  if (fd < 0) return pathError("close", config_.FilePath, EBADF);
  if (::close(fd) != 0) return pathError("close", config_.FilePath, errno);
  return ok();
}

Result<bool> RotatingLogger::needsRotation() {
  struct stat st;
  if (::fstat(currentFile_.load(), &st) != 0) return pathError("stat", config_.FilePath, errno);
  return static_cast<std::int64_t>(st.st_size) >= sizeLimitBytes(config_.MaxSizeMB);
}

std::string RotatingLogger::getBackupName(int index) const {
  return backupName(static_cast<std::int64_t>(index) + 1);
}

std::string RotatingLogger::backupName(std::int64_t number) const {
  return config_.FilePath + "." + std::to_string(number);
}

// Rotation. With P the live file and N the backup count, backup number k
// (1 <= k <= N) is either P.k or, compressed, P.k.gz. The rules:
//   - P.1 is always plain; a plain backup is compressed when it moves from k
//     to k + 1 with compression on, and stays plain with it off. A .gz
//     backup is never compressed again and never decompressed: it moves up
//     under its .gz name whether compression is on or off, so switching the
//     setting between runs mixes the two forms safely.
//   - The walk goes from N down to 1 and looks for both names of each k.
//     At N both are removed. Below N, if both exist, the .gz is the leftover
//     of an interrupted compression (cut off, or a copy of the plain file)
//     and is removed; the plain file is the backup.
//   - Placing a backup at number j first removes the other form of j, so a
//     number never holds two files even when an earlier move failed.
// Together each number from 1 to N holds at most one file after a rotation,
// so no more than N backups exist whatever was on disk. Numbers above N
// (left by a run with a larger count) are not ours and are left alone.
//
// A rotation that fails after it closed the live file reopens P for
// appending (still the old file unless it already became P.1, else a fresh
// one): the line that triggered it is lost, later lines are written, and the
// next size check tries the rotation again. If even the reopen fails, the
// next Write tries the reopen first.
Status RotatingLogger::rotate() {
  std::lock_guard lock(mu_);
  const std::string& path = config_.FilePath;
  int fd = currentFile_.load();
  if (fd < 0) return hasFile_ ? pathError("close", path, EBADF) : Error(sysErrorText(EINVAL));
  currentFile_.store(-1);
  // Linux releases the descriptor even when close reports an error.
  if (::close(fd) != 0) {
    Status failed = pathError("close", path, errno);
    reopenAfterFailedRotation();
    return failed;
  }
  if (Status s = shiftBackups(); !s) {
    reopenAfterFailedRotation();
    return s;
  }
  if (Status s = openFile(); !s) {
    reopenPending_.store(true);
    return s;
  }
  return ok();
}

Status RotatingLogger::shiftBackups() {
  const std::string& path = config_.FilePath;
  const std::int64_t n = config_.Backups;
  auto place = [](const std::string& from, const std::string& toPlain, bool compressed) {
    const std::string toPacked = toPlain + ".gz";
    ::unlink(compressed ? toPlain.c_str() : toPacked.c_str());
    ::rename(from.c_str(), compressed ? toPacked.c_str() : toPlain.c_str());
  };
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
    if (hasPacked) {
      place(packed, up, true);
    } else if (config_.CompressBackups) {
      if (Status s = compressFile(plain); !s) return s;
      place(packed, up, true);
    } else {
      place(plain, up, false);
    }
  }
  const std::string first = backupName(1);
  if (n >= 1) ::unlink((first + ".gz").c_str());
  if (::rename(path.c_str(), first.c_str()) != 0) {
    return pathError("rename", path + " " + first, errno);
  }
  return ok();
}

void RotatingLogger::reopenAfterFailedRotation() {
  // The rotation's own error is what the caller reports; a failed reopen is
  // retried by the next Write.
  if (Status s = openFile(); !s) reopenPending_.store(true);
}

}  // namespace tw
