// Address text: an IPv4 address as canonical dotted decimal ("10.0.0.1"),
// produced and read without allocating. Addresses travel through the daemon
// as integers, a<<24 | b<<16 | c<<8 | d; text is made where a line is logged
// or a command's argument vector is built.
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

// Reads canonical dotted decimal only: four parts 0..255 without leading
// zeros, joined by '.', nothing else. Exactly the texts ipv4Text produces,
// so a text that fails here can never equal a formatted address.
inline bool parseIpv4Text(std::string_view s, std::uint32_t& out) {
  constexpr std::size_t kMaxTextBytes = 15;  // "255.255.255.255"
  if (s.size() > kMaxTextBytes) return false;
  std::uint32_t addr = 0;
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i == s.size() || s[i] != '.') return false;
      ++i;
    }
    const std::size_t start = i;
    unsigned value = 0;
    while (i < s.size() && i - start < 3 && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && s[start] == '0')) return false;
    addr = addr << 8 | value;
  }
  if (i != s.size()) return false;
  out = addr;
  return true;
}

}  // namespace tw
