// What detection counts and enforcement blocks: one IPv4 address, an IPv4
// network, or an IPv6 prefix (an address with every bit past its length
// clear; a single IPv6 address is its /128). A small value (24 bytes) that
// is copied freely, compared and hashed without allocating; any thread may
// use it. Text is made only where a line is logged or an argument built.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/ip_network.h"

namespace tw {

using Ipv6Bytes = std::array<std::uint8_t, 16>;

class Unit {
 public:
  enum class Family : std::uint8_t { kIpv4, kIpv6 };

  // 0.0.0.0 as a single address.
  constexpr Unit() = default;

  // A single IPv4 address, a<<24 | b<<16 | c<<8 | d.
  static constexpr Unit ipv4(std::uint32_t address) { return Unit(Family::kIpv4, 0, address, 32); }
  // The IPv4 network of `length` bits (0 to 32, clamped) that holds `address`.
  static Unit ipv4Network(std::uint32_t address, int length);
  // The IPv6 prefix of `length` bits (0 to 128, clamped) that holds
  // `address` (16 bytes in network order): the bits past it are cleared.
  static Unit ipv6(const Ipv6Bytes& address, int length);
  // The unit a parsed network names.
  static Unit fromNetwork(const IpNetwork& network);

  Family family() const { return family_; }
  bool isIpv4() const { return family_ == Family::kIpv4; }
  bool isIpv6() const { return family_ == Family::kIpv6; }
  // Bits of the prefix: 32 for an IPv4 address, 128 for an IPv6 address.
  int length() const { return length_; }
  // One address rather than a network.
  bool isAddress() const { return length_ == (isIpv4() ? 32 : 128); }
  // IPv4 only: the address, or a network's first address.
  std::uint32_t ipv4() const { return static_cast<std::uint32_t>(lo_); }
  // IPv6 only: the prefix's first address, 16 bytes in network order.
  Ipv6Bytes ipv6Bytes() const;
  // The two halves of an IPv6 prefix as big-endian words (hi: bytes 0-7);
  // for an IPv4 unit, 0 and the address. For hashing and packing.
  std::uint64_t high() const { return hi_; }
  std::uint64_t low() const { return lo_; }

  // Whether every address of `other` lies in this unit (same family).
  bool contains(const Unit& other) const;
  // The unit as a network value (an IPv4 address is its /32).
  IpNetwork network() const;

  // Family, then address, then the wider prefix first.
  std::strong_ordering operator<=>(const Unit& other) const;
  bool operator==(const Unit& other) const = default;

 private:
  constexpr Unit(Family family, std::uint64_t hi, std::uint64_t lo, int length)
      : hi_(hi), lo_(lo), length_(static_cast<std::uint8_t>(length)), family_(family) {}

  std::uint64_t hi_ = 0;
  std::uint64_t lo_ = 0;
  std::uint8_t length_ = 32;
  Family family_ = Family::kIpv4;
};

// A keyed hash is the caller's business (tables an attacker fills mix in a
// per-process key); this one only folds the words together well.
struct UnitHash {
  std::size_t operator()(const Unit& unit) const noexcept;
};

// Room for the longest text unitText writes: an IPv6 address of 39 bytes
// (45 for the embedded IPv4 form) and "/128".
using UnitTextBuffer = std::array<char, 52>;

// The unit as operators read it, written into `buf` without allocating:
// an IPv4 address as dotted decimal ("198.51.100.7"), an IPv4 network or any
// IPv6 unit in CIDR form with the canonical address text of RFC 5952
// ("198.51.100.0/24", "2001:db8:1:2::/64", "2001:db8::5/128").
std::string_view unitText(const Unit& unit, UnitTextBuffer& buf);
std::string unitString(const Unit& unit);

// An IPv6 address alone, canonical (RFC 5952), into `buf`.
std::string_view ipv6AddressText(const Ipv6Bytes& address, UnitTextBuffer& buf);

// Reads exactly the texts unitText writes: canonical dotted decimal, or
// canonical ADDRESS/LENGTH of either family with no host bit set. Nothing
// else is a unit, so a text that parses formats back to itself.
bool parseUnitText(std::string_view text, Unit& out);

// Reads an IPv6 address in any spelling inet_pton takes ("2001:DB8::0:1"),
// for what an operator types; false for anything else.
bool parseIpv6Address(std::string_view text, Ipv6Bytes& out);

}  // namespace tw
