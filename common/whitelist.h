// The whitelist rule: whether a source address is exempt from detection.
// Built once from the configured texts, then read-only, so any thread may ask.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

class Whitelist {
 public:
  Whitelist() = default;
  // An entry is compared with the canonical dotted decimal of an address,
  // exactly as written: an entry that is not canonical text ("010.0.0.1",
  // " 10.0.0.1", "::1") can equal no address and matches nothing.
  explicit Whitelist(const std::set<std::string>& entries);

  bool contains(std::uint32_t address) const;
  // `text` is an address as canonical dotted decimal; any other text is
  // no address, and so is not whitelisted.
  bool contains(std::string_view text) const;

  // The addresses that can match, ascending, each once.
  std::span<const std::uint32_t> addresses() const { return addresses_; }

 private:
  std::vector<std::uint32_t> addresses_;  // sorted, for a search that allocates nothing
};

}  // namespace tw
