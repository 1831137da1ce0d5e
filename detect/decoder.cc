#include "detect/decoder.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <optional>

namespace tw {
namespace {

// Header sizes in bytes.
constexpr std::size_t kEthernetHeaderBytes = 14;
constexpr std::size_t kVlanTagBytes = 4;
constexpr std::size_t kSllHeaderBytes = 16;
constexpr std::size_t kNullHeaderBytes = 4;
constexpr std::size_t kIpv4MinHeaderBytes = 20;
constexpr std::size_t kIpv6HeaderBytes = 40;
constexpr std::size_t kTcpMinHeaderBytes = 20;

// Ethertypes. Only these lead anywhere; every other value, including an
// 802.3 length (up to 1500) and the undefined gap below 1536, is not IP.
constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
constexpr std::uint16_t kEtherTypeIpv6 = 0x86dd;
constexpr std::uint16_t kEtherTypeVlan = 0x8100;        // 802.1Q customer tag
constexpr std::uint16_t kEtherTypeQinQ = 0x88a8;        // 802.1ad service tag
constexpr std::uint16_t kEtherTypeQinQLegacy = 0x9100;  // pre-802.1ad stacked tag
// Not an ethertype: what a family or version that is not IP maps to.
constexpr std::uint16_t kEtherTypeNone = 0;

// Address families in BSD null / loop framing. IPv6 differs between BSDs.
constexpr std::uint32_t kFamilyInet = 2;
constexpr std::uint32_t kFamilyInet6NetOpenBsd = 24;
constexpr std::uint32_t kFamilyInet6FreeBsd = 28;
constexpr std::uint32_t kFamilyInet6Darwin = 30;

constexpr std::uint8_t kIpProtoTcp = 6;
// IPv6 next-header values of the extension headers walked to reach TCP.
// Every other value ends the chain: ESP (50) hides what follows, No Next
// Header (59) has nothing after it, and the mobility, HIP and shim6 headers
// never carry TCP.
constexpr std::uint8_t kIpv6HopByHop = 0;
constexpr std::uint8_t kIpv6Routing = 43;
constexpr std::uint8_t kIpv6FragmentHeader = 44;
constexpr std::uint8_t kIpv6Auth = 51;
constexpr std::uint8_t kIpv6DestOptions = 60;
constexpr std::size_t kIpv6ExtMinBytes = 8;  // every extension header is 8 or more
// Fragment header, bytes 2-3: offset in 8-byte units (13 bits), 2 reserved
// bits, M (more fragments).
constexpr std::uint16_t kIpv6FragmentOffsetMask = 0xfff8;
constexpr std::uint16_t kIpv6MoreFragments = 0x0001;
constexpr std::uint16_t kIpv4MoreFragments = 0x2000;
constexpr std::uint16_t kIpv4FragmentOffsetMask = 0x1fff;

// N bytes known to be present. Field offsets are template arguments so the
// compiler proves every read lies inside the header that was length-checked.
template <std::size_t N>
class Header {
 public:
  explicit Header(const std::uint8_t* bytes) : p_(bytes) {}

  template <std::size_t Off>
  std::uint8_t u8() const {
    static_assert(Off < N);
    return p_[Off];
  }
  template <std::size_t Off>
  std::uint16_t be16() const {
    static_assert(Off + 2 <= N);
    return static_cast<std::uint16_t>(p_[Off] << 8 | p_[Off + 1]);
  }
  template <std::size_t Off>
  std::uint32_t be32() const {
    static_assert(Off + 4 <= N);
    return std::uint32_t{p_[Off]} << 24 | std::uint32_t{p_[Off + 1]} << 16 |
           std::uint32_t{p_[Off + 2]} << 8 | std::uint32_t{p_[Off + 3]};
  }
  template <std::size_t Off, std::size_t Len>
  void copy(std::array<std::uint8_t, Len>& out) const {
    static_assert(Off + Len <= N);
    std::memcpy(out.data(), p_ + Off, Len);
  }
  template <std::size_t Off>
  std::uint32_t le32() const {
    static_assert(Off + 4 <= N);
    return std::uint32_t{p_[Off + 3]} << 24 | std::uint32_t{p_[Off + 2]} << 16 |
           std::uint32_t{p_[Off + 1]} << 8 | std::uint32_t{p_[Off]};
  }

 private:
  const std::uint8_t* p_;
};

// The one cursor over the captured bytes: every header is taken through it,
// with the remaining length checked right before.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

  std::size_t remaining() const { return rest_.size(); }

  // The next N bytes, consumed; nothing if fewer remain.
  template <std::size_t N>
  std::optional<Header<N>> take() {
    if (rest_.size() < N) return std::nullopt;
    Header<N> h(rest_.data());
    rest_ = rest_.subspan(N);
    return h;
  }
  // The next N bytes, left in place.
  template <std::size_t N>
  std::optional<Header<N>> peek() const {
    if (rest_.size() < N) return std::nullopt;
    return Header<N>(rest_.data());
  }
  bool skip(std::size_t n) {
    if (rest_.size() < n) return false;
    rest_ = rest_.subspan(n);
    return true;
  }
  // Ends the view after n bytes (or where the capture ends, if sooner).
  void limit(std::size_t n) {
    if (n < rest_.size()) rest_ = rest_.first(n);
  }

 private:
  std::span<const std::uint8_t> rest_;
};

void decodeTcp(Cursor cur, DecodedPacket& p) {
  p.hasTcp = true;
  // 0 src port | 2 dst port | 4 seq | 8 ack | 12 data offset (high nibble)
  // | 13 flags (CWR ECE URG ACK PSH RST SYN FIN) | 14 window | 16 csum | 18 urg
  const auto h = cur.take<kTcpMinHeaderBytes>();
  if (!h) {
    p.stop = DecodeStop::kTcpTooShort;
    return;
  }
  p.tcpSrcPort = h->be16<0>();
  p.tcpDstPort = h->be16<2>();
  p.tcpFlags = h->u8<13>();
  // A bad data offset leaves ports and flags as read: the segment is judged
  // like any other, so the fault is only recorded.
  const std::size_t headerBytes = static_cast<std::size_t>(h->u8<12>() >> 4) * 4;
  if (headerBytes < kTcpMinHeaderBytes || headerBytes - kTcpMinHeaderBytes > cur.remaining()) {
    p.stop = DecodeStop::kTcpHeaderFault;
  }
}

void decodeIpv4(Cursor cur, DecodedPacket& p) {
  p.hasIpv4 = true;
  // 0 version|IHL | 1 TOS | 2 total length | 4 id | 6 flags|fragment offset
  // | 8 TTL | 9 protocol | 10 checksum | 12 source | 16 destination | 20 options
  const auto h = cur.take<kIpv4MinHeaderBytes>();
  if (!h) {
    p.stop = DecodeStop::kIpv4TooShort;
    return;
  }
  p.ipv4Src = h->be32<12>();
  p.ipv4Dst = h->be32<16>();
  const unsigned version = h->u8<0>() >> 4;
  const std::size_t headerBytes = static_cast<std::size_t>(h->u8<0>() & 0x0fu) * 4;
  const std::size_t totalBytes = h->be16<2>();
  const std::uint16_t fragment = h->be16<6>();
  const std::uint8_t protocol = h->u8<9>();

  if (version != 4) {
    p.stop = DecodeStop::kIpv4BadVersion;
    return;
  }
  if (headerBytes < kIpv4MinHeaderBytes) {
    p.stop = DecodeStop::kIpv4HeaderTooSmall;
    return;
  }
  if (!cur.skip(headerBytes - kIpv4MinHeaderBytes)) {  // options are not read
    p.stop = DecodeStop::kIpv4HeaderTruncated;
    return;
  }
  // A total length below the header's own size is a broken header (the
  // receiving stack drops it too). A total length beyond the capture is a
  // frame cut at the snapshot length: what was captured is still decoded.
  if (totalBytes < headerBytes) {
    p.stop = DecodeStop::kIpv4BadTotalLength;
    return;
  }
  cur.limit(totalBytes - headerBytes);  // drops Ethernet padding and trailers
  if ((fragment & (kIpv4MoreFragments | kIpv4FragmentOffsetMask)) != 0) {
    p.stop = DecodeStop::kIpv4Fragment;
    return;
  }
  if (cur.remaining() == 0) {
    p.stop = DecodeStop::kIpv4NoPayload;
    return;
  }
  if (protocol != kIpProtoTcp) {
    p.stop = DecodeStop::kNotTcp;
    return;
  }
  decodeTcp(cur, p);
}

// Walks the extension headers after the fixed IPv6 header, from next
// header `next`, up to the first header that is not one; `payloadBytes` is
// the IPv6 payload length. On success returns the upper-layer protocol with
// `cur` at its first byte, ended where the payload length ends.
std::optional<std::uint8_t> walkIpv6Chain(Cursor& cur, std::uint8_t next, std::size_t payloadBytes,
                                          DecodedPacket& p) {
  std::size_t chainBytes = 0;
  for (unsigned headers = 0;; ++headers) {
    std::size_t headerBytes = 0;
    bool fragment = false;
    switch (next) {
      case kIpv6HopByHop:
      case kIpv6Routing:
      case kIpv6DestOptions:
      case kIpv6FragmentHeader:
      case kIpv6Auth: {
        if (headers == kMaxIpv6ExtHeaders) {
          p.stop = DecodeStop::kIpv6ExtTooDeep;
          return std::nullopt;
        }
        // 0 next header | 1 length (hop-by-hop, routing, destination options:
        // 8-byte units past the first 8 (RFC 8200 4.3); AH: 4-byte units
        // less 2 (RFC 4302 2.2); fragment: reserved, always 8 bytes)
        // | 2 fragment: offset (13 bits), 2 reserved, M | 4 fragment: identification
        const auto h = cur.peek<kIpv6ExtMinBytes>();
        if (!h) {
          p.stop = DecodeStop::kIpv6ExtTooShort;
          return std::nullopt;
        }
        const std::size_t length = h->u8<1>();
        headerBytes = next == kIpv6FragmentHeader ? kIpv6ExtMinBytes
                      : next == kIpv6Auth         ? (length + 2) * 4
                                                  : (length + 1) * 8;
        // An atomic fragment (offset 0, M clear) is a whole packet carried
        // with a fragment header: the receiving stack hands it on as one
        // (RFC 6946), so it is walked like any other header and what it
        // holds counts.
        fragment = next == kIpv6FragmentHeader &&
                   (h->be16<2>() & (kIpv6FragmentOffsetMask | kIpv6MoreFragments)) != 0;
        next = h->u8<0>();
        break;
      }
      default: {
        cur.limit(payloadBytes - chainBytes);  // drops Ethernet padding and trailers
        if (cur.remaining() == 0) {
          p.stop = DecodeStop::kIpv6NoPayload;
          return std::nullopt;
        }
        return next;
      }
    }
    // Judged in this order, as for IPv4: bytes present, then the length
    // field, then whether the packet is a fragment.
    if (!cur.skip(headerBytes)) {
      p.stop = DecodeStop::kIpv6ExtTooShort;
      return std::nullopt;
    }
    chainBytes += headerBytes;
    if (chainBytes > payloadBytes) {
      p.stop = DecodeStop::kIpv6BadPayloadLength;
      return std::nullopt;
    }
    if (fragment) {
      p.stop = DecodeStop::kIpv6Fragment;
      return std::nullopt;
    }
  }
}

void decodeIpv6(Cursor cur, DecodedPacket& p) {
  p.hasIpv6 = true;
  // 0 version|class|flow | 4 payload length | 6 next header | 7 hop limit
  // | 8 source | 24 destination
  const auto h = cur.take<kIpv6HeaderBytes>();
  if (!h) {
    p.stop = DecodeStop::kIpv6TooShort;
    return;
  }
  h->copy<8>(p.ipv6Src);
  h->copy<24>(p.ipv6Dst);
  if ((h->u8<0>() >> 4) != 6) {
    p.stop = DecodeStop::kIpv6BadVersion;
    return;
  }
  // A payload length beyond the capture is a frame cut at the snapshot
  // length: what was captured is still decoded. A jumbogram (payload length
  // 0, the real one in a hop-by-hop option, RFC 2675) needs a link MTU above
  // 65,575 bytes, which no device captured here has: it stops as a bad length.
  const auto protocol = walkIpv6Chain(cur, h->u8<6>(), h->be16<4>(), p);
  if (!protocol) return;
  if (*protocol != kIpProtoTcp) {
    p.stop = DecodeStop::kNotTcp;
    return;
  }
  decodeTcp(cur, p);
}

// Every link layer ends here with the type of what follows it; VLAN tags
// loop back with their inner type.
void dispatchEtherType(Cursor cur, std::uint16_t etherType, DecodedPacket& p) {
  for (;;) {
    switch (etherType) {
      case kEtherTypeIpv4:
        decodeIpv4(cur, p);
        return;
      case kEtherTypeIpv6:
        decodeIpv6(cur, p);
        return;
      case kEtherTypeVlan:
      case kEtherTypeQinQ:
      case kEtherTypeQinQLegacy: {
        if (p.vlanTags == kMaxVlanTags) {
          p.stop = DecodeStop::kVlanTooDeep;
          return;
        }
        // 0 priority|DEI|VLAN id | 2 inner ethertype
        const auto tag = cur.take<kVlanTagBytes>();
        if (!tag) {
          p.stop = DecodeStop::kVlanTooShort;
          return;
        }
        ++p.vlanTags;
        etherType = tag->be16<2>();
        break;
      }
      default:
        p.stop = DecodeStop::kNotIp;
        return;
    }
  }
}

std::uint16_t familyEtherType(std::uint32_t family) {
  switch (family) {
    case kFamilyInet:
      return kEtherTypeIpv4;
    case kFamilyInet6NetOpenBsd:
    case kFamilyInet6FreeBsd:
    case kFamilyInet6Darwin:
      return kEtherTypeIpv6;
    default:
      return kEtherTypeNone;
  }
}

void decodeEthernet(Cursor cur, DecodedPacket& p) {
  // 0 destination MAC | 6 source MAC | 12 ethertype
  const auto h = cur.take<kEthernetHeaderBytes>();
  if (!h) {
    p.stop = DecodeStop::kLinkTooShort;
    return;
  }
  dispatchEtherType(cur, h->be16<12>(), p);
}

void decodeLinuxSll(Cursor cur, DecodedPacket& p) {
  // 0 packet type | 2 ARPHRD type | 4 address length | 6 address (8) | 14 protocol
  const auto h = cur.take<kSllHeaderBytes>();
  if (!h) {
    p.stop = DecodeStop::kLinkTooShort;
    return;
  }
  dispatchEtherType(cur, h->be16<14>(), p);
}

void decodeRawIp(Cursor cur, DecodedPacket& p) {
  const auto first = cur.peek<1>();
  if (!first) {
    p.stop = DecodeStop::kLinkTooShort;
    return;
  }
  const unsigned version = first->u8<0>() >> 4;
  const std::uint16_t type = version == 4   ? kEtherTypeIpv4
                             : version == 6 ? kEtherTypeIpv6
                                            : kEtherTypeNone;
  dispatchEtherType(cur, type, p);
}

void decodeNull(Cursor cur, DecodedPacket& p) {
  const auto h = cur.take<kNullHeaderBytes>();
  if (!h) {
    p.stop = DecodeStop::kLinkTooShort;
    return;
  }
  // The family is in the byte order of the host that wrote it. Every family
  // fits in 16 bits, so a value above that was written by a host of the other
  // byte order (a capture file moved between machines) and is swapped back.
  constexpr bool kLittle = std::endian::native == std::endian::little;
  std::uint32_t family = kLittle ? h->le32<0>() : h->be32<0>();
  if (family > 0xffff) family = kLittle ? h->be32<0>() : h->le32<0>();
  dispatchEtherType(cur, familyEtherType(family), p);
}

void decodeLoop(Cursor cur, DecodedPacket& p) {
  const auto h = cur.take<kNullHeaderBytes>();
  if (!h) {
    p.stop = DecodeStop::kLinkTooShort;
    return;
  }
  dispatchEtherType(cur, familyEtherType(h->be32<0>()), p);
}

void decodeUnknownLink(Cursor, DecodedPacket& p) { p.stop = DecodeStop::kUnknownLinkType; }

using LinkDecoder = void (*)(Cursor, DecodedPacket&);

// Data-link type -> first decoder, for every 8-bit type.
constexpr std::array<LinkDecoder, 256> kLinkDecoders = [] {
  std::array<LinkDecoder, 256> t{};
  t.fill(&decodeUnknownLink);
  t[kLinkNull] = &decodeNull;
  t[kLinkEthernet] = &decodeEthernet;
  t[kLinkRaw] = &decodeRawIp;
  t[kLinkRawAlt] = &decodeRawIp;
  t[kLinkLoop] = &decodeLoop;
  t[kLinkLinuxSll] = &decodeLinuxSll;
  return t;
}();

}  // namespace

DecodedPacket decodeFrame(std::span<const std::uint8_t> frame, std::uint8_t linkType) noexcept {
  DecodedPacket p;
  kLinkDecoders[linkType](Cursor(frame), p);
  return p;
}

const char* decodeStopName(DecodeStop stop) noexcept {
  switch (stop) {
    case DecodeStop::kNone: return "None";
    case DecodeStop::kUnknownLinkType: return "UnknownLinkType";
    case DecodeStop::kLinkTooShort: return "LinkTooShort";
    case DecodeStop::kVlanTooDeep: return "VlanTooDeep";
    case DecodeStop::kVlanTooShort: return "VlanTooShort";
    case DecodeStop::kNotIp: return "NotIp";
    case DecodeStop::kIpv4TooShort: return "Ipv4TooShort";
    case DecodeStop::kIpv4BadVersion: return "Ipv4BadVersion";
    case DecodeStop::kIpv4HeaderTooSmall: return "Ipv4HeaderTooSmall";
    case DecodeStop::kIpv4HeaderTruncated: return "Ipv4HeaderTruncated";
    case DecodeStop::kIpv4BadTotalLength: return "Ipv4BadTotalLength";
    case DecodeStop::kIpv4Fragment: return "Ipv4Fragment";
    case DecodeStop::kIpv4NoPayload: return "Ipv4NoPayload";
    case DecodeStop::kIpv6TooShort: return "Ipv6TooShort";
    case DecodeStop::kIpv6BadVersion: return "Ipv6BadVersion";
    case DecodeStop::kIpv6ExtTooShort: return "Ipv6ExtTooShort";
    case DecodeStop::kIpv6ExtTooDeep: return "Ipv6ExtTooDeep";
    case DecodeStop::kIpv6BadPayloadLength: return "Ipv6BadPayloadLength";
    case DecodeStop::kIpv6Fragment: return "Ipv6Fragment";
    case DecodeStop::kIpv6NoPayload: return "Ipv6NoPayload";
    case DecodeStop::kNotTcp: return "NotTcp";
    case DecodeStop::kTcpTooShort: return "TcpTooShort";
    case DecodeStop::kTcpHeaderFault: return "TcpHeaderFault";
  }
  return "?";
}

}  // namespace tw
