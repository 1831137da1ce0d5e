// The whitelist rule: whether a source address is exempt from detection and
// from every block. Built once from the configured texts (whitelistedIPs,
// compared exactly) and networks (whitelistedNetworks), then read-only, so
// any thread may ask. IPv6 entries and networks are held apart from the IPv4
// ones and asked only by IPv6 look-ups, which only run with ipv6 on.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip_network.h"
#include "common/unit.h"

namespace tw {

class Whitelist {
 public:
  Whitelist() = default;
  // An entry is compared with the canonical dotted decimal of an address,
  // exactly as written: an entry that is not canonical text ("010.0.0.1",
  // " 10.0.0.1") can equal no address and matches nothing. An IPv6 entry
  // is compared with the canonical text of an IPv6 address (RFC 5952:
  // "2001:db8::1", not "2001:DB8::1"); IPv6 sources are looked up only with
  // ipv6 on.
  explicit Whitelist(const std::set<std::string>& entries, const std::set<IpNetwork>& networks = {});

  // Per packet, allocating nothing: with many ranges, one look-up of the
  // address's /16 in a table, and a search only among the ranges that meet
  // that /16 (usually none or one); with few, a search of all of them.
  bool contains(std::uint32_t address) const;
  // `text` is an address as canonical dotted decimal; any other text is
  // no address, and so is not whitelisted.
  bool contains(std::string_view text) const;

  // IPv6, per packet, allocating nothing: one binary search over the
  // ranges the IPv6 entries and networks cover (disjoint, ascending).
  // Whether the address is a canonical entry or lies in an IPv6 network.
  bool contains(const Ipv6Bytes& address) const;
  // Whether `prefix` (an IPv6 unit) holds a whitelisted IPv6 address or
  // overlaps a whitelisted IPv6 network: then blocking it whole would block
  // what must never be blocked. False for an IPv4 unit.
  bool touches(const Unit& prefix) const;
  // Whether there is any IPv6 entry or network at all.
  bool hasIpv6() const { return !first6_.empty(); }

  // Whether whitelistedIPs names the address itself.
  bool listsAddress(std::uint32_t address) const;
  // The narrowest configured IPv4 network that holds the address, or
  // nullptr; to name the network in a refusal.
  const IpNetwork* networkOf(std::uint32_t address) const;

  // What the kernel filter leaves out, one term each, none inside another:
  // the networks that no wider configured network holds, and the entries'
  // addresses that no network holds, each ascending.
  std::span<const std::uint32_t> addresses() const { return addresses_; }
  std::span<const IpNetwork> networks() const { return outerNetworks_; }
  // The same for IPv6: networks inside no other, and the entries' addresses
  // that no network holds, each ascending.
  std::span<const Ipv6Bytes> ipv6Addresses() const { return addresses6_; }
  std::span<const IpNetwork> ipv6Networks() const { return outerNetworks6_; }
  // Whether whitelistedIPs names the IPv6 address itself (canonically), and
  // the narrowest IPv6 network that holds it, or nullptr.
  bool listsAddress(const Ipv6Bytes& address) const;
  const IpNetwork* networkOf(const Ipv6Bytes& address) const;

 private:
  // An IPv6 address as two big-endian words, ordered as the bytes are.
  struct Word128 {
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;
    auto operator<=>(const Word128&) const = default;
  };
  static Word128 wordsOf(const Ipv6Bytes& address);
  // The last address of an IPv6 prefix.
  static Word128 lastOf(const Unit& prefix);
  void buildIpv6(const std::set<IpNetwork>& networks);
  // The index of the first IPv6 range whose last address is at or after `a`.
  std::size_t firstRange6(const Word128& a) const;

  std::vector<std::uint32_t> listed_;     // every canonical entry, sorted
  std::vector<std::uint32_t> addresses_;  // of those, the ones outside every network
  std::vector<IpNetwork> networks4_;      // every IPv4 network, sorted
  std::vector<IpNetwork> outerNetworks_;  // of those, the ones inside no other
  // The union of all of them as ranges [first_[i], last_[i]], ascending and
  // with a gap between neighbours, so the last range that starts at or
  // before an address is the only one that can hold it.
  std::vector<std::uint32_t> first_;
  std::vector<std::uint32_t> last_;
  // For each /16 p (and p = 65536 at the end): the index of the first range
  // whose last address is at or after p's first. The range that can hold an
  // address of p lies between byP16_[p] and byP16_[p + 1]. Built only for
  // more than kMinRangesForTable ranges and fewer than 65,536 (indices are
  // 16 bits: 128 KiB); otherwise empty.
  std::vector<std::uint16_t> byP16_;

  // IPv6, in the same shape: the canonical entries, those outside every
  // network, the networks and the outer ones, and the union as disjoint
  // ascending ranges [first6_[i], last6_[i]]. Empty without IPv6 entries.
  std::vector<Word128> listed6_;
  std::vector<Ipv6Bytes> addresses6_;
  std::vector<IpNetwork> networks6_;
  std::vector<IpNetwork> outerNetworks6_;
  std::vector<Word128> first6_;
  std::vector<Word128> last6_;
};

}  // namespace tw
