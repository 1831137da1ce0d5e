/*
 * Streams a file through zlib into a gzip file, by descriptor and in fixed-size chunks. deflateAll
 * moves the data and leaves both descriptors open; gzipInto creates the destination, closes it and
 * unlinks it on any failure after the open. Because gzipInto reads from a descriptor the caller
 * already holds, the source may be renamed meanwhile, and its name serves only for error texts.
 * compressFile adds the opening by name and removes the source last.
 */
#include "eventlog/gzip_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "common/syserror.h"
#include "common/unique_fd.h"
#include "eventlog/write_all.h"

namespace tw {

namespace {

// The umask still clears bits from this, and a file that already exists keeps its own mode.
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

// Owns one zlib deflate state, ended however the compression ends.
class DeflateStream {
 public:
  // Null zalloc, zfree and opaque make zlib use its own allocator; deflateInit2 reads them, so
  // they must be set before init().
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

// `z` is null when init failed; without a message in the stream, zlib's general text for `rc` is
// used.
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
  // Must come after init() and before the first deflate(). zlib keeps the pointer, so `header` has
  // to live until the header is written.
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
      // `flush` is still Z_NO_FLUSH here, so the loop checks `abandon` again and repeats the read.
      if (errno == EINTR) continue;
      return pathError("read", src, errno);
    }
    // End of file still needs a deflate() call, to write the trailer; an empty source thus gives a
    // complete gzip.
    flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    z->next_in = inBuf;
    z->avail_in = static_cast<uInt>(n);
    do {
      z->next_out = outBuf;
      z->avail_out = static_cast<uInt>(kCompressChunkBytes);
      int rc = deflate(z, flush);
      if (rc == Z_STREAM_ERROR) return zlibError(src, rc, z);
      // With 1536 bytes left free, 65536 - 1536 = 64000 are written and the inner loop ends; with
      // 0 left, more output may be waiting, so it goes round again.
      std::size_t have = kCompressChunkBytes - z->avail_out;
      if (Status s = writeAll(out, reinterpret_cast<const char*>(outBuf), have, dst); !s) return s;
    } while (z->avail_out == 0);
  }
  return ok();
}

}  // namespace

Status gzipInto(int in, const std::string& src, const std::string& dst,
                const std::atomic<bool>* abandon) {
  UniqueFd out(::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kCompressedMode));
  if (!out.valid()) return pathError("open", dst, errno);
  Status result = deflateAll(in, src, out.get(), dst, abandon);
  // Closing can report a late write error. release() comes first so that the descriptor is not
  // closed twice.
  if (result && ::close(out.release()) != 0) result = pathError("close", dst, errno);
  if (!result) {
    out.reset();
    ::unlink(dst.c_str());
  }
  return result;
}

Status compressFile(const std::string& src) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return pathError("open", src, errno);
  if (Status s = gzipInto(in.get(), src, src + kGzipSuffix, nullptr); !s) return s;
  in.reset();
  if (::unlink(src.c_str()) != 0) return pathError("remove", src, errno);
  return ok();
}

}  // namespace tw
