#include "common/whitelist.h"

#include <algorithm>
#include <utility>

#include "common/ipv4_text.h"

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
    if (parseIpv4Text(text, address)) listed_.push_back(address);
  }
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
