// The addresses of this host's own interfaces, read once from the kernel
// (getifaddrs): IPv4 and IPv6, each as a single-address unit. What a
// network block must never hold. Any thread; it allocates and is not for
// hot paths.
#pragma once

#include <vector>

#include "common/result.h"
#include "common/unit.h"

namespace tw {

Result<std::vector<Unit>> hostAddresses();

}  // namespace tw
