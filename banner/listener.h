// Opening the listening socket of the banner service: one socket for every
// local address on a port, non-blocking, owned by the caller. Called once at
// start-up from the main thread.
#pragma once

#include <cstdint>
#include <string>

#include "common/syserror.h"
#include "common/unique_fd.h"

namespace ternbell {

struct ListenResult {
  tw::UniqueFd fd;        // valid on success
  std::string error;  // e.g. "listen tcp :9999: bind: address already in use"
};

// Listens on `port` on every local address. Prefers one dual-stack IPv6 socket
// (IPV6_V6ONLY off) and falls back to IPv4 when the host has no IPv6; each is
// opened as Multipath TCP first and as plain TCP if the kernel refuses that.
// SO_REUSEADDR is on; the backlog is the kernel's somaxconn (128 if unknown).
ListenResult openListener(std::uint16_t port);


}  // namespace ternbell
