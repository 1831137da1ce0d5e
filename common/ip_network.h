// A network as CIDR text ("10.0.0.0/8", "2001:db8::/32"): the parser behind
// whitelistedNetworks, and the parsed value. Pure and allocation-light; any
// thread may call it. Only canonical text is taken, so a network has one
// spelling and the texts an operator reads back are the ones written.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tw {

struct IpNetwork {
  enum class Family : std::uint8_t { kIpv4, kIpv6 };

  Family family = Family::kIpv4;
  // The network's address, host bits clear; an IPv4 network uses the first
  // four bytes, in network order.
  std::array<std::uint8_t, 16> bytes{};
  int prefixLength = 0;

  bool isIpv4() const { return family == Family::kIpv4; }
  // IPv4 only: the first and last address, a<<24 | b<<16 | c<<8 | d.
  std::uint32_t ipv4First() const;
  std::uint32_t ipv4Last() const;
  bool containsIpv4(std::uint32_t address) const {
    return isIpv4() && address >= ipv4First() && address <= ipv4Last();
  }
  // The canonical text, as parseIpNetwork takes it.
  std::string text() const;

  // IPv4 before IPv6, then by address, then the wider network first.
  auto operator<=>(const IpNetwork&) const = default;
};

// Reads ADDRESS/LENGTH: an IPv4 address in canonical dotted decimal with a
// length of 0 to 32, or an IPv6 address in its canonical form (lower case,
// no leading zeros, the longest run of zero groups shortened to "::") with
// 0 to 128; the length in decimal without leading zeros; no host bit set.
// Errors, each naming the text:
//   not a network: "TEXT" (expected ADDRESS/LENGTH)
//   not a network: "TEXT" (the address is not canonical IPv4 or IPv6 text)
//   not a network: "TEXT" (the prefix length is not a decimal number without leading zeros)
//   not a network: "TEXT" (prefix length N is out of range 0 to 32)        (0 to 128 for IPv6)
//   not a network: "TEXT" (host bits set; the network is NETWORK)
Result<IpNetwork> parseIpNetwork(std::string_view text);

// For hashed containers of networks: every field goes in.
struct IpNetworkHash {
  std::size_t operator()(const IpNetwork& n) const {
    std::uint64_t h = 1469598103934665603u;  // FNV-1a
    auto mix = [&h](std::uint8_t b) { h = (h ^ b) * 1099511628211u; };
    mix(static_cast<std::uint8_t>(n.family));
    for (std::uint8_t b : n.bytes) mix(b);
    mix(static_cast<std::uint8_t>(n.prefixLength));
    return static_cast<std::size_t>(h);
  }
};

}  // namespace tw
