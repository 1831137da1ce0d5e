// The whitelist rule: whether a source address is exempt from detection and
// from every block. Built once from the configured texts (whitelistedIPs,
// compared exactly) and networks (whitelistedNetworks), then read-only, so
// any thread may ask.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip_network.h"

namespace tw {

class Whitelist {
 public:
  Whitelist() = default;
  // An entry is compared with the canonical dotted decimal of an address,
  // exactly as written: an entry that is not canonical text ("010.0.0.1",
  // " 10.0.0.1", "::1") can equal no address and matches nothing. Of the
  // networks, the IPv4 ones apply; IPv6 sources are never counted.
  explicit Whitelist(const std::set<std::string>& entries, const std::set<IpNetwork>& networks = {});

  // Per packet, allocating nothing: with many ranges, one look-up of the
  // address's /16 in a table, and a search only among the ranges that meet
  // that /16 (usually none or one); with few, a search of all of them.
  bool contains(std::uint32_t address) const;
  // `text` is an address as canonical dotted decimal; any other text is
  // no address, and so is not whitelisted.
  bool contains(std::string_view text) const;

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

 private:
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
};

}  // namespace tw
