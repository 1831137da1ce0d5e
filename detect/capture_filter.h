// The kernel filter of the live capture: the expression libpcap compiles, so
// that only connection attempts that can count reach the reading thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "common/whitelist.h"

namespace tw {

// IPv4 TCP segments with SYN set and ACK clear that are not fragments.
const char* connectionAttemptFilterBase();
// The most ignored-port ranges and whitelisted sources the filter leaves out
// itself; with more, the filter is the base alone and detection's own checks
// do the rest, as they always do.
std::size_t maxFilterTerms();

// The base filter that also leaves out SYNs to `ignoredPorts` and from the
// addresses and IPv4 networks of `whitelist`.
std::string connectionAttemptFilter(const std::set<std::int64_t>& ignoredPorts, const Whitelist& whitelist);

}  // namespace tw
