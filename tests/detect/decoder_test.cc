/*
 * Builds link-layer frames byte by byte, decodes them and compares the stop reason, the layers
 * found, the TCP flags, the addresses and the ports with what each frame should give. Most tests
 * are tables of Case rows passed to check(), which calls decode() and applies the rules that hold
 * for every frame. The rest call decode() directly, for tag counts, flag accessors and unknown
 * link types. Two sweeps cut valid frames at every length, so each boundary between layers is
 * tried from both sides. The tests share only constants and no changing state, so their order does
 * not matter.
 */
#include "detect/decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/frames.h"

namespace tw {
// GoogleTest finds this overload through the namespace of DecodeStop, so it has to stand in tw and
// not in the unnamed namespace below. Failures then print the stop's name instead of its bytes.
void PrintTo(DecodeStop s, std::ostream* os) { *os << decodeStopName(s); }
}  // namespace tw

namespace tw {
namespace {

using namespace test;
using D = DecodeStop;

// Decodes from an exact-size heap copy so that AddressSanitizer sees any
// read past the captured bytes.
DecodedPacket decode(const Bytes& frame, std::uint8_t link, std::size_t prefix = SIZE_MAX) {
  // The default SIZE_MAX is clamped to the frame's size and so means the whole frame. A prefix
  // longer than the frame is harmless here.
  const std::size_t n = std::min(prefix, frame.size());
  std::vector<std::uint8_t> exact(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
  exact.shrink_to_fit();
  return decodeFrame(exact, link);
}

// Unlike decode(), this does not clamp: n must not exceed b.size(), or the range runs past the
// end.
Bytes prefix(const Bytes& b, std::size_t n) {
  return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

// Rows fill this in order and leave the rest at the defaults, so {D::kNotIp} means no layer at all
// and flags not compared. A flags value of 0 is not the same as none: it demands that every flag
// is clear.
struct Want {
  D stop;
  bool ipv4 = false;
  bool ipv6 = false;
  bool tcp = false;
  std::optional<std::uint8_t> flags = std::nullopt;  // checked when set
};

// `frame` starts at the header that `link` names. For the raw types that is the IP header itself.
struct Case {
  std::string name;
  std::uint8_t link;
  Bytes frame;
  Want want;
};

// Holds one row to its Want and to rules that no row has to spell out. The expectations do not
// stop the test, so one bad row does not hide the rows after it.
void check(const Case& c) {
  SCOPED_TRACE(c.name);
  const DecodedPacket p = decode(c.frame, c.link);
  EXPECT_EQ(p.stop, c.want.stop);
  EXPECT_EQ(p.hasIpv4, c.want.ipv4);
  EXPECT_EQ(p.hasIpv6, c.want.ipv6);
  EXPECT_EQ(p.hasTcp, c.want.tcp);
  if (c.want.flags) {
    EXPECT_EQ(p.tcpFlags, *c.want.flags);
  }
  EXPECT_FALSE(p.truncated);  // only the capture knows the wire length
  // A layer counts as present even when its fixed header is cut, and then its addresses are not
  // compared. After any later fault, such as a bad version or a fragment, the addresses must
  // already have been read.
  if (p.hasIpv4 && p.stop != D::kIpv4TooShort) {
    EXPECT_EQ(p.ipv4Src, kSrc);
    EXPECT_EQ(p.ipv4Dst, kDst);
  }
  if (p.hasIpv6 && p.stop != D::kIpv6TooShort) {
    EXPECT_EQ(p.ipv6Src, kSrc6);
    EXPECT_EQ(p.ipv6Dst, kDst6);
  }
  // With no IPv6 layer the source must stay all zero, so nothing from an IPv4 or unknown frame may
  // leak into it.
  if (!p.hasIpv6) {
    EXPECT_EQ(p.ipv6Src, (std::array<std::uint8_t, 16>{}));
  }
  // Ports follow the same rule as addresses: they are compared once the 20 fixed bytes are there,
  // even if the data offset is wrong.
  if (p.hasTcp && p.stop != D::kTcpTooShort) {
    EXPECT_EQ(p.tcpSrcPort, kSrcPort);
    EXPECT_EQ(p.tcpDstPort, kDstPort);
  }
}

constexpr std::uint8_t kSyn = tcpflag::kSyn;
// In the order of Want: no stop, IPv4 present, no IPv6, TCP present, and exactly the SYN flag.
const Want kIpv4Syn{D::kNone, true, false, true, kSyn};

TEST(DecoderTest, EveryLinkTypeReachesTheSyn) {
  const Bytes syn = synIpv4();
  // The null link carries its family in the byte order of the capturing machine, so both orders
  // have to decode. The two raw types have no link header, so the bare packet serves as the frame.
  const Case cases[] = {
      {"ethernet", kLinkEthernet, ethernet(0x0800, syn), kIpv4Syn},
      {"linux cooked", kLinkLinuxSll, sll(0x0800, syn), kIpv4Syn},
      {"raw 12", kLinkRaw, syn, kIpv4Syn},
      {"raw 101", kLinkRawAlt, syn, kIpv4Syn},
      {"null", kLinkNull, nullLink(2, syn), kIpv4Syn},
      {"null, other byte order", kLinkNull, nullLink(2, syn, true), kIpv4Syn},
      {"loop", kLinkLoop, loopLink(2, syn), kIpv4Syn},
  };
  for (const Case& c : cases) check(c);
}

TEST(DecoderTest, FramesThatAreNotIp) {
  const Bytes syn = synIpv4();
  // Several of these rows carry a whole IPv4 SYN, so a decoder that guessed from the contents
  // would wrongly find it. In the 802.3 row the field is 0x0040 = 64, below 0x0600, and is
  // therefore a length and not a type. The raw rows depend on the version in the top four bits:
  // 0x55 gives 5. The short rows end one byte before the 4-byte null and loop headers and the
  // 16-byte cooked header are complete, or are empty.
  const Case cases[] = {
      {"ethernet arp", kLinkEthernet, ethernet(0x0806, Bytes(28, 0)), {D::kNotIp}},
      {"ethernet 802.3 length field", kLinkEthernet, ethernet(0x0040, syn), {D::kNotIp}},
      {"cooked arp", kLinkLinuxSll, sll(0x0806, Bytes(28, 0)), {D::kNotIp}},
      {"raw version 5", kLinkRaw, Bytes{0x55, 0, 0, 20}, {D::kNotIp}},
      {"raw version 0", kLinkRawAlt, Bytes(20, 0), {D::kNotIp}},
      {"null unknown family", kLinkNull, nullLink(7, syn), {D::kNotIp}},
      {"loop is network order only",
       kLinkLoop,
       [&] {
         // These bytes are 2 in little-endian order but 0x02000000 in network order, which is no
         // known family. The same value on a null link would be accepted.
         Bytes f{2, 0, 0, 0};
         append(f, syn);
         return f;
       }(),
       {D::kNotIp}},
      {"ethernet empty", kLinkEthernet, Bytes{}, {D::kLinkTooShort}},
      {"raw empty", kLinkRaw, Bytes{}, {D::kLinkTooShort}},
      {"null 3 bytes", kLinkNull, Bytes{2, 0, 0}, {D::kLinkTooShort}},
      {"loop 3 bytes", kLinkLoop, Bytes{0, 0, 0}, {D::kLinkTooShort}},
      {"cooked 15 bytes", kLinkLinuxSll, Bytes(15, 0), {D::kLinkTooShort}},
  };
  for (const Case& c : cases) check(c);
}

// The capture's type is taken in 8 bits by the caller: 276 (the second
// cooked format) arrives here as 20, which has no decoder, so nothing on such
// a device is ever counted.
TEST(DecoderTest, UnknownLinkTypeHasNoLayers) {
  const Bytes frame = ethernet(0x0800, synIpv4());
  // The frame is a valid Ethernet SYN, so any layer found here would mean that the decoder fell
  // back to Ethernet.
  for (unsigned link : {2u, 20u, 114u, 147u, 255u}) {
    SCOPED_TRACE(link);
    const DecodedPacket p = decode(frame, static_cast<std::uint8_t>(link));
    EXPECT_EQ(p.stop, D::kUnknownLinkType);
    EXPECT_FALSE(p.hasIpv4 || p.hasIpv6 || p.hasTcp);
  }
  EXPECT_EQ(decode(frame, static_cast<std::uint8_t>(276)).stop, D::kUnknownLinkType);
  // An empty frame still gives the unknown type and not a short link header, so the type has to be
  // judged before the length.
  EXPECT_EQ(decode(Bytes{}, 20).stop, D::kUnknownLinkType);
}

TEST(DecoderTest, VlanStacks) {
  const Bytes syn = synIpv4();
  // Each tag adds 4 bytes: 2 of tag control, then the type of what follows. The cooked row ends
  // right after its tag, whose bytes 0x0800 announce IPv4. The IPv4 layer is therefore reported
  // although not one byte of it is there.
  const Case cases[] = {
      {"802.1Q", kLinkEthernet, ethernet(0x0800, syn, {0x8100}), kIpv4Syn},
      {"802.1ad over 802.1Q", kLinkEthernet, ethernet(0x0800, syn, {0x88a8, 0x8100}), kIpv4Syn},
      {"legacy 0x9100 stack", kLinkEthernet, ethernet(0x0800, syn, {0x9100, 0x9100, 0x8100}),
       kIpv4Syn},
      {"arp under a tag", kLinkEthernet, ethernet(0x0806, Bytes(28, 0), {0x8100}), {D::kNotIp}},
      {"tag inside cooked",
       kLinkLinuxSll,
       sll(0x8100, Bytes{0x00, 0x64, 0x08, 0x00}),
       {D::kIpv4TooShort, true}},
      {"eight tags", kLinkEthernet,
       ethernet(0x0800, syn, {0x88a8, 0x8100, 0x8100, 0x8100, 0x8100, 0x8100, 0x8100, 0x8100}),
       kIpv4Syn},
      {"nine tags",
       kLinkEthernet,
       ethernet(0x0800, syn,
                {0x88a8, 0x8100, 0x8100, 0x8100, 0x8100, 0x8100, 0x8100, 0x8100, 0x8100}),
       kIpv4Syn},
  };
  for (const Case& c : cases) check(c);

  EXPECT_EQ(decode(ethernet(0x0800, syn, {0x88a8, 0x8100}), kLinkEthernet).vlanTags, 2);
  // The deepest stack followed still reaches the SYN beneath it.
  const std::vector<std::uint16_t> maxTags(kMaxVlanTags, 0x8100);
  // Exactly kMaxVlanTags tags are still within the limit, which makes it inclusive. The loop below
  // covers the far side.
  const DecodedPacket deepest = decode(ethernet(0x0800, syn, maxTags), kLinkEthernet);
  EXPECT_TRUE(deepest.hasTcp && deepest.syn());
  EXPECT_EQ(deepest.vlanTags, kMaxVlanTags);
  // A stack of more tags stops at the limit, not at the end of the bytes.
  Bytes allTags = ethernet(0x8100, {});
  // Each 4 bytes are a tag that announces another tag (0x8100). With four more than the limit,
  // bytes are left over when the decoder gives up, so the stop cannot be mistaken for a short
  // frame.
  for (unsigned i = 0; i < kMaxVlanTags + 4; ++i) append(allTags, Bytes{0x00, 0x01, 0x81, 0x00});
  const DecodedPacket deep = decode(allTags, kLinkEthernet);
  EXPECT_EQ(deep.stop, D::kVlanTooDeep);
  // The count stays at the limit: the tag that breaks it is not counted.
  EXPECT_EQ(deep.vlanTags, kMaxVlanTags);
}

TEST(DecoderTest, Ipv4HeaderFaultsKeepTheLayerButGiveNoTcp) {
  const Bytes seg = tcp();
  // The header length is the low half of versionIhl in 4-byte words. 0x44 claims 16 bytes, under
  // the minimum of 20. 0x4f claims 60 where only 40 were captured, and 0x46 claims 24 where 22
  // were. A total length of 20 is good for a plain header but too small for one of 24 bytes. In
  // the fragment field 0x2000 means more fragments follow, and the low 13 bits count units of 8
  // bytes, so 185 is offset 1480. 0x4000 (DF) alone makes no fragment; the offset of 1 beside it
  // does.
  const Case cases[] = {
      // Header faults.
      {"version 5 under ipv4 ethertype",
       kLinkEthernet,
       ethernet(0x0800, ipv4(seg, {.versionIhl = 0x55})),
       {D::kIpv4BadVersion, true}},
      {"version 6 under ipv4 ethertype",
       kLinkEthernet,
       ethernet(0x0800, ipv4(seg, {.versionIhl = 0x65})),
       {D::kIpv4BadVersion, true}},
      {"ihl 0",
       kLinkEthernet,
       ethernet(0x0800, ipv4(seg, {.versionIhl = 0x40})),
       {D::kIpv4HeaderTooSmall, true}},
      {"ihl 4",
       kLinkEthernet,
       ethernet(0x0800, ipv4(seg, {.versionIhl = 0x44})),
       {D::kIpv4HeaderTooSmall, true}},
      {"ihl 15 past the capture",
       kLinkRaw,
       ipv4(Bytes(20, 0), {.versionIhl = 0x4f}),
       {D::kIpv4HeaderTruncated, true}},
      {"ihl 6, options cut off",
       kLinkRaw,
       ipv4({}, {.versionIhl = 0x46, .totalLength = 24, .optionBytes = 2}),
       {D::kIpv4HeaderTruncated, true}},
      {"total length below the header",
       kLinkRaw,
       ipv4(seg, {.totalLength = 19}),
       {D::kIpv4BadTotalLength, true}},
      {"total length 0", kLinkRaw, ipv4(seg, {.totalLength = 0}), {D::kIpv4BadTotalLength, true}},
      {"total length below options",
       kLinkRaw,
       ipv4(seg, {.versionIhl = 0x46, .totalLength = 20, .optionBytes = 4}),
       {D::kIpv4BadTotalLength, true}},
      // Fragments, the first one included, and packets with nothing after the header.
      {"first fragment", kLinkRaw, ipv4(seg, {.fragment = 0x2000}), {D::kIpv4Fragment, true}},
      {"middle fragment",
       kLinkRaw,
       ipv4(seg, {.fragment = 0x2000 | 185}),
       {D::kIpv4Fragment, true}},
      {"last fragment", kLinkRaw, ipv4(seg, {.fragment = 185}), {D::kIpv4Fragment, true}},
      {"offset 1 with DF", kLinkRaw, ipv4(seg, {.fragment = 0x4001}), {D::kIpv4Fragment, true}},
      {"no payload", kLinkEthernet, ethernet(0x0800, ipv4({})), {D::kIpv4NoPayload, true}},
      {"no payload after options",
       kLinkRaw,
       ipv4({}, {.versionIhl = 0x46, .optionBytes = 4}),
       {D::kIpv4NoPayload, true}},
      {"payload beyond total length only",
       kLinkRaw,
       ipv4(seg, {.totalLength = 20}),
       {D::kIpv4NoPayload, true}},
      {"udp", kLinkRaw, ipv4(Bytes(8, 0), {.protocol = 17}), {D::kNotTcp, true}},
      {"icmp", kLinkRaw, ipv4(Bytes(8, 0), {.protocol = 1}), {D::kNotTcp, true}},
  };
  // check() also compares the addresses on each of these rows, so a fault after the fixed 20 bytes
  // must not cost the caller the source address.
  for (const Case& c : cases) check(c);
}

TEST(DecoderTest, Ipv4LengthsClampThePayload) {
  // A SYN carrying data, cut by the capture after 1600 bytes: total length
  // says more than is there, and the headers still decode.
  const Bytes bigSyn = ethernet(0x0800, ipv4(tcp({.payloadBytes = 1960})));
  // The whole frame is 14 + 20 + 24 + 1960 = 2018 bytes. After the cut the total length still says
  // 2004 while 1586 bytes remain, so the smaller of the two has to bound the payload.
  const Bytes cut(bigSyn.begin(), bigSyn.begin() + 1600);
  // Ethernet pads short frames to 60 bytes: the padding is not TCP header.
  Bytes padded = ethernet(0x0800, ipv4(tcp({.dataOffsetWords = 6, .optionBytes = 0})));
  // The frame is 14 + 20 + 20 = 54 bytes before padding. Its data offset of 6 words claims a
  // 24-byte TCP header, but the total length leaves 20. Counting the 6 padding bytes would give 26
  // and let the false header pass.
  padded.resize(60, 0x02);
  // A total length of 30 leaves 10 bytes of TCP although more were captured, so the flags have to
  // read 0. The last two rows move the TCP header: 0x47 puts it at byte 28, and 0x4f at byte 60,
  // the furthest that IPv4 allows.
  const Case cases[] = {
      {"cut at 1600 bytes", kLinkEthernet, cut, kIpv4Syn},
      {"padding is not header",
       kLinkEthernet,
       padded,
       {D::kTcpHeaderFault, true, false, true, kSyn}},
      {"total length ends the tcp header early",
       kLinkRaw,
       ipv4(tcp(), {.totalLength = 30}),
       {D::kTcpTooShort, true, false, true, 0}},
      {"options skipped", kLinkRaw, ipv4(tcp(), {.versionIhl = 0x47, .optionBytes = 8}), kIpv4Syn},
      {"maximal header", kLinkRaw, ipv4(tcp(), {.versionIhl = 0x4f, .optionBytes = 40}), kIpv4Syn},
  };
  for (const Case& c : cases) check(c);
}

TEST(DecoderTest, TcpHeaderFaults) {
  // The data offset counts 4-byte words. 0 and 4 fall short of the fixed 20 bytes, and 15 claims
  // 60, more than the segment holds. 5 needs exactly the 20 bytes present, and 7 needs 28, which
  // the 8 option bytes supply. What those options contain does not matter to the result.
  const Case cases[] = {
      // Under 20 bytes the layer is there with every flag clear.
      {"19 bytes", kLinkRaw, ipv4(prefix(tcp(), 19)), {D::kTcpTooShort, true, false, true, 0}},
      {"1 byte", kLinkRaw, ipv4(Bytes{0x9c}), {D::kTcpTooShort, true, false, true, 0}},
      // From 20 bytes on, ports and flags are read whatever the rest says.
      {"data offset 0",
       kLinkRaw,
       ipv4(tcp({.dataOffsetWords = 0})),
       {D::kTcpHeaderFault, true, false, true, kSyn}},
      {"data offset 4",
       kLinkRaw,
       ipv4(tcp({.dataOffsetWords = 4})),
       {D::kTcpHeaderFault, true, false, true, kSyn}},
      {"data offset 15 past the bytes",
       kLinkRaw,
       ipv4(tcp({.dataOffsetWords = 15})),
       {D::kTcpHeaderFault, true, false, true, kSyn}},
      {"data offset 5 exactly", kLinkRaw, ipv4(tcp({.dataOffsetWords = 5, .optionBytes = 0})),
       kIpv4Syn},
      {"malformed options", kLinkRaw, ipv4(tcp({.dataOffsetWords = 7, .optionBytes = 8})),
       kIpv4Syn},
  };
  for (const Case& c : cases) check(c);
  const DecodedPacket shortTcp = decode(ipv4(prefix(tcp(), 19)), kLinkRaw);
  // The ports sit in the first 4 bytes and were captured, yet they stay 0. A TCP header is read as
  // a whole from 20 bytes on or not at all.
  EXPECT_EQ(shortTcp.tcpSrcPort, 0);
  EXPECT_EQ(shortTcp.tcpDstPort, 0);
}

TEST(DecoderTest, FlagsAreReportedAsSent) {
  using namespace tcpflag;
  // syn() is true for a SYN-ACK as well, so telling a connection attempt from its answer takes
  // ack() too. Odd mixtures such as SYN with FIN or RST are passed on unchanged and are not
  // treated as faults.
  struct FlagCase {
    std::uint8_t flags;
    bool syn, ack;
  } cases[] = {
      {kSyn, true, false},        {kSyn | kFin, true, false},
      {kSyn | kRst, true, false}, {kSyn | kPsh | kUrg | kEce | kCwr, true, false},
      {kSyn | kAck, true, true},  {kAck, false, true},
      {kRst, false, false},       {kRst | kAck, false, true},
      {kFin, false, false},       {0, false, false},
      {0xff, true, true},
  };
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(int(c.flags));
    const DecodedPacket p = decode(ethernet(0x0800, ipv4(tcp({.flags = c.flags}))), kLinkEthernet);
    // Without a clean decode the flag comparisons mean nothing, so this one ends the test.
    ASSERT_EQ(p.stop, D::kNone);
    EXPECT_EQ(p.tcpFlags, c.flags);
    EXPECT_EQ(p.syn(), c.syn);
    EXPECT_EQ(p.ack(), c.ack);
  }
}

// Overwrites the IPv6 payload length, bytes 4 and 5 in network order, so 12 becomes 0x00 0x0c. The
// packet has to begin at its IPv6 header, with no link header before it. It is taken by value, so
// the caller's frame stays as it was.
Bytes withPayloadLength(Bytes packet, std::uint16_t length) {
  packet[4] = static_cast<std::uint8_t>(length >> 8);
  packet[5] = static_cast<std::uint8_t>(length);
  return packet;
}

// IPv6 through every layer, one table: each link type, VLAN stacks, each
// extension header and chains of them, fragments, the chain bound, the
// payload length, and every prefix of one frame that has a tag, a chain and
// a TCP header with an option.
TEST(DecoderTest, Ipv6Frames) {
  const Bytes syn6 = ipv6(tcp());
  const Want v6Syn{D::kNone, false, true, true, kSyn};
  const Want v6{D::kNone, false, true};  // stop filled in per row
  // Makes the Want for a frame that reaches IPv6 but no TCP layer. Rows that do reach TCP spell
  // out all their fields.
  auto stop = [&](D d) {
    Want w = v6;
    w.stop = d;
    return w;
  };
  // Exactly as many headers as the decoder walks. With tooLong, one longer, it pins both sides of
  // the bound, whatever kMaxIpv6ExtHeaders is set to.
  const std::vector<Ipv6Ext> longest(kMaxIpv6ExtHeaders, Ipv6Ext{60});
  std::vector<Ipv6Ext> tooLong = longest;
  tooLong.push_back({60});
  // In an Ipv6Ext the first number is the header type and the second its length field. Most types
  // are (length + 1) * 8 bytes long, so {0, 2} is 24. The authentication header counts
  // differently, (length + 2) * 4, so {51, 4} is also 24, and the usual rule would land in the
  // wrong place. The third number is the fragment field: offset in the upper 13 bits, two reserved
  // bits, then M. Two 8-byte headers make a chain of 16 bytes, so payload length 12 ends inside
  // the second, while 16 leaves nothing for TCP.
  std::vector<Case> cases = {
      // Link types.
      {"ethernet", kLinkEthernet, ethernet(0x86dd, syn6), v6Syn},
      {"linux cooked", kLinkLinuxSll, sll(0x86dd, syn6), v6Syn},
      {"raw 12", kLinkRaw, syn6, v6Syn},
      {"raw 101", kLinkRawAlt, syn6, v6Syn},
      {"null 24 (NetBSD, OpenBSD)", kLinkNull, nullLink(24, syn6), v6Syn},
      {"null 28 (FreeBSD)", kLinkNull, nullLink(28, syn6), v6Syn},
      {"null 30 (Darwin)", kLinkNull, nullLink(30, syn6), v6Syn},
      {"null 30, other byte order", kLinkNull, nullLink(30, syn6, true), v6Syn},
      {"null 10 (Linux AF_INET6) is no BSD family", kLinkNull, nullLink(10, syn6), {D::kNotIp}},
      {"loop 24", kLinkLoop, loopLink(24, syn6), v6Syn},
      {"loop 28", kLinkLoop, loopLink(28, syn6), v6Syn},
      {"loop 30", kLinkLoop, loopLink(30, syn6), v6Syn},
      {"loop is network order only", kLinkLoop, [&] {
         // Family 24 in little-endian order. The loop link takes network order only, so this reads
         // as 0x18000000 and matches no family.
         Bytes f{24, 0, 0, 0};
         append(f, syn6);
         return f;
       }(), {D::kNotIp}},
      // VLAN stacks.
      {"802.1Q", kLinkEthernet, ethernet(0x86dd, syn6, {0x8100}), v6Syn},
      {"802.1ad over 802.1Q", kLinkEthernet, ethernet(0x86dd, syn6, {0x88a8, 0x8100}), v6Syn},
      {"tag inside cooked", kLinkLinuxSll, sll(0x8100, [&] {
         // The tag's control bytes, then 0x86dd as the type of the packet that follows. The cooked
         // header itself announces only the tag.
         Bytes b{0x00, 0x64, 0x86, 0xdd};
         append(b, syn6);
         return b;
       }()), v6Syn},
      // Fixed header faults.
      {"39 bytes", kLinkRaw, prefix(syn6, 39), stop(D::kIpv6TooShort)},
      {"version 4 under the ipv6 ethertype", kLinkEthernet, ethernet(0x86dd, ipv6(tcp(), 6, 4)),
       stop(D::kIpv6BadVersion)},
      // Each extension header, alone and chained.
      {"hop-by-hop", kLinkRaw, ipv6Chain({{0}}, tcp()), v6Syn},
      {"hop-by-hop, 24 bytes", kLinkRaw, ipv6Chain({{0, 2}}, tcp()), v6Syn},
      {"routing", kLinkRaw, ipv6Chain({{43, 1}}, tcp()), v6Syn},
      {"destination options", kLinkRaw, ipv6Chain({{60}}, tcp()), v6Syn},
      {"authentication header, 4-byte units", kLinkRaw, ipv6Chain({{51, 4}}, tcp()), v6Syn},
      {"every header in the recommended order", kLinkEthernet,
       ethernet(0x86dd, ipv6Chain({{0}, {60}, {43}, {44}, {51, 1}, {60, 3}}, tcp()), {0x8100}), v6Syn},
      {"syn-ack behind a chain", kLinkRaw,
       ipv6Chain({{0}, {60}}, tcp({.flags = tcpflag::kSyn | tcpflag::kAck})),
       {D::kNone, false, true, true, std::uint8_t(tcpflag::kSyn | tcpflag::kAck)}},
      {"udp behind hop-by-hop", kLinkRaw, ipv6Chain({{0}}, Bytes(8, 0), 17), stop(D::kNotTcp)},
      {"no next header", kLinkRaw, ipv6Chain({{60}}, tcp(), 59), stop(D::kNotTcp)},
      {"esp hides what follows", kLinkRaw, ipv6(tcp(), 50), stop(D::kNotTcp)},
      {"mobility header is not walked", kLinkRaw, ipv6Chain({{135}}, tcp()), stop(D::kNotTcp)},
      // Fragments: only an atomic one (offset 0, M clear) is a whole packet.
      {"atomic fragment", kLinkRaw, ipv6Chain({{44}}, tcp()), v6Syn},
      {"atomic fragment, reserved bits set", kLinkRaw, ipv6Chain({{44, 0, 0x0006}}, tcp()), v6Syn},
      {"first fragment", kLinkRaw, ipv6Chain({{44, 0, 0x0001}}, tcp()), stop(D::kIpv6Fragment)},
      {"middle fragment", kLinkRaw, ipv6Chain({{44, 0, 185 << 3 | 1}}, tcp()), stop(D::kIpv6Fragment)},
      {"last fragment", kLinkRaw, ipv6Chain({{44, 0, 185 << 3}}, tcp()), stop(D::kIpv6Fragment)},
      {"fragment behind hop-by-hop", kLinkRaw, ipv6Chain({{0}, {44, 0, 1}}, tcp()), stop(D::kIpv6Fragment)},
      // The bound on the chain.
      {"longest chain walked", kLinkRaw, ipv6Chain(longest, tcp()), v6Syn},
      {"one header more", kLinkRaw, ipv6Chain(tooLong, tcp()), stop(D::kIpv6ExtTooDeep)},
      // Payload length.
      {"payload length 0", kLinkRaw, withPayloadLength(syn6, 0), stop(D::kIpv6NoPayload)},
      {"jumbogram-shaped: length 0 with hop-by-hop", kLinkRaw,
       withPayloadLength(ipv6Chain({{0}}, tcp()), 0), stop(D::kIpv6BadPayloadLength)},
      {"payload length ends inside the chain", kLinkRaw,
       withPayloadLength(ipv6Chain({{0}, {60}}, tcp()), 12), stop(D::kIpv6BadPayloadLength)},
      {"payload length ends with the chain", kLinkRaw,
       withPayloadLength(ipv6Chain({{0}, {60}}, tcp()), 16), stop(D::kIpv6NoPayload)},
      {"payload length cuts tcp", kLinkRaw, withPayloadLength(syn6, 10),
       {D::kTcpTooShort, false, true, true, 0}},
      {"bytes past the payload length are not header", kLinkRaw, [] {
         // The TCP header claims 24 bytes and the payload length covers 20. The 4 bytes added
         // below form a well-made option that would complete the header, so a decoder that ignored
         // the payload length would report no fault.
         Bytes f = ipv6(tcp({.dataOffsetWords = 6, .optionBytes = 0}));
         append(f, Bytes{2, 4, 5, 0xb4});
         return f;
       }(), {D::kTcpHeaderFault, false, true, true, kSyn}},
      {"payload length beyond a snapshot cut", kLinkRaw, prefix(ipv6(tcp({.payloadBytes = 1960})), 1600), v6Syn},
  };
  // Every prefix: Ethernet 14, a tag 4, IPv6 40, hop-by-hop 8, atomic
  // fragment 8, destination options 16, TCP 24.
  const Bytes full = ethernet(0x86dd, ipv6Chain({{0}, {44}, {60, 1}}, tcp()), {0x8100});
  // The sum is 114. It guards the limits in the loop below, which are written as plain numbers and
  // would be wrong if a builder changed its sizes.
  EXPECT_EQ(full.size(), 14u + 4 + 40 + 8 + 8 + 16 + 24);
  // The upper bound is included, so the last round is the uncut frame, which keeps the default
  // v6Syn.
  for (std::size_t n = 0; n <= full.size(); ++n) {
    Want w = v6Syn;
    // The limits are running sums: 14 after Ethernet, 18 after the tag, 58 after the IPv6 header
    // and 90 after the 32 bytes of chain. At exactly 90 the chain is whole with nothing behind it,
    // a stop of its own. From 91 to 109 TCP is present but too short to read. From 110 the flags
    // are readable, though the 24-byte header is complete only at 114.
    if (n < 14) w = {D::kLinkTooShort};
    else if (n < 18) w = {D::kVlanTooShort};
    else if (n < 58) w = stop(D::kIpv6TooShort);
    else if (n < 90) w = stop(D::kIpv6ExtTooShort);
    else if (n == 90) w = stop(D::kIpv6NoPayload);
    else if (n < 110) w = {D::kTcpTooShort, false, true, true, 0};
    else if (n < 114) w = {D::kTcpHeaderFault, false, true, true, kSyn};
    // The cut frame is a copy of just n bytes, and its length becomes the name, so a failure tells
    // where the cut was.
    cases.push_back({"prefix " + std::to_string(n), kLinkEthernet, prefix(full, n), w});
  }
  for (const Case& c : cases) check(c);
}

// Every prefix of a valid frame stops cleanly, at the layer the cut falls in.
// The SYN carries an MSS option, so its header is 24 bytes.
TEST(DecoderTest, TruncationSweep) {
  // Describes a frame by the sizes that come before its IPv4 header, so that one set of limits
  // serves every link type.
  struct Sweep {
    const char* name;
    std::uint8_t link;
    Bytes frame;
    std::size_t linkBytes;  // up to the first tag, or to the IP header when untagged
    std::size_t tags;
  } sweeps[] = {
      {"ethernet", kLinkEthernet, ethernet(0x0800, synIpv4()), 14, 0},
      {"qinq", kLinkEthernet, ethernet(0x0800, synIpv4(), {0x88a8, 0x8100}), 14, 2},
      {"cooked", kLinkLinuxSll, sll(0x0800, synIpv4()), 16, 0},
      {"cooked with a tag", kLinkLinuxSll, sll(0x8100, Bytes{0x00, 0x07, 0x08, 0x00}), 16, 1},
      {"null", kLinkNull, nullLink(2, synIpv4()), 4, 0},
  };
  // The tagged cooked frame is completed here: tag, then the IPv4 SYN.
  append(sweeps[3].frame, synIpv4());

  for (const Sweep& s : sweeps) {
    // Each tag is 4 bytes. For the qinq frame this is 14 + 8 = 22, and the whole frame is 22 + 20
    // + 24 = 66 bytes.
    const std::size_t ipAt = s.linkBytes + 4 * s.tags;
    // A frame of any other size would shift the limits below and give misleading failures, so the
    // test ends here instead.
    ASSERT_EQ(s.frame.size(), ipAt + 20 + 24) << s.name;
    for (std::size_t n = 0; n <= s.frame.size(); ++n) {
      SCOPED_TRACE(std::string(s.name) + " prefix " + std::to_string(n));
      // What the uncut frame gives. Each shorter length replaces it in the chain below, which
      // depends on going from the smallest limit upwards.
      Want w{D::kNone, true, false, true, kSyn};
      if (n < s.linkBytes) {
        w = {D::kLinkTooShort};
      } else if (n < ipAt) {
        // Untagged frames never come here, since their ipAt equals linkBytes.
        w = {D::kVlanTooShort};
      } else if (n < ipAt + 20) {
        w = {D::kIpv4TooShort, true};
      } else if (n == ipAt + 20) {
        // The one length at which the IPv4 header is complete and no byte follows. One byte more
        // already makes a TCP layer.
        w = {D::kIpv4NoPayload, true};
      } else if (n < ipAt + 40) {
        w = {D::kTcpTooShort, true, false, true, 0};
      } else if (n < ipAt + 44) {
        // The 20 fixed bytes are there, so the SYN counts, but the data offset claims 24 and the
        // option is still cut.
        w = {D::kTcpHeaderFault, true, false, true, kSyn};
      }
      // The cut is made by decode() itself, so a read even one byte beyond n lies outside the heap
      // block, where AddressSanitizer reports it.
      const DecodedPacket p = decode(s.frame, s.link, n);
      EXPECT_EQ(p.stop, w.stop);
      EXPECT_EQ(p.hasIpv4, w.ipv4);
      EXPECT_EQ(p.hasTcp, w.tcp);
      if (w.flags) {
        EXPECT_EQ(p.tcpFlags, *w.flags);
      }
      EXPECT_FALSE(p.hasIpv6);
    }
  }
}

}  // namespace
}  // namespace tw
