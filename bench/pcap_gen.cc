// Writes a capture file of Ethernet TCP frames (SYNs, or ACKs of established
// traffic) for the live capture benchmarks (replayed with tcpreplay onto a
// veth): IPv4, or IPv6 with --ipv6 (Ethernet type 0x86DD, no extension
// header, the same TCP segments).
//
//   pcap_gen [--ipv6] ignored  COUNT PORT OUT.pcap [EVERY]
//       SYNs from the attacker to PORT; with EVERY, every EVERY-th frame is
//       instead a probe SYN to port 80 from its own forged source (the
//       first, the second, ...), so a capture that loses frames shows it in
//       the probes it misses.
//   pcap_gen [--ipv6] distinct COUNT PORT OUT.pcap
//       SYNs from COUNT different forged sources to PORT
//   pcap_gen [--ipv6] ack      COUNT PORT OUT.pcap [EVERY]
//       plain ACK segments (established traffic) from the attacker to PORT,
//       with probe SYNs mixed in as for "ignored"
//   pcap_gen [--ipv6] flood    COUNT SRC OUT.pcap
//       SYNs from the one source SRC (an address of the family written) to
//       ports 1..65535 in turn, as a scanner that keeps sending
//   pcap_gen [--ipv6] turns    SOURCES ROUNDS OUT.pcap [SRC FIRST EVERY COUNT]
//       a scan spread over SOURCES forged sources taking turns: round r
//       (0 .. ROUNDS-1) is one SYN from each source in order, to port
//       1001 + r. With the four last arguments a second scanner SRC sends
//       COUNT SYNs to ports 40000, 40001, ..., the first one placed before
//       scan frame FIRST and then one every EVERY scan frames (at a fixed
//       replay rate, a fixed delay and spacing)
//   pcap_gen --ipv6 one64      COUNT PORT OUT.pcap
//       SYNs to PORT from COUNT different addresses of the one prefix
//       2001:db8:64:64::/64, their interface identifiers spread at random
//       (a host walking its own /64)
//
// IPv4: the attacker is 198.51.100.2, the defender 198.51.100.1, and the
// forged sources are 240.0.0.0, 240.0.0.1, ... (240.0.0.0/4). IPv6: the
// attacker is 2001:db8::2, the defender 2001:db8::1, and forged source N
// (from 0) is address ::1 of the Nth /64 of 2001:db8:1000::/36, which holds
// as many /64s as 240.0.0.0/4 holds addresses: 2001:db8:1000::1,
// 2001:db8:1000:1::1, ..., 2001:db8:1001::1 for N = 65536.
//
// Frames go to the defender's address but to a MAC address no host on the
// link owns, so the defender's kernel drops them instead of answering: every
// capture on the link sees exactly the replayed frames and nothing else.
#include <arpa/inet.h>
#include <pcap/pcap.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Ipv6Address = std::array<std::uint8_t, 16>;

constexpr std::uint32_t kForgedBase = 0xF0000000u;   // 240.0.0.0/4
constexpr std::uint32_t kForgedCount = 1u << 28;     // addresses in 240.0.0.0/4, /64s in 2001:db8:1000::/36
constexpr std::uint32_t kAttacker = 0xC6336402u;     // 198.51.100.2
constexpr std::uint32_t kDefender = 0xC6336401u;     // 198.51.100.1
constexpr std::uint64_t kForged6High = 0x20010db810000000ull;  // 2001:db8:1000::/36, as its first 64 bits
constexpr std::uint64_t kOne64High = 0x20010db800640064ull;    // 2001:db8:64:64::/64
constexpr Ipv6Address kAttacker6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
constexpr Ipv6Address kDefender6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr std::size_t kEthernetBytes = 14;
constexpr std::size_t kIpv4Bytes = 20;
constexpr std::size_t kIpv6Bytes = 40;
constexpr std::size_t kTcpBytes = 20;
constexpr std::size_t kMaxFrameBytes = kEthernetBytes + kIpv6Bytes + kTcpBytes;
constexpr std::uint16_t kProbePort = 80;
constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
constexpr std::uint16_t kEtherTypeIpv6 = 0x86DD;
constexpr std::uint8_t kProtoTcp = 6;

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}
void put64(std::uint8_t* p, std::uint64_t v) {
  put32(p, static_cast<std::uint32_t>(v >> 32));
  put32(p + 4, static_cast<std::uint32_t>(v));
}

std::uint16_t checksum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

constexpr std::uint8_t kFlagSyn = 0x02;
constexpr std::uint8_t kFlagAck = 0x10;

// A source of either family; only the member of its family counts.
struct Source {
  bool ipv6 = false;
  std::uint32_t v4 = 0;
  Ipv6Address v6{};
};

Source ipv4Source(std::uint32_t address) { return Source{false, address, {}}; }
Source ipv6Source(std::uint64_t high, std::uint64_t low) {
  Source s{true, 0, {}};
  put64(s.v6.data(), high);
  put64(s.v6.data() + 8, low);
  return s;
}

// Forged source n of the family (n below kForgedCount).
Source forged(bool ipv6, std::uint64_t n) {
  if (!ipv6) return ipv4Source(kForgedBase + static_cast<std::uint32_t>(n));
  return ipv6Source(kForged6High + n, 1);
}
Source attacker(bool ipv6) { return ipv6 ? Source{true, 0, kAttacker6} : ipv4Source(kAttacker); }

// Interface identifier n of the one /64: a bijection of the 64-bit words
// (the mixing step of splitmix64), so every n gives a different address,
// spread over the whole /64 with no order a prefix of it could follow.
std::uint64_t spreadIdentifier(std::uint64_t n) {
  std::uint64_t z = n + 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Ethernet header, then the TCP header at tcp, whose checksum starts from
// the pseudo-header's sum.
void writeEthernet(std::uint8_t* f, std::uint16_t etherType) {
  const std::uint8_t dstMac[6] = {0x02, 0x00, 0x00, 0xde, 0xad, 0x01};
  const std::uint8_t srcMac[6] = {0x02, 0x00, 0x00, 0xde, 0xad, 0x02};
  std::memcpy(f, dstMac, 6);
  std::memcpy(f + 6, srcMac, 6);
  put16(f + 12, etherType);
}
void writeTcp(std::uint8_t* tcp, std::uint16_t srcPort, std::uint16_t dstPort, std::uint16_t id, std::uint8_t flags,
              std::uint32_t pseudoSum) {
  put16(tcp, srcPort);
  put16(tcp + 2, dstPort);
  put32(tcp + 4, 0x10000000u + id);
  tcp[12] = 0x50;
  tcp[13] = flags;
  if (flags & kFlagAck) put32(tcp + 8, 0x20000000u + id);
  put16(tcp + 14, 64240);
  put16(tcp + 16, checksum(tcp, kTcpBytes, pseudoSum));
}

// Builds one frame into f (zeroed first); returns its length.
std::size_t buildSegment(std::array<std::uint8_t, kMaxFrameBytes>& f, const Source& src, std::uint16_t srcPort,
                         std::uint16_t dstPort, std::uint16_t id, std::uint8_t flags) {
  f.fill(0);
  if (!src.ipv6) {
    writeEthernet(f.data(), kEtherTypeIpv4);
    std::uint8_t* ip = &f[kEthernetBytes];
    ip[0] = 0x45;
    put16(ip + 2, kIpv4Bytes + kTcpBytes);
    put16(ip + 4, id);
    ip[8] = 64;
    ip[9] = kProtoTcp;
    put32(ip + 12, src.v4);
    put32(ip + 16, kDefender);
    put16(ip + 10, checksum(ip, kIpv4Bytes));
    // Pseudo-header: source, destination, protocol, TCP length.
    const std::uint32_t sum =
        (src.v4 >> 16) + (src.v4 & 0xffff) + (kDefender >> 16) + (kDefender & 0xffff) + kProtoTcp + kTcpBytes;
    writeTcp(ip + kIpv4Bytes, srcPort, dstPort, id, flags, sum);
    return kEthernetBytes + kIpv4Bytes + kTcpBytes;
  }
  writeEthernet(f.data(), kEtherTypeIpv6);
  // Version 6, traffic class and flow label 0; payload length; next header
  // TCP; hop limit; source; destination (RFC 8200, section 3).
  std::uint8_t* ip = &f[kEthernetBytes];
  ip[0] = 0x60;
  put16(ip + 4, kTcpBytes);
  ip[6] = kProtoTcp;
  ip[7] = 64;
  std::memcpy(ip + 8, src.v6.data(), 16);
  std::memcpy(ip + 24, kDefender6.data(), 16);
  // Pseudo-header (RFC 8200, section 8.1): source, destination, upper-layer
  // length, next header; the addresses' words are summed like the segment's.
  std::uint32_t sum = kTcpBytes + kProtoTcp;
  for (std::size_t i = 8; i < 40; i += 2) sum += static_cast<std::uint32_t>(ip[i] << 8 | ip[i + 1]);
  writeTcp(ip + kIpv6Bytes, srcPort, dstPort, id, flags, sum);
  return kEthernetBytes + kIpv6Bytes + kTcpBytes;
}

int usage() {
  std::fprintf(stderr,
               "usage: pcap_gen [--ipv6] ignored|distinct|ack COUNT PORT OUT.pcap [EVERY]\n"
               "       pcap_gen [--ipv6] flood COUNT SRC OUT.pcap\n"
               "       pcap_gen [--ipv6] turns SOURCES ROUNDS OUT.pcap [SRC FIRST EVERY COUNT]\n"
               "       pcap_gen --ipv6 one64 COUNT PORT OUT.pcap\n");
  return 2;
}

bool parseCount(const char* text, unsigned long long max, unsigned long long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoull(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && out <= max;
}

bool parseAddr(const char* text, bool ipv6, Source& out) {
  out = Source{};
  out.ipv6 = ipv6;
  if (ipv6) return inet_pton(AF_INET6, text, out.v6.data()) == 1;
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) != 1) return false;
  out.v4 = ntohl(a.s_addr);
  return true;
}

// Frame n (from 0) of the file leaves source port 1024 + n % 60000 with IP
// identification (and sequence numbers from) n, time-stamped n microseconds in.
class Writer {
 public:
  Writer() : dead_(pcap_open_dead(DLT_EN10MB, 1600)) {}
  ~Writer() {
    if (out_ != nullptr) pcap_dump_close(out_);
    if (dead_ != nullptr) pcap_close(dead_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  bool open(const char* path) {
    if (dead_ == nullptr) return false;
    out_ = pcap_dump_open(dead_, path);
    if (out_ == nullptr) std::fprintf(stderr, "pcap_gen: %s\n", pcap_geterr(dead_));
    return out_ != nullptr;
  }
  void segment(const Source& src, std::uint16_t dstPort, std::uint8_t flags) {
    const std::size_t bytes = buildSegment(frame_, src, static_cast<std::uint16_t>(1024 + n_ % 60000), dstPort,
                                           static_cast<std::uint16_t>(n_), flags);
    pcap_pkthdr h{};
    h.ts.tv_sec = static_cast<time_t>(n_ / 1'000'000);
    h.ts.tv_usec = static_cast<suseconds_t>(n_ % 1'000'000);
    h.caplen = h.len = static_cast<bpf_u_int32>(bytes);
    pcap_dump(reinterpret_cast<u_char*>(out_), &h, frame_.data());
    ++n_;
  }
  void syn(const Source& src, std::uint16_t dstPort) { segment(src, dstPort, kFlagSyn); }
  bool close() {
    const bool failed = pcap_dump_flush(out_) != 0;
    pcap_dump_close(out_);
    out_ = nullptr;
    if (failed) std::fprintf(stderr, "pcap_gen: write failed\n");
    return !failed;
  }

 private:
  pcap_t* dead_;
  pcap_dumper_t* out_ = nullptr;
  std::array<std::uint8_t, kMaxFrameBytes> frame_{};
  unsigned long long n_ = 0;
};

int turns(bool ipv6, int argc, char** argv) {
  if (argc != 5 && argc != 9) return usage();
  unsigned long long sources = 0, rounds = 0, first = 0, every = 1, count = 0;
  Source second;
  if (!parseCount(argv[2], kForgedCount, sources) || sources == 0 || !parseCount(argv[3], 1000, rounds) ||
      rounds == 0)
    return usage();
  if (argc == 9 && (!parseAddr(argv[5], ipv6, second) || !parseCount(argv[6], sources * rounds, first) ||
                    !parseCount(argv[7], sources * rounds, every) || every == 0 ||
                    !parseCount(argv[8], 25000, count)))
    return usage();
  Writer w;
  if (!w.open(argv[4])) return 1;
  unsigned long long sent = 0;  // the second scanner's SYNs so far
  for (unsigned long long i = 0; i < sources * rounds; ++i) {
    if (sent < count && i == first + sent * every) w.syn(second, static_cast<std::uint16_t>(40000 + sent++));
    w.syn(forged(ipv6, i % sources), static_cast<std::uint16_t>(1001 + i / sources));
  }
  while (sent < count) w.syn(second, static_cast<std::uint16_t>(40000 + sent++));
  return w.close() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool ipv6 = false;
  if (argc >= 2 && std::string(argv[1]) == "--ipv6") {
    ipv6 = true;
    --argc;
    ++argv;
  }
  if (argc >= 2 && std::string(argv[1]) == "turns") return turns(ipv6, argc, argv);
  if (argc != 5 && argc != 6) return usage();
  const std::string mode = argv[1];
  if (mode != "ignored" && mode != "distinct" && mode != "ack" && mode != "flood" && mode != "one64") return usage();
  if (mode == "one64" && (!ipv6 || argc != 5)) return usage();
  unsigned long long count = 0;
  if (!parseCount(argv[2], kForgedCount, count) || count == 0) return usage();
  unsigned long long port = 0;
  Source floodSrc;
  if (mode == "flood") {
    if (argc != 5 || !parseAddr(argv[3], ipv6, floodSrc)) return usage();
  } else if (!parseCount(argv[3], 65535, port)) {
    return usage();
  }
  unsigned long long every = 0;
  if (argc == 6 && (!parseCount(argv[5], ~0ull, every) || every == 0 || (mode != "ignored" && mode != "ack")))
    return usage();

  Writer w;
  if (!w.open(argv[4])) return 1;
  const Source main = attacker(ipv6);
  for (unsigned long long i = 0; i < count; ++i) {
    if (mode == "distinct") {
      w.syn(forged(ipv6, i), static_cast<std::uint16_t>(port));
    } else if (mode == "one64") {
      w.syn(ipv6Source(kOne64High, spreadIdentifier(i)), static_cast<std::uint16_t>(port));
    } else if (mode == "flood") {
      w.syn(floodSrc, static_cast<std::uint16_t>(1 + i % 65535));
    } else if (every != 0 && i % every == every - 1) {
      w.syn(forged(ipv6, i / every), kProbePort);
    } else {
      w.segment(main, static_cast<std::uint16_t>(port), mode == "ack" ? kFlagAck : kFlagSyn);
    }
  }
  return w.close() ? 0 : 1;
}
