// Decoder fuzz target. The first byte picks the data-link type (every one the
// decoder knows, and one it does not); the rest is the captured frame. The
// seeds (corpus/fuzz_decoder) hold IPv6 frames with extension chains on
// every link type, so the chain walk is reached from the first run.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "detect/decoder.h"

namespace {

constexpr std::uint8_t kLinkTypes[] = {
    tw::kLinkNull,
    tw::kLinkEthernet,
    tw::kLinkRaw,
    tw::kLinkRawAlt,
    tw::kLinkLoop,
    tw::kLinkLinuxSll,
    20 /* 276 in 8 bits: unknown */,
};

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t link = kLinkTypes[data[0] % std::size(kLinkTypes)];
  const std::span<const std::uint8_t> frame(data + 1, size - 1);
  const tw::DecodedPacket p = tw::decodeFrame(frame, link);
  using D = tw::DecodeStop;

  require(!(p.hasIpv4 && p.hasIpv6));
  require(!p.hasTcp || p.hasIpv4 || p.hasIpv6);
  require(p.vlanTags <= tw::kMaxVlanTags);
  require(!p.truncated);
  if (link == 20) require(p.stop == D::kUnknownLinkType && !p.hasIpv4 && !p.hasIpv6);
  // Every frame that is not a decoded TCP segment says why it stopped.
  if (p.stop == D::kNone) require(p.hasTcp);
  if (p.hasTcp) {
    require(p.stop == D::kNone || p.stop == D::kTcpTooShort || p.stop == D::kTcpHeaderFault);
  }
  if (p.stop == D::kTcpTooShort) require(p.tcpFlags == 0 && p.tcpDstPort == 0);
  // A TCP layer under IPv4 needs a whole, unfragmented IPv4 header and at
  // least one byte after it: 20 (IPv4) + 1 plus the link header.
  if (p.hasTcp && p.hasIpv4) require(frame.size() >= 21);
  if (p.hasTcp && p.stop != D::kTcpTooShort) require(frame.size() >= (p.hasIpv4 ? 40u : 60u));
  // Under IPv6 a TCP layer needs the 40-byte header and a byte after it.
  if (p.hasTcp && p.hasIpv6) require(frame.size() >= 41);
  // The chain's stops belong to an IPv6 layer without TCP.
  switch (p.stop) {
    case D::kIpv6ExtTooShort:
    case D::kIpv6ExtTooDeep:
    case D::kIpv6BadPayloadLength:
    case D::kIpv6Fragment:
    case D::kIpv6NoPayload:
      require(p.hasIpv6 && !p.hasTcp);
      break;
    default:
      break;
  }
  // A chain past the bound needs at least that many 8-byte headers.
  if (p.stop == D::kIpv6ExtTooDeep) require(frame.size() >= 40 + 8 * std::size_t{tw::kMaxIpv6ExtHeaders});
  // The IPv6 addresses are only ever copied from an IPv6 header.
  constexpr std::array<std::uint8_t, 16> kZero{};
  if (!p.hasIpv6) require(p.ipv6Src == kZero && p.ipv6Dst == kZero);
  if (p.hasIpv6 && p.stop != D::kIpv6TooShort) {
    bool found = false;
    for (std::size_t at = 0; at + 40 <= frame.size() && !found; ++at)
      found = std::equal(p.ipv6Src.begin(), p.ipv6Src.end(), frame.begin() + at + 8) &&
              std::equal(p.ipv6Dst.begin(), p.ipv6Dst.end(), frame.begin() + at + 24);
    require(found);
  }

  // Decoding is a pure function of the bytes.
  const tw::DecodedPacket again = tw::decodeFrame(frame, link);
  require(again.stop == p.stop && again.hasTcp == p.hasTcp && again.tcpFlags == p.tcpFlags &&
          again.ipv4Src == p.ipv4Src && again.tcpDstPort == p.tcpDstPort && again.ipv6Src == p.ipv6Src &&
          again.ipv6Dst == p.ipv6Dst);
  return 0;
}
