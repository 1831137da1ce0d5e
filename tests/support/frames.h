// Builders for crafted frames: each layer appends its header to the bytes of
// the layer inside it, with lengths filled in unless a test overrides them.
// FrameShape describes a whole Ethernet frame in one value for the tests
// that only vary addresses, ports and flags.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "detect/decoder.h"

namespace tw::test {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void put32(Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}
inline void append(Bytes& b, const Bytes& tail) { b.insert(b.end(), tail.begin(), tail.end()); }

inline constexpr std::uint32_t kSrc = 0xc0000207;  // 192.0.2.7
inline constexpr std::uint32_t kDst = 0xc6336402;  // 198.51.100.2
inline constexpr std::uint16_t kSrcPort = 40001;
inline constexpr std::uint16_t kDstPort = 8080;

struct Tcp {
  std::uint16_t srcPort = kSrcPort;
  std::uint16_t dstPort = kDstPort;
  std::uint8_t flags = tcpflag::kSyn;
  std::uint8_t dataOffsetWords = 6;  // 24 bytes: header plus one MSS option
  std::size_t optionBytes = 4;       // bytes actually written after the 20
  std::size_t payloadBytes = 0;
};

inline Bytes tcp(const Tcp& t = {}) {
  Bytes b;
  put16(b, t.srcPort);
  put16(b, t.dstPort);
  put32(b, 0x01020304);  // sequence
  put32(b, 0);           // acknowledgement
  b.push_back(static_cast<std::uint8_t>(t.dataOffsetWords << 4));
  b.push_back(t.flags);
  put16(b, 65535);  // window
  put16(b, 0);      // checksum (not checked)
  put16(b, 0);      // urgent pointer
  static constexpr std::uint8_t kMss[4] = {2, 4, 0x05, 0xb4};
  for (std::size_t i = 0; i < t.optionBytes; ++i) b.push_back(kMss[i % 4]);
  b.insert(b.end(), t.payloadBytes, 0xaa);
  return b;
}

struct Ipv4 {
  std::uint8_t versionIhl = 0x45;
  int totalLength = -1;             // -1: header plus payload
  std::uint16_t fragment = 0x4000;  // DF only: not a fragment
  std::uint8_t protocol = 6;
  std::size_t optionBytes = 0;  // bytes actually written after the 20
  std::uint32_t src = kSrc;
  std::uint32_t dst = kDst;
};

inline Bytes ipv4(const Bytes& payload, const Ipv4& h = {}) {
  Bytes b;
  const std::size_t headerBytes = 20 + h.optionBytes;
  b.push_back(h.versionIhl);
  b.push_back(0);
  put16(b, static_cast<std::uint16_t>(h.totalLength >= 0 ? h.totalLength
                                                         : int(headerBytes + payload.size())));
  put16(b, 0x1234);
  put16(b, h.fragment);
  b.push_back(64);
  b.push_back(h.protocol);
  put16(b, 0);
  put32(b, h.src);
  put32(b, h.dst);
  b.insert(b.end(), h.optionBytes, 0x01);  // NOP options
  append(b, payload);
  return b;
}

inline Bytes ipv6(const Bytes& payload, std::uint8_t nextHeader = 6, std::uint8_t version = 6) {
  Bytes b;
  put32(b, std::uint32_t{version} << 28);
  put16(b, static_cast<std::uint16_t>(payload.size()));
  b.push_back(nextHeader);
  b.push_back(64);
  for (int i = 0; i < 32; ++i) b.push_back(static_cast<std::uint8_t>(0x20 + i));
  append(b, payload);
  return b;
}

// The addresses ipv6() writes: 2021:2223:...:2e2f and 3031:...:3e3f.
inline constexpr std::array<std::uint8_t, 16> kSrc6 = {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27,
                                                      0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f};
inline constexpr std::array<std::uint8_t, 16> kDst6 = {0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37,
                                                      0x38, 0x39, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f};

// One IPv6 extension header: hop-by-hop 0, routing 43, destination options
// 60 ((1 + units) * 8 bytes), AH 51 ((2 + units) * 4), fragment 44 (8 bytes,
// `fragment` its offset/M word).
struct Ipv6Ext {
  std::uint8_t type;
  std::uint8_t units = 0;
  std::uint16_t fragment = 0;
};

// An IPv6 packet with `chain` before `payload`, the last header naming `last`.
inline Bytes ipv6Chain(const std::vector<Ipv6Ext>& chain, const Bytes& payload, std::uint8_t last = 6) {
  Bytes b;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const Ipv6Ext& e = chain[i];
    b.push_back(i + 1 < chain.size() ? chain[i + 1].type : last);
    b.push_back(e.units);
    if (e.type == 44) {
      put16(b, e.fragment);
      put32(b, 0xabcd0001);
      continue;
    }
    const std::size_t bytes = e.type == 51 ? (e.units + 2u) * 4 : (e.units + 1u) * 8;
    b.insert(b.end(), bytes - 2, 0x01);  // PadN-looking filler
  }
  append(b, payload);
  return ipv6(b, chain.empty() ? last : chain.front().type);
}

// Ethernet with the given tag protocol ids stacked (outermost first).
inline Bytes ethernet(std::uint16_t etherType, const Bytes& payload,
                      const std::vector<std::uint16_t>& tags = {}) {
  Bytes b = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02};
  std::uint16_t vid = 100;
  for (std::uint16_t tpid : tags) {
    put16(b, tpid);
    put16(b, vid++);
  }
  put16(b, etherType);
  append(b, payload);
  return b;
}

inline Bytes sll(std::uint16_t protocol, const Bytes& payload) {
  Bytes b;
  put16(b, 0);  // sent to us
  put16(b, 1);  // ARPHRD_ETHER
  put16(b, 6);
  for (int i = 0; i < 8; ++i) b.push_back(i < 6 ? static_cast<std::uint8_t>(0x10 + i) : 0);
  put16(b, protocol);
  append(b, payload);
  return b;
}

// BSD null: the family in this host's byte order, or the other one.
inline Bytes nullLink(std::uint32_t family, const Bytes& payload, bool foreignOrder = false) {
  Bytes b;
  if ((std::endian::native == std::endian::big) != foreignOrder) {
    put32(b, family);
  } else {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(family >> (8 * i)));
  }
  append(b, payload);
  return b;
}

// OpenBSD loop: the family in network order.
inline Bytes loopLink(std::uint32_t family, const Bytes& payload) {
  Bytes b;
  put32(b, family);
  append(b, payload);
  return b;
}

inline Bytes synIpv4() { return ipv4(tcp()); }

// A UDP header (ports and length; checksum not computed) and its payload.
inline Bytes udp(std::uint16_t srcPort, std::uint16_t dstPort, std::size_t payloadBytes = 0) {
  Bytes b;
  put16(b, srcPort);
  put16(b, dstPort);
  put16(b, static_cast<std::uint16_t>(8 + payloadBytes));
  put16(b, 0);
  b.insert(b.end(), payloadBytes, 0xaa);
  return b;
}

constexpr std::uint32_t ip4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

struct FrameShape {
  std::uint32_t src = ip4(198, 51, 100, 2);
  std::uint32_t dst = ip4(198, 51, 100, 1);
  std::uint16_t srcPort = 40000;
  std::uint16_t dstPort = 8080;
  std::uint8_t flags = tcpflag::kSyn;
  std::uint16_t fragment = 0;  // IPv4 flags+offset field (0x2000: more fragments)
  std::uint8_t protocol = 6;   // 6 TCP, 17 UDP
  bool ipv6 = false;
  std::size_t payloadBytes = 0;
};

// The IP packet (no link header) described by `s`: a plain 20-byte TCP
// header (or UDP) under IPv4, or under IPv6 when `s.ipv6`.
inline Bytes ipPacket(const FrameShape& s) {
  const Bytes l4 = s.protocol == 6 ? tcp({.srcPort = s.srcPort,
                                          .dstPort = s.dstPort,
                                          .flags = s.flags,
                                          .dataOffsetWords = 5,
                                          .optionBytes = 0,
                                          .payloadBytes = s.payloadBytes})
                                   : udp(s.srcPort, s.dstPort, s.payloadBytes);
  if (s.ipv6) return ipv6(l4, s.protocol);
  return ipv4(l4, {.fragment = s.fragment, .protocol = s.protocol, .src = s.src, .dst = s.dst});
}

// An Ethernet frame carrying ipPacket(s).
inline Bytes ethernetFrame(const FrameShape& s) {
  return ethernet(s.ipv6 ? 0x86dd : 0x0800, ipPacket(s));
}

}  // namespace tw::test
