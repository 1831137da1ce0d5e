// Writes a capture file of Ethernet/IPv4 TCP frames (SYNs, or ACKs of established
// traffic) for the live capture benchmarks (replayed with tcpreplay onto a veth).
//
//   pcap_gen ignored  COUNT PORT OUT.pcap [EVERY]
//       SYNs from 198.51.100.2 to PORT; with EVERY, every EVERY-th frame is
//       instead a probe SYN to port 80 from its own source 240.0.0.0, ...,
//       so a capture that loses frames shows it in the probes it misses.
//   pcap_gen distinct COUNT PORT OUT.pcap
//       SYNs from COUNT different sources 240.0.0.0, 240.0.0.1, ... to PORT
//   pcap_gen ack      COUNT PORT OUT.pcap [EVERY]
//       plain ACK segments (established traffic) from 198.51.100.2 to PORT,
//       with probe SYNs mixed in as for "ignored"
//   pcap_gen flood    COUNT SRC OUT.pcap
//       SYNs from the one source SRC (dotted decimal) to ports 1..65535 in
//       turn, as a scanner that keeps sending
//   pcap_gen turns    SOURCES ROUNDS OUT.pcap [SRC FIRST EVERY COUNT]
//       a scan spread over SOURCES sources 240.0.0.0, 240.0.0.1, ... taking
//       turns: round r (0 .. ROUNDS-1) is one SYN from each source in order,
//       to port 1001 + r. With the four last arguments a second scanner SRC
//       (dotted decimal) sends COUNT SYNs to ports 40000, 40001, ..., the
//       first one placed before scan frame FIRST and then one every EVERY
//       scan frames (at a fixed replay rate, a fixed delay and spacing)
//
// Frames go to 198.51.100.1 but to a MAC address no host on the link owns,
// so the defender's kernel drops them instead of answering: every capture
// on the link sees exactly the replayed frames and nothing else.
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

constexpr std::uint32_t kForgedBase = 0xF0000000u;   // 240.0.0.0/4
constexpr std::uint32_t kForgedCount = 1u << 28;     // addresses in 240.0.0.0/4
constexpr std::uint32_t kAttacker = 0xC6336402u;     // 198.51.100.2
constexpr std::uint32_t kDefender = 0xC6336401u;     // 198.51.100.1
constexpr std::size_t kFrameBytes = 14 + 20 + 20;
constexpr std::uint16_t kProbePort = 80;

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}

std::uint16_t checksum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

constexpr std::uint8_t kFlagSyn = 0x02;
constexpr std::uint8_t kFlagAck = 0x10;

void buildSegment(std::array<std::uint8_t, kFrameBytes>& f, std::uint32_t src, std::uint16_t srcPort,
                  std::uint16_t dstPort, std::uint16_t ipId, std::uint8_t flags) {
  f.fill(0);
  const std::uint8_t dstMac[6] = {0x02, 0x00, 0x00, 0xde, 0xad, 0x01};
  const std::uint8_t srcMac[6] = {0x02, 0x00, 0x00, 0xde, 0xad, 0x02};
  std::memcpy(&f[0], dstMac, 6);
  std::memcpy(&f[6], srcMac, 6);
  put16(&f[12], 0x0800);
  std::uint8_t* ip = &f[14];
  ip[0] = 0x45;
  put16(ip + 2, 40);
  put16(ip + 4, ipId);
  ip[8] = 64;
  ip[9] = 6;
  put32(ip + 12, src);
  put32(ip + 16, kDefender);
  put16(ip + 10, checksum(ip, 20));
  std::uint8_t* tcp = ip + 20;
  put16(tcp, srcPort);
  put16(tcp + 2, dstPort);
  put32(tcp + 4, 0x10000000u + ipId);
  tcp[12] = 0x50;
  tcp[13] = flags;
  if (flags & kFlagAck) put32(tcp + 8, 0x20000000u + ipId);
  put16(tcp + 14, 64240);
  // Pseudo-header: source, destination, protocol, TCP length.
  std::uint32_t sum = (src >> 16) + (src & 0xffff) + (kDefender >> 16) + (kDefender & 0xffff) + 6 + 20;
  put16(tcp + 16, checksum(tcp, 20, sum));
}

int usage() {
  std::fprintf(stderr,
               "usage: pcap_gen ignored|distinct|ack COUNT PORT OUT.pcap [EVERY]\n"
               "       pcap_gen flood COUNT SRC OUT.pcap\n"
               "       pcap_gen turns SOURCES ROUNDS OUT.pcap [SRC FIRST EVERY COUNT]\n");
  return 2;
}

bool parseCount(const char* text, unsigned long long max, unsigned long long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoull(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && out <= max;
}

bool parseAddr(const char* text, std::uint32_t& out) {
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) != 1) return false;
  out = ntohl(a.s_addr);
  return true;
}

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
  void syn(std::uint32_t src, std::uint16_t dstPort) {
    buildSegment(frame_, src, static_cast<std::uint16_t>(1024 + n_ % 60000), dstPort, static_cast<std::uint16_t>(n_),
                 kFlagSyn);
    pcap_pkthdr h{};
    h.ts.tv_sec = static_cast<time_t>(n_ / 1'000'000);
    h.ts.tv_usec = static_cast<suseconds_t>(n_ % 1'000'000);
    h.caplen = h.len = kFrameBytes;
    pcap_dump(reinterpret_cast<u_char*>(out_), &h, frame_.data());
    ++n_;
  }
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
  std::array<std::uint8_t, kFrameBytes> frame_{};
  unsigned long long n_ = 0;
};

int turns(int argc, char** argv) {
  if (argc != 5 && argc != 9) return usage();
  unsigned long long sources = 0, rounds = 0, first = 0, every = 1, count = 0;
  std::uint32_t second = 0;
  if (!parseCount(argv[2], kForgedCount, sources) || sources == 0 || !parseCount(argv[3], 1000, rounds) ||
      rounds == 0)
    return usage();
  if (argc == 9 && (!parseAddr(argv[5], second) || !parseCount(argv[6], sources * rounds, first) ||
                    !parseCount(argv[7], sources * rounds, every) || every == 0 ||
                    !parseCount(argv[8], 25000, count)))
    return usage();
  Writer w;
  if (!w.open(argv[4])) return 1;
  unsigned long long sent = 0;  // the second scanner's SYNs so far
  for (unsigned long long i = 0; i < sources * rounds; ++i) {
    if (sent < count && i == first + sent * every) w.syn(second, static_cast<std::uint16_t>(40000 + sent++));
    w.syn(kForgedBase + static_cast<std::uint32_t>(i % sources), static_cast<std::uint16_t>(1001 + i / sources));
  }
  while (sent < count) w.syn(second, static_cast<std::uint16_t>(40000 + sent++));
  return w.close() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "turns") return turns(argc, argv);
  if (argc != 5 && argc != 6) return usage();
  const std::string mode = argv[1];
  if (mode != "ignored" && mode != "distinct" && mode != "ack" && mode != "flood") return usage();
  char* end = nullptr;
  const unsigned long long count = std::strtoull(argv[2], &end, 10);
  if (*end != '\0' || count == 0 || count > kForgedCount) return usage();
  unsigned long port = 0;
  std::uint32_t floodSrc = 0;
  if (mode == "flood") {
    in_addr a{};
    if (argc != 5 || inet_pton(AF_INET, argv[3], &a) != 1) return usage();
    floodSrc = ntohl(a.s_addr);
  } else {
    port = std::strtoul(argv[3], &end, 10);
    if (*end != '\0' || port > 65535) return usage();
  }
  unsigned long long every = 0;
  if (argc == 6) {
    every = std::strtoull(argv[5], &end, 10);
    if (*end != '\0' || every == 0 || (mode != "ignored" && mode != "ack")) return usage();
  }

  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 1600);
  if (dead == nullptr) return 1;
  pcap_dumper_t* out = pcap_dump_open(dead, argv[4]);
  if (out == nullptr) {
    std::fprintf(stderr, "pcap_gen: %s\n", pcap_geterr(dead));
    pcap_close(dead);
    return 1;
  }
  std::array<std::uint8_t, kFrameBytes> frame;
  for (unsigned long long i = 0; i < count; ++i) {
    std::uint32_t src = kAttacker;
    std::uint16_t dstPort = static_cast<std::uint16_t>(port);
    std::uint8_t flags = mode == "ack" ? kFlagAck : kFlagSyn;
    if (mode == "distinct") {
      src = kForgedBase + static_cast<std::uint32_t>(i);
    } else if (mode == "flood") {
      src = floodSrc;
      dstPort = static_cast<std::uint16_t>(1 + i % 65535);
    } else if (every != 0 && i % every == every - 1) {
      src = kForgedBase + static_cast<std::uint32_t>(i / every);
      dstPort = kProbePort;
      flags = kFlagSyn;
    }
    buildSegment(frame, src, static_cast<std::uint16_t>(1024 + i % 60000), dstPort, static_cast<std::uint16_t>(i),
                 flags);
    pcap_pkthdr h{};
    h.ts.tv_sec = static_cast<time_t>(i / 1'000'000);
    h.ts.tv_usec = static_cast<suseconds_t>(i % 1'000'000);
    h.caplen = h.len = kFrameBytes;
    pcap_dump(reinterpret_cast<u_char*>(out), &h, frame.data());
  }
  const bool failed = pcap_dump_flush(out) != 0;
  pcap_dump_close(out);
  pcap_close(dead);
  if (failed) {
    std::fprintf(stderr, "pcap_gen: write failed\n");
    return 1;
  }
  return 0;
}
