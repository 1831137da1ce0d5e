#include "common/whitelist.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "common/ipv4_text.h"
#include "common/unit.h"

namespace tw {

namespace {

// Up to this many ranges a search of all of them takes at most four halvings,
// as fast as the table and without its 128 KiB.
constexpr std::size_t kMinRangesForTable = 16;
constexpr std::size_t kPrefixes16 = 65536;

// The first index in [lo, hi) whose value is at or after `address`, or hi;
// each halving a conditional move, so unrelated sources cost no
// mispredictions.
std::size_t firstAtOrAfter(const std::uint32_t* values, std::size_t lo, std::size_t hi, std::uint32_t address) {
  if (lo >= hi) return hi;
  // Everything before base is below the address; the answer lies within
  // [base, base + n].
  const std::uint32_t* base = values + lo;
  std::size_t n = hi - lo;
  while (n > 1) {
    const std::size_t half = n / 2;
    base = base[half] < address ? base + half : base;
    n -= half;
  }
  return static_cast<std::size_t>(base - values) + (*base < address ? 1 : 0);
}

}  // namespace

Whitelist::Whitelist(const std::set<std::string>& entries, const std::set<IpNetwork>& networks) {
  for (const std::string& text : entries) {
    std::uint32_t address = 0;
    Ipv6Bytes address6;
    UnitTextBuffer buf;
    if (parseIpv4Text(text, address)) {
      listed_.push_back(address);
    } else if (parseIpv6Address(text, address6) && ipv6AddressText(address6, buf) == text) {
      listed6_.push_back(wordsOf(address6));
    }
  }
  std::sort(listed6_.begin(), listed6_.end());
  buildIpv6(networks);
  // Canonical text and address correspond one to one, and the set holds
  // each text once: no address appears twice.
  std::sort(listed_.begin(), listed_.end());

  // The set's order puts a network before every network inside it, and
  // IPv4 before IPv6.
  for (const IpNetwork& net : networks) {
    if (!net.isIpv4()) continue;
    networks4_.push_back(net);
    if (outerNetworks_.empty() || net.ipv4First() > outerNetworks_.back().ipv4Last()) outerNetworks_.push_back(net);
  }
  // Both lists are ascending: one merge walk.
  std::size_t n = 0;
  for (std::uint32_t address : listed_) {
    while (n < outerNetworks_.size() && outerNetworks_[n].ipv4Last() < address) ++n;
    if (n == outerNetworks_.size() || address < outerNetworks_[n].ipv4First()) addresses_.push_back(address);
  }

  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  ranges.reserve(addresses_.size() + outerNetworks_.size());
  for (std::uint32_t address : addresses_) ranges.emplace_back(address, address);
  for (const IpNetwork& net : outerNetworks_) ranges.emplace_back(net.ipv4First(), net.ipv4Last());
  std::sort(ranges.begin(), ranges.end());
  for (const auto& [first, last] : ranges) {
    // Adjacent ranges join (10.0.0.0/25 and 10.0.0.128/25 are one); the
    // check before the add keeps 255.255.255.255 from wrapping.
    if (!last_.empty() && last_.back() != 0xffffffffu && first <= last_.back() + 1) {
      last_.back() = std::max(last_.back(), last);
    } else {
      first_.push_back(first);
      last_.push_back(last);
    }
  }

  if (first_.size() > kMinRangesForTable && first_.size() < 0xffff) {
    byP16_.resize(kPrefixes16 + 1);
    std::size_t r = 0;
    for (std::size_t p = 0; p < kPrefixes16; ++p) {
      const auto start = static_cast<std::uint32_t>(p << 16);
      while (r < last_.size() && last_[r] < start) ++r;
      byP16_[p] = static_cast<std::uint16_t>(r);
    }
    byP16_[kPrefixes16] = static_cast<std::uint16_t>(last_.size());
  }
}

bool Whitelist::contains(std::uint32_t address) const {
  std::size_t lo = 0;
  std::size_t hi = last_.size();
  if (!byP16_.empty()) {
    const std::size_t p = address >> 16;
    lo = byP16_[p];
    // The first range ending at or after the next /16 bounds the search.
    hi = std::min<std::size_t>(byP16_[p + 1] + 1, last_.size());
  }
  // The only range that can hold the address: the first that ends at or
  // after it (ranges are disjoint and ascending).
  const std::size_t r = firstAtOrAfter(last_.data(), lo, hi, address);
  return r < hi && first_[r] <= address;
}

Whitelist::Word128 Whitelist::wordsOf(const Ipv6Bytes& address) {
  // Per packet: two loads, not sixteen shifts.
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  std::memcpy(&hi, address.data(), 8);
  std::memcpy(&lo, address.data() + 8, 8);
  if constexpr (std::endian::native == std::endian::little) {
    hi = __builtin_bswap64(hi);
    lo = __builtin_bswap64(lo);
  }
  return {hi, lo};
}

Whitelist::Word128 Whitelist::lastOf(const Unit& prefix) {
  // Every bit past the length set.
  const int len = prefix.length();
  const std::uint64_t all = ~std::uint64_t{0};
  const std::uint64_t hostHi = len >= 64 ? 0 : (len == 0 ? all : all >> len);
  const std::uint64_t hostLo = len >= 128 ? 0 : (len <= 64 ? all : all >> (len - 64));
  return {prefix.high() | hostHi, prefix.low() | hostLo};
}

void Whitelist::buildIpv6(const std::set<IpNetwork>& networks) {
  // The set's order puts a network before every network inside it.
  for (const IpNetwork& net : networks) {
    if (net.isIpv4()) continue;
    networks6_.push_back(net);
    if (outerNetworks6_.empty() || !Unit::fromNetwork(outerNetworks6_.back()).contains(Unit::fromNetwork(net)))
      outerNetworks6_.push_back(net);
  }
  struct Range {
    Word128 first, last;
  };
  std::vector<Range> ranges;
  ranges.reserve(listed6_.size() + outerNetworks6_.size());
  for (const IpNetwork& net : outerNetworks6_) {
    const Unit u = Unit::fromNetwork(net);
    ranges.push_back({{u.high(), u.low()}, lastOf(u)});
  }
  // Both lists are ascending and the outer networks disjoint: one merge walk.
  const std::size_t outer = ranges.size();
  std::size_t n = 0;
  for (const Word128& a : listed6_) {
    while (n < outer && ranges[n].last < a) ++n;
    if (n == outer || a < ranges[n].first) {
      Ipv6Bytes bytes{};
      for (std::size_t i = 0; i < 8; ++i) {
        bytes[i] = static_cast<std::uint8_t>(a.hi >> (56 - 8 * i));
        bytes[8 + i] = static_cast<std::uint8_t>(a.lo >> (56 - 8 * i));
      }
      addresses6_.push_back(bytes);
      ranges.push_back({a, a});
    }
  }
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
  for (const Range& r : ranges) {
    // None overlaps another; neighbours stay apart, which costs a range
    // more and changes no answer.
    first6_.push_back(r.first);
    last6_.push_back(r.last);
  }
}

std::size_t Whitelist::firstRange6(const Word128& a) const {
  return static_cast<std::size_t>(std::lower_bound(last6_.begin(), last6_.end(), a) - last6_.begin());
}

bool Whitelist::contains(const Ipv6Bytes& address) const {
  if (first6_.empty()) return false;
  const Word128 a = wordsOf(address);
  const std::size_t r = firstRange6(a);
  return r < last6_.size() && first6_[r] <= a;
}

bool Whitelist::touches(const Unit& prefix) const {
  if (!prefix.isIpv6() || first6_.empty()) return false;
  // The first range that ends at or after the prefix's first address meets
  // the prefix exactly when it starts at or before the prefix's last.
  const std::size_t r = firstRange6({prefix.high(), prefix.low()});
  return r < last6_.size() && first6_[r] <= lastOf(prefix);
}

bool Whitelist::listsAddress(const Ipv6Bytes& address) const {
  return std::binary_search(listed6_.begin(), listed6_.end(), wordsOf(address));
}

const IpNetwork* Whitelist::networkOf(const Ipv6Bytes& address) const {
  const Unit a = Unit::ipv6(address, 128);
  const IpNetwork* narrowest = nullptr;
  for (const IpNetwork& net : networks6_) {
    if (Unit::fromNetwork(net).contains(a) && (narrowest == nullptr || net.prefixLength > narrowest->prefixLength))
      narrowest = &net;
  }
  return narrowest;
}

bool Whitelist::contains(std::string_view text) const {
  std::uint32_t address = 0;
  return parseIpv4Text(text, address) && contains(address);
}

bool Whitelist::listsAddress(std::uint32_t address) const {
  return std::binary_search(listed_.begin(), listed_.end(), address);
}

const IpNetwork* Whitelist::networkOf(std::uint32_t address) const {
  const IpNetwork* narrowest = nullptr;
  for (const IpNetwork& net : networks4_) {
    if (net.containsIpv4(address) && (narrowest == nullptr || net.prefixLength > narrowest->prefixLength))
      narrowest = &net;
  }
  return narrowest;
}

}  // namespace tw
