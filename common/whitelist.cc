#include "common/whitelist.h"

#include <algorithm>

#include "common/ipv4_text.h"

namespace tw {

Whitelist::Whitelist(const std::set<std::string>& entries) {
  for (const std::string& text : entries) {
    std::uint32_t address = 0;
    if (parseIpv4Text(text, address)) addresses_.push_back(address);
  }
  // Canonical text and address correspond one to one, and the set holds
  // each text once: no address appears twice.
  std::sort(addresses_.begin(), addresses_.end());
}

bool Whitelist::contains(std::uint32_t address) const {
  return std::binary_search(addresses_.begin(), addresses_.end(), address);
}

bool Whitelist::contains(std::string_view text) const {
  std::uint32_t address = 0;
  return parseIpv4Text(text, address) && contains(address);
}

}  // namespace tw
