// Gzip streaming of one file into another: a single gzip member at the
// default level with a header that does not depend on the machine or the
// time it was written. Keeps no state; any thread, and several at once.
#pragma once

#include <atomic>
#include <string>

#include "common/result.h"

namespace tw {

// A compressed backup's name is its plain name with this appended.
inline constexpr const char* kGzipSuffix = ".gz";

// gzips everything readable from `in` (the file `src`) into a new file
// `dst` (mode 0666 before the umask). `abandon`, when given, is read between
// two chunks and ends the work early with an error. On failure `dst` is
// removed again, so no cut-off gzip stays behind.
Status gzipInto(int in, const std::string& src, const std::string& dst,
                const std::atomic<bool>* abandon);

// Turns `src` into `src + ".gz"` (one gzip member, default level, mtime 0,
// OS byte 255) and removes `src`. On failure `src` stays in place and no
// partial `src + ".gz"` is left.
Status compressFile(const std::string& src);

}  // namespace tw
