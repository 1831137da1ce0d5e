// Decoder fuzz target. The first byte picks the data-link type (every one the
// decoder knows, and one it does not); the rest is the captured frame.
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

  // Decoding is a pure function of the bytes.
  const tw::DecodedPacket again = tw::decodeFrame(frame, link);
  require(again.stop == p.stop && again.hasTcp == p.hasTcp && again.tcpFlags == p.tcpFlags &&
          again.ipv4Src == p.ipv4Src && again.tcpDstPort == p.tcpDstPort);
  return 0;
}
