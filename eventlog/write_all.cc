/*
 * Advances through the buffer by each write's count until everything is out or a write fails.
 */
#include "eventlog/write_all.h"

#include <unistd.h>

#include <cerrno>

#include "common/syserror.h"

namespace tw {

Status writeAll(int fd, const char* data, std::size_t n, const std::string& path, std::size_t* sent) {
  std::size_t done = 0;
  Status result = ok();
  while (done < n) {
    ssize_t w = ::write(fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      result = pathError("write", path, errno);
      break;
    }
    // Zero sets no errno, and retrying it could loop forever.
    if (w == 0) {
      result = Error("write " + path + ": short write");
      break;
    }
    done += static_cast<std::size_t>(w);
  }
  // With 60 of 100 bytes taken and then ENOSPC, this reports 60.
  if (sent != nullptr) *sent = done;
  return result;
}

}  // namespace tw
