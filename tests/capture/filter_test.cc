// The kernel filter against "tcp": the same capture files, read through the
// reading thread and the real decoder, must give the same count per source
// whichever of the two filters is installed. The files hold the decoder
// tests' edge frames, every prefix of a SYN, and random frames, under every
// link type a capture can have.
#include <pcap/pcap.h>
#include <unistd.h>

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

struct Tally {
  std::map<std::uint32_t, int> perSource;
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

}  // namespace
}  // namespace tw
