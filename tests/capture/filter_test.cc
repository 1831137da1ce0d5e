// The kernel filter against "tcp": the same capture files, read through the
// reading thread and the real decoder, must give the same count per source
// whichever of the two filters is installed. The files hold the decoder
// tests' edge frames, every prefix of a SYN, and random frames, under every
// link type a capture can have.
#include <linux/filter.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ip_network.h"
#include "common/ipv4_text.h"
#include "detect/capture.h"
#include "detect/capture_filter.h"
#include "detect/decoder.h"
#include "tests/support/frames.h"

namespace tw {
namespace {

using namespace test;

// What detection leaves out besides what is not an attempt.
struct Exclusions {
  std::set<std::int64_t> ports;
  std::set<std::string> whitelist;  // compared as text, exactly as written
  std::set<IpNetwork> networks;
};

std::set<IpNetwork> networks(const std::vector<std::string>& texts) {
  std::set<IpNetwork> out;
  for (const std::string& t : texts) out.insert(parseIpNetwork(t).value());
  return out;
}

bool isAttempt(const DecodedPacket& p) { return p.hasTcp && p.syn() && !p.ack() && p.hasIpv4; }

bool isExcluded(const DecodedPacket& p, const Exclusions& x) {
  Ipv4TextBuffer buf;
  for (const IpNetwork& n : x.networks) {
    if (n.containsIpv4(p.ipv4Src)) return true;
  }
  return x.whitelist.count(std::string(ipv4Text(p.ipv4Src, buf))) == 1 || x.ports.count(p.tcpDstPort) == 1;
}

using Source6 = std::array<std::uint8_t, 16>;

bool isAttempt6(const DecodedPacket& p) { return p.hasTcp && p.syn() && !p.ack() && p.hasIpv6; }

bool inIpv6Network(const IpNetwork& n, const Source6& a) {
  if (n.isIpv4()) return false;
  for (int bit = 0; bit < n.prefixLength; ++bit) {
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
    if ((n.bytes[bit / 8] & mask) != (a[bit / 8] & mask)) return false;
  }
  return true;
}

bool isWhitelisted6(const DecodedPacket& p, const Exclusions& x) {
  for (const IpNetwork& n : x.networks) {
    if (inIpv6Network(n, p.ipv6Src)) return true;
  }
  return false;
}

struct Tally {
  std::map<std::uint32_t, int> perSource;
  std::map<Source6, int> perSource6;  // IPv6 attempts not whitelisted or to an ignored port
  std::size_t whitelisted6Passed = 0;  // well-formed IPv6 attempts from a whitelisted network
  std::size_t passed = 0;  // frames the filter let through
  // Of those, well-formed attempts that detection leaves out: a filter that
  // holds the exclusions lets none of them through.
  std::size_t excludedPassed = 0;
};

class ScratchFile {
 public:
  explicit ScratchFile(const std::string& tag)
      : path_((std::filesystem::temp_directory_path() /
               ("tw-filter-" + tag + "-" + std::to_string(::getpid()) + ".pcap"))
                  .string()) {}
  ~ScratchFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void writeCapture(const std::string& path, int dlt, const std::vector<Bytes>& frames) {
  pcap_t* dead = pcap_open_dead(dlt, 65535);
  ASSERT_NE(dead, nullptr);
  pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
  ASSERT_NE(dumper, nullptr) << pcap_geterr(dead);
  for (const Bytes& f : frames) {
    pcap_pkthdr h{};
    h.caplen = h.len = static_cast<bpf_u_int32>(f.size());
    pcap_dump(reinterpret_cast<u_char*>(dumper), &h, f.data());
  }
  pcap_dump_close(dumper);
  pcap_close(dead);
}

Tally countThrough(const std::string& path, const std::string& filter, const Exclusions& x) {
  Tally t;
  auto handle = CaptureHandle::openOffline(path);
  EXPECT_TRUE(handle) << (handle ? "" : handle.error().message());
  if (!handle) return t;
  const Status s = (*handle)->setFilter(filter.c_str());
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  (*handle)->startReader();
  PacketQueue& q = (*handle)->queue();
  while (const PacketSlot* slot = q.front()) {
    ++t.passed;
    const DecodedPacket& p = slot->decoded;
    if (isAttempt(p) && !isExcluded(p, x)) ++t.perSource[p.ipv4Src];
    if (isAttempt(p) && isExcluded(p, x) && p.stop == DecodeStop::kNone) ++t.excludedPassed;
    if (isAttempt6(p) && !isWhitelisted6(p, x) && x.ports.count(p.tcpDstPort) == 0) ++t.perSource6[p.ipv6Src];
    if (isAttempt6(p) && isWhitelisted6(p, x) && p.stop == DecodeStop::kNone) ++t.whitelisted6Passed;
    q.pop();
  }
  (*handle)->joinReader();
  return t;
}

// IPv4 packets (no link header): the decoder tests' edge cases.
std::vector<Bytes> edgePackets() {
  std::vector<Bytes> out;
  for (unsigned flags = 0; flags < 256; ++flags) out.push_back(ipv4(tcp({.flags = std::uint8_t(flags)})));
  for (std::uint8_t words = 0; words < 16; ++words) out.push_back(ipv4(tcp({.dataOffsetWords = words})));
  out.push_back(ipv4(tcp({.dataOffsetWords = 7, .optionBytes = 8})));  // malformed options
  for (std::uint8_t ihl = 0x40; ihl <= 0x4f; ++ihl) {
    const std::size_t optionBytes = ihl >= 0x45 ? (ihl - 0x45u) * 4 : 0;
    out.push_back(ipv4(tcp(), {.versionIhl = ihl, .optionBytes = optionBytes}));
    out.push_back(ipv4(tcp(), {.versionIhl = ihl}));  // options claimed, not there
  }
  for (std::uint16_t frag : {0x0000, 0x4000, 0x2000, 0x2000 | 185, 185, 0x4001, 0x8000, 0x6000, 0x1fff})
    out.push_back(ipv4(tcp(), {.fragment = frag}));
  for (int total : {0, 19, 20, 21, 30, 33, 34, 39, 40, 44, 45, 9999})
    out.push_back(ipv4(tcp(), {.totalLength = total}));
  for (std::uint8_t proto : {1, 17, 0, 255}) out.push_back(ipv4(tcp(), {.protocol = proto}));
  for (std::uint8_t vi : {0x55, 0x65, 0x05, 0xf5}) out.push_back(ipv4(tcp(), {.versionIhl = vi}));
  out.push_back(ipv4({}));                                   // no payload
  out.push_back(ipv4(tcp({.payloadBytes = 1960})));          // cut at the snapshot length
  const Bytes syn = synIpv4();
  for (std::size_t n = 0; n < syn.size(); ++n) out.push_back(Bytes(syn.begin(), syn.begin() + n));
  const Bytes withOptions = ipv4(tcp(), {.versionIhl = 0x47, .optionBytes = 8});
  for (std::size_t n = 20; n < withOptions.size(); ++n)
    out.push_back(Bytes(withOptions.begin(), withOptions.begin() + n));
  return out;
}

std::vector<Bytes> ipv6Packets() {
  return {ipv6(tcp()), ipv6(tcp({.flags = tcpflag::kSyn | tcpflag::kAck})), ipv6(Bytes(8, 0), 0),
          ipv6(tcp(), 6, 4)};
}

// One link type: how it wraps an IPv4 and an IPv6 packet.
struct Link {
  const char* name;
  int dlt;
  Bytes (*wrap4)(const Bytes&);
  Bytes (*wrap6)(const Bytes&);
  std::vector<Bytes> extra;  // frames only this link type can have
};

std::vector<Link> links() {
  const Bytes syn = synIpv4();
  Bytes padded = ethernet(0x0800, ipv4(tcp({.dataOffsetWords = 6, .optionBytes = 0})));
  padded.resize(60, 0x02);
  Bytes emptyPadded = ethernet(0x0800, ipv4({}));
  emptyPadded.resize(60, 0x12);  // padding that looks like SYN flags
  return {
      {"ethernet", DLT_EN10MB, [](const Bytes& p) { return ethernet(0x0800, p); },
       [](const Bytes& p) { return ethernet(0x86dd, p); },
       {ethernet(0x0800, syn, {0x8100}), ethernet(0x0800, syn, {0x88a8, 0x8100}),
        ethernet(0x0800, syn, {0x9100}), ethernet(0x0806, Bytes(28, 0)), ethernet(0x0040, syn),
        padded, emptyPadded}},
      {"cooked", DLT_LINUX_SLL, [](const Bytes& p) { return sll(0x0800, p); },
       [](const Bytes& p) { return sll(0x86dd, p); },
       {sll(0x8100, [&] {
          Bytes b{0x00, 0x64, 0x08, 0x00};
          append(b, syn);
          return b;
        }()),
        sll(0x0806, Bytes(28, 0)), Bytes(15, 0)}},
      {"raw", DLT_RAW, [](const Bytes& p) { return p; }, [](const Bytes& p) { return p; }, {}},
      {"null", DLT_NULL, [](const Bytes& p) { return nullLink(2, p); },
       [](const Bytes& p) { return nullLink(24, p); }, {nullLink(2, syn, true), nullLink(7, syn)}},
      {"loop", DLT_LOOP, [](const Bytes& p) { return loopLink(2, p); },
       [](const Bytes& p) { return loopLink(24, p); }, {}},
  };
}

// Sets the IPv4 source, and the TCP destination port where the header
// length says it is, of a packet long enough to have them.
Bytes withSource(Bytes packet, std::uint32_t src, int dstPort = -1) {
  if (packet.size() >= 16 && (packet[0] >> 4) == 4) {
    for (int i = 0; i < 4; ++i) packet[12 + i] = static_cast<std::uint8_t>(src >> (24 - 8 * i));
    const std::size_t at = std::size_t{packet[0] & 0x0fu} * 4 + 2;
    if (dstPort >= 0 && packet.size() >= at + 2) {
      packet[at] = static_cast<std::uint8_t>(dstPort >> 8);
      packet[at + 1] = static_cast<std::uint8_t>(dstPort);
    }
  }
  return packet;
}

// Ports around the edges of the ignored ones below.
constexpr int kPortPool[] = {0, 1, 21, 22, 23, 80, 443, 999, 1000, 1005, 1010, 1011, 8080, 65534, 65535};

// The filter against "tcp", each with detection's own checks after it: the
// plain filter, one with ignored ports and whitelisted sources in it, and
// one with more of them than go into a filter.
struct FilterCase {
  const char* name;
  Exclusions exclusions;
  bool inFilter;  // the exclusions go into the filter
};

std::vector<FilterCase> filterCases() {
  std::set<std::int64_t> many;
  for (std::int64_t p = 0; p < 2 * static_cast<std::int64_t>(maxFilterTerms()) + 4; p += 2) many.insert(p);
  const std::set<IpNetwork> ours =
      networks({"203.0.113.16/28", "203.0.113.16/29", "203.0.113.40/30", "203.0.113.47/32", "2001:db8::/32"});
  // As many networks as the filter takes terms, most far from the sources.
  std::vector<std::string> texts = {"203.0.113.16/28", "203.0.113.40/30"};
  for (std::size_t i = 0; texts.size() < maxFilterTerms(); ++i) texts.push_back("100.64." + std::to_string(i) + ".0/24");
  const std::set<IpNetwork> full = networks(texts);
  return {
      {"no exclusions", {}, true},
      {"ports and whitelist",
       {{-1, 0, 22, 443, 1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010, 65535, 65536},
        // Only the first is canonical text; the others never match a source.
        {"203.0.113.5", "203.0.113.06", " 203.0.113.7", "203.0.113.8 ", "::1", "203.0.113"},
        {}},
       true},
      {"more terms than a filter takes", {many, {"203.0.113.9"}, {}}, false},
      // Sources are 203.0.113.0 to .47: networks cover some of them, nested,
      // beside an address they hold, and at their edges.
      {"networks", {{22}, {"203.0.113.17", "203.0.113.5"}, ours}, true},
      {"256 terms, networks", {{}, {}, full}, true},
      {"257 terms, networks", {{22}, {}, full}, false},
  };
}

TEST(KernelFilter, ConnectionAttemptFilterText) {
  EXPECT_EQ(connectionAttemptFilter({}, {}), connectionAttemptFilterBase());
  EXPECT_EQ(connectionAttemptFilter({22, 80, 81, 82, 65535, 70000, -3},
                                    Whitelist(std::set<std::string>{"10.0.0.1", "10.0.0.01", "x"})),
            std::string(connectionAttemptFilterBase()) +
                " and not (tcp[2:2] = 22 or (tcp[2:2] >= 80 and tcp[2:2] <= 82) or tcp[2:2] = 65535"
                " or ip[12:4] = 167772161)");
  EXPECT_EQ(connectionAttemptFilter(filterCases()[2].exclusions.ports, {}), connectionAttemptFilterBase());
  // A network is one term: the source under its mask; an address inside a
  // network and a network inside another add none.
  EXPECT_EQ(connectionAttemptFilter({}, Whitelist(std::set<std::string>{"10.1.2.3", "192.0.2.1"},
                                                  networks({"10.0.0.0/8", "10.1.0.0/16", "198.51.100.7/32",
                                                            "224.0.0.0/3", "2001:db8::/32"}))),
            std::string(connectionAttemptFilterBase()) +
                " and not (ip[12:4] = 3221225985 or ip[12:4] & 4278190080 = 167772160"
                " or ip[12:4] = 3325256711 or ip[12:4] & 3758096384 = 3758096384)");
  EXPECT_EQ(connectionAttemptFilter({}, Whitelist({}, networks({"0.0.0.0/0"}))),
            std::string(connectionAttemptFilterBase()) + " and not (ip[12:4] & 0 = 0)");
}

TEST(KernelFilter, CountsAsTcpDoesOnEveryLinkType) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto source = [&] { return 0xcb007100u + static_cast<std::uint32_t>(pick(48)); };  // 203.0.113.x
  auto port = [&] { return kPortPool[pick(std::size(kPortPool))]; };

  const std::vector<Bytes> edges = edgePackets();
  for (const Link& link : links()) {
    SCOPED_TRACE(link.name);
    std::vector<Bytes> frames;
    for (const Bytes& p : edges) frames.push_back(link.wrap4(withSource(p, source(), pick(2) ? port() : -1)));
    for (const Bytes& p : ipv6Packets()) frames.push_back(link.wrap6(p));
    frames.insert(frames.end(), link.extra.begin(), link.extra.end());

    // Random frames: SYNs, replies and plain ACKs with a few bytes changed
    // anywhere in their headers and a random cut, and plain noise.
    const Bytes base[] = {synIpv4(), ipv4(tcp({.flags = tcpflag::kAck})),
                          ipv4(tcp({.flags = tcpflag::kSyn | tcpflag::kAck})),
                          ipv4(tcp(), {.versionIhl = 0x46, .optionBytes = 4})};
    for (int i = 0; i < 20000; ++i) {
      Bytes f = link.wrap4(withSource(base[pick(std::size(base))], source(), port()));
      for (std::size_t k = pick(4); k > 0; --k) f[pick(std::min<std::size_t>(f.size(), 64))] ^= std::uint8_t(1 + pick(255));
      if (pick(4) == 0) f.resize(pick(f.size() + 1));
      frames.push_back(std::move(f));
    }
    for (int i = 0; i < 2000; ++i) {
      Bytes f(pick(80));
      for (auto& b : f) b = static_cast<std::uint8_t>(rng());
      frames.push_back(std::move(f));
    }

    ScratchFile file(link.name);
    writeCapture(file.path(), link.dlt, frames);
    for (const FilterCase& c : filterCases()) {
      SCOPED_TRACE(c.name);
      const Exclusions& x = c.exclusions;
      const Tally tcp = countThrough(file.path(), "tcp", x);
      const Tally ours =
          countThrough(file.path(), connectionAttemptFilter(x.ports, Whitelist(x.whitelist, x.networks)), x);
      EXPECT_EQ(ours.perSource, tcp.perSource);
      // The comparison means something: many attempts from many sources, and
      // the new filter leaves out much of what "tcp" lets through.
      int attempts = 0;
      for (const auto& [src, n] : tcp.perSource) attempts += n;
      EXPECT_GT(attempts, 1000);
      EXPECT_GT(tcp.perSource.size(), 40u);
      EXPECT_LT(ours.passed * 10, tcp.passed * 7) << ours.passed << " of " << tcp.passed;
      if (c.inFilter) {
        EXPECT_EQ(ours.excludedPassed, 0u);
      } else {
        EXPECT_GT(ours.excludedPassed, 0u);
      }
      EXPECT_EQ(tcp.excludedPassed > 0, !x.ports.empty() || !x.networks.empty());
    }
  }
}

// IPv6 packets with the source `src`, and, where TCP follows the fixed
// header directly, the destination port `dstPort`.
Bytes withSource6(Bytes packet, const Source6& src, int dstPort = -1) {
  if (packet.size() >= 24 && (packet[0] >> 4) == 6) {
    std::copy(src.begin(), src.end(), packet.begin() + 8);
    if (dstPort >= 0 && packet[6] == 6 && packet.size() >= 44) {
      packet[42] = static_cast<std::uint8_t>(dstPort >> 8);
      packet[43] = static_cast<std::uint8_t>(dstPort);
    }
  }
  return packet;
}

Source6 v6(std::initializer_list<std::uint16_t> groups) {  // leading groups; the rest 0
  Source6 a{};
  std::size_t i = 0;
  for (std::uint16_t g : groups) {
    a[i++] = static_cast<std::uint8_t>(g >> 8);
    a[i++] = static_cast<std::uint8_t>(g);
  }
  return a;
}

std::vector<IpNetwork> ipv6Networks(const std::vector<std::string>& texts) {
  std::vector<IpNetwork> out;
  for (const std::string& t : texts) out.push_back(parseIpNetwork(t).value());
  return out;
}

// Compiled on a handle of a capture file of that link type, as the reader's
// own handle compiles it: libpcap tests every BSD value of AF_INET6 under
// null and loop framing only when it reads a file (a live Linux device never
// has that framing).
bool passes(const std::string& filter, int dlt, const Bytes& frame) {
  ScratchFile file("dlt" + std::to_string(dlt));
  writeCapture(file.path(), dlt, {});
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* handle = pcap_open_offline(file.path().c_str(), errbuf);
  EXPECT_NE(handle, nullptr) << errbuf;
  if (handle == nullptr) return false;
  bpf_program program{};
  EXPECT_EQ(pcap_compile(handle, &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN), 0) << pcap_geterr(handle);
  pcap_pkthdr h{};
  h.caplen = h.len = static_cast<bpf_u_int32>(frame.size());
  const bool pass = pcap_offline_filter(&program, &h, frame.data()) != 0;
  pcap_freecode(&program);
  pcap_close(handle);
  return pass;
}

TEST(KernelFilter, Ipv6FilterText) {
  const std::set<std::int64_t> ports = {22, 80, 81};
  const Whitelist whitelist(std::set<std::string>{"10.0.0.1"}, networks({"10.0.0.0/8", "2001:db8::/32"}));
  const std::vector<IpNetwork> six =
      ipv6Networks({"2001:db8::/32", "2001:db8:1::/48", "fe80::1/128", "::/0", "10.0.0.0/8"});
  // Off: the IPv4 filter, character for character.
  EXPECT_EQ(connectionAttemptFilter(ports, whitelist, six, false), connectionAttemptFilter(ports, whitelist));
  EXPECT_EQ(connectionAttemptFilter({}, Whitelist(std::set<std::string>{}), {}, false), connectionAttemptFilterBase());
  // On: the IPv4 filter or the IPv6 part; "::/0" holds every other network.
  EXPECT_EQ(connectionAttemptFilter(ports, whitelist, six, true),
            "(" + connectionAttemptFilter(ports, whitelist) +
                ") or (ip6 and ((ip6[6] = 6 and ip6[53] & (tcp-syn|tcp-ack) = tcp-syn"
                " and not (ip6[42:2] = 22 or (ip6[42:2] >= 80 and ip6[42:2] <= 81)))"
                " or ip6[6] = 0 or ip6[6] = 43 or ip6[6] = 44 or ip6[6] = 51 or ip6[6] = 60)"
                " and not (ip6[8:4] & 0 = 0))");
  EXPECT_EQ(connectionAttemptFilter({}, Whitelist(std::set<std::string>{}),
                                    ipv6Networks({"2001:db8:1:2::/63", "fe80::1/128", "2001:db8:1:2::/64"}), true),
            "(" + std::string(connectionAttemptFilterBase()) +
                ") or (ip6 and ((ip6[6] = 6 and ip6[53] & (tcp-syn|tcp-ack) = tcp-syn)"
                " or ip6[6] = 0 or ip6[6] = 43 or ip6[6] = 44 or ip6[6] = 51 or ip6[6] = 60)"
                " and not ((ip6[8:4] = 536939960 and ip6[12:4] & 4294967294 = 65538)"
                " or (ip6[8:4] = 4269801472 and ip6[12:4] = 0 and ip6[16:4] = 0 and ip6[20:4] = 1)))");
}

// Each family's part keeps its terms while they fit, on its own: ports
// count in both, IPv6 networks only in the IPv6 part.
TEST(KernelFilter, Ipv6TermsBoundedApart) {
  const std::string directOnly =
      "ip6 and ((ip6[6] = 6 and ip6[53] & (tcp-syn|tcp-ack) = tcp-syn)"
      " or ip6[6] = 0 or ip6[6] = 43 or ip6[6] = 44 or ip6[6] = 51 or ip6[6] = 60)";
  std::vector<std::string> texts;
  for (std::size_t i = 0; texts.size() < maxFilterTerms(); ++i) texts.push_back("2001:db8:" + std::to_string(i + 1) + "::/48");
  const Whitelist none{std::set<std::string>{}};
  const std::string fits = connectionAttemptFilter({}, none, ipv6Networks(texts), true);
  EXPECT_NE(fits.find(directOnly + " and not ("), std::string::npos);
  // One port more: 257 IPv6 terms, 1 IPv4 term.
  EXPECT_EQ(connectionAttemptFilter({22}, none, ipv6Networks(texts), true),
            "(" + connectionAttemptFilter({22}, none) + ") or (" + directOnly + ")");
  // IPv4 past its bound, IPv6 within it.
  std::set<std::string> many;
  for (std::size_t i = 0; i <= maxFilterTerms(); ++i) many.insert("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250));
  ASSERT_GT(Whitelist(many).addresses().size(), maxFilterTerms());
  EXPECT_EQ(connectionAttemptFilter({}, Whitelist(many), ipv6Networks({"fe80::1/128"}), true),
            "(" + std::string(connectionAttemptFilterBase()) + ") or (" + directOnly +
                " and not ((ip6[8:4] = 4269801472 and ip6[12:4] = 0 and ip6[16:4] = 0 and ip6[20:4] = 1)))");
}

// Crafted frames through the compiled program, on every link type: what the
// IPv6 part passes, and that without it IPv6 is left out as before.
TEST(KernelFilter, Ipv6AttemptsPassAndTheRestStaysInTheKernel) {
  const std::set<std::int64_t> ignored = {22, 1000, 1001, 1002};
  const std::vector<IpNetwork> six = ipv6Networks({"2001:db8:77::/48", "2001:db8:0:5::9/128"});
  const Whitelist none{std::set<std::string>{}};
  const std::string on = connectionAttemptFilter(ignored, none, six, true);
  const std::string off = connectionAttemptFilter(ignored, none, six, false);
  const Source6 scanner = v6({0x2001, 0xdb8, 0, 5, 0, 0, 0, 1});
  const Bytes syn = tcp();
  constexpr std::uint8_t kSynAck = tcpflag::kSyn | tcpflag::kAck;
  struct Row {
    const char* name;
    Bytes packet;
    bool passOn;
  } rows[] = {
      {"syn", withSource6(ipv6(syn), scanner), true},
      {"syn+fin", withSource6(ipv6(tcp({.flags = tcpflag::kSyn | tcpflag::kFin})), scanner), true},
      {"syn-ack", withSource6(ipv6(tcp({.flags = kSynAck})), scanner), false},
      {"ack", withSource6(ipv6(tcp({.flags = tcpflag::kAck})), scanner), false},
      {"tcp header cut before its flags", withSource6(ipv6(Bytes(syn.begin(), syn.begin() + 13)), scanner), false},
      {"udp", withSource6(ipv6(udp(5353, 5353)), scanner), false},
      {"icmpv6", withSource6(ipv6(Bytes(8, 0), 58), scanner), false},
      {"ignored port", withSource6(ipv6(syn), scanner, 22), false},
      {"ignored range's end", withSource6(ipv6(syn), scanner, 1002), false},
      {"port beside the range", withSource6(ipv6(syn), scanner, 1003), true},
      {"whitelisted network", withSource6(ipv6(syn), v6({0x2001, 0xdb8, 0x77, 0xffff, 1})), false},
      {"whitelisted address", withSource6(ipv6(syn), v6({0x2001, 0xdb8, 0, 5, 0, 0, 0, 9})), false},
      {"beside the whitelisted address", withSource6(ipv6(syn), v6({0x2001, 0xdb8, 0, 5, 0, 0, 0, 8})), true},
      {"beside the whitelisted network", withSource6(ipv6(syn), v6({0x2001, 0xdb8, 0x78})), true},
      // Behind extension headers the decoder judges: what opens a chain passes.
      {"syn behind hop-by-hop", withSource6(ipv6Chain({{0}}, syn), scanner), true},
      {"syn-ack behind destination options", withSource6(ipv6Chain({{60}}, tcp({.flags = kSynAck})), scanner), true},
      {"behind routing, to an ignored port", withSource6(ipv6Chain({{43}}, tcp({.dstPort = 22})), scanner), true},
      {"behind AH", withSource6(ipv6Chain({{51, 1}}, syn), scanner), true},
      {"a fragment", withSource6(ipv6Chain({{44, 0, 1}}, syn), scanner), true},
      {"behind hop-by-hop, whitelisted", withSource6(ipv6Chain({{0}}, syn), v6({0x2001, 0xdb8, 0x77})), false},
      {"behind esp", withSource6(ipv6(syn, 50), scanner), false},
  };
  struct L {
    const char* name;
    int dlt;
    Bytes (*wrap)(const Bytes&);
  } links[] = {
      {"ethernet", DLT_EN10MB, [](const Bytes& p) { return ethernet(0x86dd, p); }},
      {"cooked", DLT_LINUX_SLL, [](const Bytes& p) { return sll(0x86dd, p); }},
      {"raw", DLT_RAW, [](const Bytes& p) { return p; }},
      {"null 28", DLT_NULL, [](const Bytes& p) { return nullLink(28, p); }},
      {"null 30", DLT_NULL, [](const Bytes& p) { return nullLink(30, p); }},
      {"loop 24", DLT_LOOP, [](const Bytes& p) { return loopLink(24, p); }},
  };
  for (const L& link : links) {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(link.name) + ": " + r.name);
      const Bytes frame = link.wrap(r.packet);
      EXPECT_EQ(passes(on, link.dlt, frame), r.passOn);
      EXPECT_FALSE(passes(off, link.dlt, frame));
    }
    // IPv4 is judged as without the option.
    SCOPED_TRACE(link.name);
    const int dlt = link.dlt;
    auto wrap4 = [&](const Bytes& p) {
      return dlt == DLT_EN10MB ? ethernet(0x0800, p) : dlt == DLT_LINUX_SLL ? sll(0x0800, p)
                           : dlt == DLT_RAW ? p : dlt == DLT_NULL ? nullLink(2, p) : loopLink(2, p);
    };
    for (const Bytes& p : {synIpv4(), ipv4(tcp({.dstPort = 22})), ipv4(tcp({.flags = kSynAck}))}) {
      EXPECT_EQ(passes(on, dlt, wrap4(p)), passes(off, dlt, wrap4(p)));
    }
    EXPECT_TRUE(passes(on, dlt, wrap4(synIpv4())));
  }
}

// The largest filter the term bounds allow, on every link type, still fits
// in what the kernel takes: 256 IPv4 terms beside 256 IPv6 networks that
// share no word (so no comparison is merged).
TEST(KernelFilter, LargestDualStackFilterFitsTheKernel) {
  std::set<IpNetwork> four;
  for (int i = 0; i < 256; ++i) four.insert(parseIpNetwork("10." + std::to_string(i) + ".0.0/23").value());
  std::vector<IpNetwork> six;
  for (int i = 0; i < 256; ++i) {
    IpNetwork n;
    n.family = IpNetwork::Family::kIpv6;
    for (int b = 0; b < 16; ++b) n.bytes[b] = static_cast<std::uint8_t>(i * 37 + b * 101 + i * b);
    n.bytes[15] &= 0xfe;
    n.prefixLength = 127;
    six.push_back(n);
  }
  const std::string filter = connectionAttemptFilter({}, Whitelist(std::set<std::string>{}, four), six, true);
  ASSERT_NE(filter.find("ip6[20:4] & 4294967294"), std::string::npos);  // the IPv6 terms went in
  for (int dlt : {DLT_EN10MB, DLT_LINUX_SLL, DLT_RAW, DLT_NULL, DLT_LOOP}) {
    SCOPED_TRACE(dlt);
    pcap_t* dead = pcap_open_dead(dlt, static_cast<int>(kSnapLenBytes));
    bpf_program program{};
    ASSERT_EQ(pcap_compile(dead, &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN), 0) << pcap_geterr(dead);
    EXPECT_LE(program.bf_len, unsigned{BPF_MAXINSNS});
    EXPECT_GT(program.bf_len, 2000u);  // not merged into something small
    pcap_freecode(&program);
    pcap_close(dead);
  }
}

// The IPv6 part against no filter at all: through the reading thread and
// the decoder, every IPv6 attempt detection would count is counted the same
// per source, on every link type, for SYNs, replies, chains and fragments
// with bytes changed and cuts; whitelisted sources never pass.
TEST(KernelFilter, Ipv6CountsAsNoFilterDoes) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // 2001:db8:0:N::M: N 0 to 5, M 0 to 7; 2001:db8:0:3::/64 and
  // 2001:db8:0:4::5 are whitelisted below.
  auto source = [&] {
    return v6({0x2001, 0xdb8, 0, std::uint16_t(pick(6)), 0, 0, 0, std::uint16_t(pick(8))});
  };
  auto port = [&] { return kPortPool[pick(std::size(kPortPool))]; };
  const Exclusions x{{22, 443, 1000, 1001, 1002, 1003, 1004, 1005}, {},
                     networks({"2001:db8:0:3::/64", "2001:db8:0:4::5/128", "198.51.100.0/24"})};
  const std::vector<IpNetwork> six(x.networks.begin(), x.networks.end());
  constexpr std::uint8_t kSynAck = tcpflag::kSyn | tcpflag::kAck;
  const Bytes base[] = {ipv6(tcp()),
                        ipv6(tcp({.flags = tcpflag::kAck})),
                        ipv6(tcp({.flags = kSynAck})),
                        ipv6Chain({{0}}, tcp()),
                        ipv6Chain({{0}, {60, 1}, {43}}, tcp()),
                        ipv6Chain({{44}}, tcp()),
                        ipv6Chain({{44, 0, 1}}, tcp()),
                        ipv6Chain({{51, 1}}, tcp({.flags = kSynAck})),
                        ipv6(udp(1, 2, 4), 17)};
  for (const Link& link : links()) {
    SCOPED_TRACE(link.name);
    std::vector<Bytes> frames;
    for (int i = 0; i < 20000; ++i) {
      Bytes f = link.wrap6(withSource6(base[pick(std::size(base))], source(), port()));
      for (std::size_t k = pick(3); k > 0; --k) f[pick(std::min<std::size_t>(f.size(), 80))] ^= std::uint8_t(1 + pick(255));
      if (pick(4) == 0) f.resize(pick(f.size() + 1));
      frames.push_back(std::move(f));
    }
    ScratchFile file(std::string("v6-") + link.name);
    writeCapture(file.path(), link.dlt, frames);
    const Tally all = countThrough(file.path(), "", x);
    const Tally ours =
        countThrough(file.path(), connectionAttemptFilter(x.ports, Whitelist(x.whitelist, x.networks), six, true), x);
    EXPECT_EQ(ours.perSource6, all.perSource6);
    EXPECT_EQ(ours.whitelisted6Passed, 0u);
    int attempts = 0;
    for (const auto& [src, n] : all.perSource6) attempts += n;
    EXPECT_GT(attempts, 3000);
    EXPECT_GT(all.perSource6.size(), 30u);
    EXPECT_GT(all.whitelisted6Passed, 100u);
    EXPECT_LT(ours.passed * 10, all.passed * 7) << ours.passed << " of " << all.passed;
  }
}

}  // namespace
}  // namespace tw
