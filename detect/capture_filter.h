// The kernel filter of the live capture: the expression libpcap compiles, so
// that only connection attempts that can count reach the reading thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>

#include "common/ip_network.h"
#include "common/whitelist.h"

namespace tw {

// IPv4 TCP segments with SYN set and ACK clear that are not fragments.
const char* connectionAttemptFilterBase();
// The most ignored-port ranges and whitelisted sources the filter leaves out
// itself; with more, the filter is the base alone and detection's own checks
// do the rest, as they always do. With IPv6 the bound holds for each
// family's part on its own.
std::size_t maxFilterTerms();

// The base filter that also leaves out SYNs to `ignoredPorts` and from the
// addresses and IPv4 networks of `whitelist`.
std::string connectionAttemptFilter(const std::set<std::int64_t>& ignoredPorts, const Whitelist& whitelist);

// With `ipv6` false, exactly the filter above. With it true, that filter or
// an IPv6 part: TCP directly after the fixed header with SYN set and ACK
// clear, none to an ignored port, or any packet whose first next header is
// an extension header the decoder walks (the decoder judges what follows);
// either way none from `ipv6Whitelist`, the whitelisted IPv6 networks (a
// whitelisted address is its /128; IPv4 entries are not used here).
std::string connectionAttemptFilter(const std::set<std::int64_t>& ignoredPorts, const Whitelist& whitelist,
                                    std::span<const IpNetwork> ipv6Whitelist, bool ipv6);
// The same with the whitelist's own IPv6 networks and addresses.
std::string connectionAttemptFilter(const std::set<std::int64_t>& ignoredPorts, const Whitelist& whitelist,
                                    bool ipv6);

}  // namespace tw
