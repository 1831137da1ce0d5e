// Packet decoder: turns one captured frame, starting at the capture's
// data-link type, into the few header fields detection needs. Bounds-checked
// on every read, never allocates, never throws; a frame it cannot fully
// decode keeps the layers read before the fault and names where it stopped.
#pragma once

#include <array>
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

// Why decoding stopped, checked in this order layer by layer. kNone: every
// layer present was decoded. A layer that is present but stopped holds the
// fields read before the fault (the IPv4 addresses are read as soon as the
// 20 fixed bytes are there, before version, IHL or length are judged; the
// IPv6 addresses as soon as the 40 fixed bytes are).
enum class DecodeStop : std::uint8_t {
  kNone,
  kUnknownLinkType,     // no decoder for the data-link type: no layers at all
  kLinkTooShort,        // link header (or raw IP's first byte) not captured
  kVlanTooDeep,         // more than kMaxVlanTags stacked tags
  kVlanTooShort,        // a VLAN tag cut off by the end of the capture
  kNotIp,               // ethertype / family / version that is neither IPv4 nor IPv6
  kIpv4TooShort,        // fewer than 20 bytes for the IPv4 header
  kIpv4BadVersion,
  kIpv4HeaderTooSmall,  // IHL below 5
  kIpv4HeaderTruncated, // IHL runs past the captured bytes
  kIpv4BadTotalLength,  // total length smaller than the header it belongs to
  kIpv4Fragment,        // MF set or non-zero offset: no TCP layer
  kIpv4NoPayload,       // no byte after the IPv4 header: no TCP layer
  kIpv6TooShort,        // fewer than 40 bytes for the IPv6 header
  kIpv6BadVersion,
  kIpv6ExtTooShort,     // an extension header cut off by the end of the capture
  kIpv6ExtTooDeep,      // more than kMaxIpv6ExtHeaders extension headers
  kIpv6BadPayloadLength,  // payload length ends inside the extension headers
  kIpv6Fragment,        // fragment header with M set or non-zero offset: no TCP layer
  kIpv6NoPayload,       // no byte after the IPv6 header and its extension headers
  kNotTcp,              // IPv4 protocol / IPv6 next header other than TCP
  kTcpTooShort,         // under 20 bytes: layer present, ports and flags clear
  kTcpHeaderFault,      // data offset below 5 or past the bytes: fields still valid
};

// Frames are cut to this many bytes by the capture: enough for every header
// we read behind any stack of VLAN tags.
inline constexpr unsigned kSnapLenBytes = 1600;

// Stacked 802.1Q / 802.1ad tags followed before giving up: as many as fit in
// a snapshot after the 14-byte Ethernet header, so every stack the capture
// can deliver is crossed, and the loop still has a fixed bound.
inline constexpr unsigned kMaxVlanTags = (kSnapLenBytes - 14) / 4;

// IPv6 extension headers followed before giving up, by the same rule: the
// shortest is 8 bytes, so every chain a snapshot can hold after the 40-byte
// IPv6 header is walked. A smaller bound would let a sender slip a SYN past
// the count behind a longer chain, which the receiving stack still accepts.
inline constexpr unsigned kMaxIpv6ExtHeaders = (kSnapLenBytes - 40) / 8;

// The enumerator's name without the k ("Ipv4Fragment"), for logs and tests.
const char* decodeStopName(DecodeStop stop) noexcept;

namespace tcpflag {
inline constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08,
                              kAck = 0x10, kUrg = 0x20, kEce = 0x40, kCwr = 0x80;
}

// hasIpv4 / hasIpv6 / hasTcp say the layer is present, not that it decoded
// cleanly: `stop` says how far decoding got. A TCP layer exists only under an
// IPv4 header that passed every check (not a fragment, bytes after it), or
// under an IPv6 header whose extension chain was walked to TCP (no fragment,
// within the bound and the payload length, bytes after it). Whether TCP
// under IPv6 counts is the caller's choice: test hasIpv4 to keep to IPv4.
struct DecodedPacket {
  bool hasIpv4 = false;
  bool hasIpv6 = false;
  bool hasTcp = false;
  bool truncated = false;      // captured length below wire length (set by the capture)
  DecodeStop stop = DecodeStop::kNone;
  std::uint16_t vlanTags = 0;  // 802.1Q / 802.1ad tags crossed
  std::uint32_t ipv4Src = 0;   // a.b.c.d as a<<24|b<<16|c<<8|d
  std::uint32_t ipv4Dst = 0;
  std::uint16_t tcpSrcPort = 0;
  std::uint16_t tcpDstPort = 0;
  std::uint8_t tcpFlags = 0;
  std::array<std::uint8_t, 16> ipv6Src{};  // network order, as on the wire
  std::array<std::uint8_t, 16> ipv6Dst{};

  bool syn() const { return (tcpFlags & tcpflag::kSyn) != 0; }
  bool ack() const { return (tcpFlags & tcpflag::kAck) != 0; }
};

// Decodes `frame` (the captured bytes) of data-link type `linkType`. The
// capture's type is taken in 8 bits by the caller: 276 becomes 20, which has
// no decoder. Reads nothing outside `frame`; safe on any bytes.
DecodedPacket decodeFrame(std::span<const std::uint8_t> frame, std::uint8_t linkType) noexcept;

}  // namespace tw
