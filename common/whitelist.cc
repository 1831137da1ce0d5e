#include "common/whitelist.h"

#include <algorithm>
#include <utility>

#include "common/ipv4_text.h"

namespace tw {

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
}

bool Whitelist::contains(std::uint32_t address) const {
  const std::size_t size = first_.size();
  if (size == 0 || address < first_[0]) return false;
  // The last range starting at or before `address`, by halving without a
  // branch on the data: each step is a conditional move, so a stream of
  // unrelated sources costs no mispredictions.
  const std::uint32_t* base = first_.data();
  std::size_t n = size;
  while (n > 1) {
    const std::size_t half = n / 2;
    base = base[half] <= address ? base + half : base;
    n -= half;
  }
  return address <= last_[static_cast<std::size_t>(base - first_.data())];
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
