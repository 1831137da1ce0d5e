// Address literals for tests: dotted decimal in, the daemon's integer out,
// and back, so a test reads "10.0.0.1" where the code takes an integer;
// and units, from the text unitText writes ("10.0.0.1", "2001:db8::/64").
#pragma once

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/ipv4_text.h"
#include "common/unit.h"

namespace tw::test {

inline std::uint32_t addr(std::string_view text) {
  std::uint32_t out = 0;
  if (!parseIpv4Text(text, out)) throw std::invalid_argument(std::string(text));
  return out;
}

inline std::string text(std::uint32_t ip) {
  Ipv4TextBuffer buf;
  return std::string(ipv4Text(ip, buf));
}

inline Unit unit(std::string_view text) {
  Unit out;
  if (!parseUnitText(text, out)) throw std::invalid_argument(std::string(text));
  return out;
}

inline std::string text(const Unit& u) { return unitString(u); }

}  // namespace tw::test

namespace tw {
// How a test failure shows a unit.
inline void PrintTo(const Unit& u, std::ostream* os) { *os << unitString(u); }
}  // namespace tw
