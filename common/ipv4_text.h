// Address text: an IPv4 address as canonical dotted decimal ("10.0.0.1"),
// produced without allocating.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tw {

// Room for "255.255.255.255".
using Ipv4TextBuffer = std::array<char, 16>;

// Writes the address (network byte order already decoded: a.b.c.d is
// a<<24 | b<<16 | c<<8 | d) into buf and returns a view of the text.
inline std::string_view ipv4Text(std::uint32_t addr, Ipv4TextBuffer& buf) {
  std::size_t n = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    unsigned octet = (addr >> shift) & 0xffu;
    if (octet >= 100) buf[n++] = static_cast<char>('0' + octet / 100);
    if (octet >= 10) buf[n++] = static_cast<char>('0' + octet / 10 % 10);
    buf[n++] = static_cast<char>('0' + octet % 10);
    if (shift != 0) buf[n++] = '.';
  }
  return std::string_view(buf.data(), n);
}

}  // namespace tw
