// writeAll: passes a whole buffer to a file descriptor, however the kernel
// splits the write. Keeps no state; any thread.
#pragma once

#include <cstddef>
#include <string>

#include "common/result.h"

namespace tw {

// Writes all n bytes to fd, retrying on EINTR; `path` names the file in the
// error. `sent` counts what reached the file, also when a later part fails.
Status writeAll(int fd, const char* data, std::size_t n, const std::string& path,
                std::size_t* sent = nullptr);

}  // namespace tw
