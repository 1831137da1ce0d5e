// Packet decoder: turns one captured frame, starting at the capture's
// data-link type, into the few header fields detection needs. Bounds-checked
// on every read, never allocates, never throws; a frame it cannot fully
// decode keeps the layers read before the fault and names where it stopped.
#pragma once

#include <cstdint>
#include <span>

namespace tw {

// Data-link types (taken in 8 bits, as the capture reports them).
enum LinkType : std::uint8_t {
  kLinkNull = 0,        // BSD loopback: 4-byte host-order family
  kLinkEthernet = 1,
  kLinkRaw = 12,        // raw IP, version nibble picks IPv4/IPv6
  kLinkRawAlt = 101,    // LINKTYPE_RAW
  kLinkLoop = 108,      // OpenBSD loopback: 4-byte network-order family
  kLinkLinuxSll = 113,  // Linux cooked capture
};

// Why decoding stopped. kNone: every layer present was decoded.
enum class DecodeStop : std::uint8_t {
  kNone,
  kUnknownLinkType,
  kLinkTooShort,
  kVlanTooDeep,
  kNotIp,               // ethertype / family / version that is neither IPv4 nor IPv6
  kIpv4TooShort,        // fewer than 20 bytes for the IPv4 header
  kIpv4BadVersion,
  kIpv4HeaderTooSmall,  // IHL below 5
  kIpv4HeaderTruncated, // IHL runs past the captured bytes
  kIpv4Fragment,        // MF set or non-zero offset: no TCP layer
  kIpv4NoPayload,
  kIpv6TooShort,
  kNotTcp,
  kTcpTooShort,         // under 20 bytes: layer present, flags clear
  kTcpHeaderFault,      // data offset below 5 or past the bytes: fields still valid
};

namespace tcpflag {
inline constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08,
                              kAck = 0x10, kUrg = 0x20, kEce = 0x40, kCwr = 0x80;
}

struct DecodedPacket {
  bool hasIpv4 = false;
  bool hasIpv6 = false;
  bool hasTcp = false;
  bool truncated = false;      // captured length below wire length (set by the capture)
  DecodeStop stop = DecodeStop::kNone;
  std::uint32_t ipv4Src = 0;   // a.b.c.d as a<<24|b<<16|c<<8|d
  std::uint32_t ipv4Dst = 0;
  std::uint16_t tcpSrcPort = 0;
  std::uint16_t tcpDstPort = 0;
  std::uint8_t tcpFlags = 0;

  bool syn() const { return (tcpFlags & tcpflag::kSyn) != 0; }
  bool ack() const { return (tcpFlags & tcpflag::kAck) != 0; }
};

// Decodes `frame` (the captured bytes) of data-link type `linkType`.
DecodedPacket decodeFrame(std::span<const std::uint8_t> frame, std::uint8_t linkType);

}  // namespace tw
