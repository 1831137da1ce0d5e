// Decode plus the detection test (SYN set, ACK clear, IPv4; IPv4 or IPv6 for
// the Ipv6 cases, as with the ipv6 option on) per frame, for the frame
// shapes a capture delivers, IPv4 and IPv6 side by side in one run. The Reference benchmarks run the same
// classification through libpcap's own BPF interpreter (pcap_offline_filter)
// on the same frames, the yardstick for the ratio reported in the README.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <cstring>

#include "detect/decoder.h"
#include "tests/support/frames.h"

namespace {

using namespace tw::test;

// With `ipv6` false an IPv6 SYN still decodes but gives false here, which is the result the SynOff
// case expects.
bool counts(const tw::DecodedPacket& p, bool ipv6) {
  return p.hasTcp && p.syn() && !p.ack() && (p.hasIpv4 || (ipv6 && p.hasIpv6));
}

// Classifies the frame once before the timed loop and reports an error if the answer is not
// `wantCount`, so a badly built frame or a changed decoder cannot yield a plausible time for the
// wrong path.
void runDecode(benchmark::State& state, const Bytes& frame, std::uint8_t link, bool wantCount, bool ipv6 = false) {
  if (counts(tw::decodeFrame(frame, link), ipv6) != wantCount) {
    state.SkipWithError("frame does not classify as expected");
    return;
  }
  std::int64_t counted = 0;
  for (auto _ : state) {
    // Makes the compiler treat the frame as unknown on each pass; otherwise it could decode once
    // and reuse the result.
    benchmark::DoNotOptimize(frame.data());
    const tw::DecodedPacket p = tw::decodeFrame(frame, link);
    counted += counts(p, ipv6) ? 1 : 0;
    benchmark::DoNotOptimize(counted);
  }
  // One frame per iteration, so the reported item rate is frames per second.
  state.SetItemsProcessed(state.iterations());
}

void BM_DecodeEthernetSyn(benchmark::State& s) {
  runDecode(s, ethernet(0x0800, synIpv4()), tw::kLinkEthernet, true);
}
void BM_DecodeVlanSyn(benchmark::State& s) {
  runDecode(s, ethernet(0x0800, synIpv4(), {0x8100}), tw::kLinkEthernet, true);
}
void BM_DecodeQinQSyn(benchmark::State& s) {
  runDecode(s, ethernet(0x0800, synIpv4(), {0x88a8, 0x8100}), tw::kLinkEthernet, true);
}
void BM_DecodeCookedSyn(benchmark::State& s) {
  runDecode(s, sll(0x0800, synIpv4()), tw::kLinkLinuxSll, true);
}
// SYN is set here too, so only the ACK test in counts() turns the frame down.
void BM_DecodeEthernetSynAck(benchmark::State& s) {
  runDecode(s, ethernet(0x0800, ipv4(tcp({.flags = tw::tcpflag::kSyn | tw::tcpflag::kAck}))),
            tw::kLinkEthernet, false);
}
// Protocol 17 is UDP, so the frame is rejected for having no TCP header, whatever its eight zero
// bytes hold.
void BM_DecodeEthernetUdp(benchmark::State& s) {
  runDecode(s, ethernet(0x0800, ipv4(Bytes(8, 0), {.protocol = 17})), tw::kLinkEthernet, false);
}
void BM_DecodeEthernetAck(benchmark::State& s) {  // established traffic
  runDecode(s, ethernet(0x0800, ipv4(tcp({.flags = tw::tcpflag::kAck, .payloadBytes = 1400}))), tw::kLinkEthernet,
            false);
}
// Runs with the IPv6 option on, so that the flags and not the address family decide the rejection.
void BM_DecodeEthernetIpv6Ack(benchmark::State& s) {
  runDecode(s, ethernet(0x86dd, ipv6(tcp({.flags = tw::tcpflag::kAck, .payloadBytes = 1400}))), tw::kLinkEthernet,
            false, true);
}
void BM_DecodeEthernetIpv6Syn(benchmark::State& s) {
  runDecode(s, ethernet(0x86dd, ipv6(tcp())), tw::kLinkEthernet, true, true);
}
void BM_DecodeVlanIpv6Syn(benchmark::State& s) {
  runDecode(s, ethernet(0x86dd, ipv6(tcp()), {0x8100}), tw::kLinkEthernet, true, true);
}
// Hop-by-hop, destination options and an atomic fragment header before TCP.
void BM_DecodeEthernetIpv6ChainSyn(benchmark::State& s) {
  runDecode(s, ethernet(0x86dd, ipv6Chain({{0}, {60, 1}, {44}}, tcp())), tw::kLinkEthernet, true, true);
}
void BM_DecodeEthernetIpv6SynOff(benchmark::State& s) {  // the option off: seen, not counted
  runDecode(s, ethernet(0x86dd, ipv6(tcp())), tw::kLinkEthernet, false);
}
void BM_DecodeEthernetArp(benchmark::State& s) {
  runDecode(s, ethernet(0x0806, Bytes(28, 0)), tw::kLinkEthernet, false);
}

// Masking with SYN and ACK and comparing with SYN alone ignores the other flags: 0x02 matches,
// while 0x12 (SYN and ACK) stays 0x12 and fails.
constexpr const char* kReferenceIpv4 = "ip and tcp[tcpflags] & (tcp-syn|tcp-ack) == tcp-syn";
// Fixed offsets stand in for tcp[tcpflags], which libpcap applies to IPv4 only: byte 6 is the
// next-header field (6 is TCP), and byte 53 is the 40-byte IPv6 header plus offset 13, the TCP
// flags. It matches only when TCP follows the fixed header directly, so the extension header chain
// has no reference case.
constexpr const char* kReferenceIpv6 = "ip6 and ip6[6] = 6 and ip6[53] & (tcp-syn|tcp-ack) = tcp-syn";

// Classifies `frame` with a compiled BPF filter for "IPv4 TCP, SYN set, ACK
// clear" (or the same directly under IPv6).
void runBpf(benchmark::State& state, const Bytes& frame, int dlt, bool wantCount,
            const char* filter = kReferenceIpv4) {
  // A dead handle captures nothing; it only gives the filter compiler a link type and a snapshot
  // length.
  pcap_t* dead = pcap_open_dead(dlt, 1600);
  bpf_program program;
  // The null test must come first, since compiling needs the handle. A failed compile leaves no
  // program to free, so this path closes the handle only.
  if (dead == nullptr || pcap_compile(dead, &program, filter, 1, PCAP_NETMASK_UNKNOWN) != 0) {
    state.SkipWithError("cannot compile the reference filter");
    if (dead != nullptr) pcap_close(dead);
    return;
  }
  pcap_pkthdr header;
  std::memset(&header, 0, sizeof header);
  // Equal lengths present the frame as captured whole, so no filter load fails through truncation.
  header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());
  // Any non-zero return is a match, hence the comparison with 0. A mismatch skips the loop but
  // still reaches the clean-up below.
  if ((pcap_offline_filter(&program, &header, frame.data()) != 0) != wantCount) {
    state.SkipWithError("frame does not classify as expected");
  } else {
    std::int64_t counted = 0;
    for (auto _ : state) {
      benchmark::DoNotOptimize(frame.data());
      counted += pcap_offline_filter(&program, &header, frame.data()) != 0 ? 1 : 0;
      benchmark::DoNotOptimize(counted);
    }
    state.SetItemsProcessed(state.iterations());
  }
  pcap_freecode(&program);
  pcap_close(dead);
}

// Uses the same frame as BM_DecodeEthernetSyn, so the two times can be divided directly.
void BM_ReferenceBpfEthernetSyn(benchmark::State& s) {
  runBpf(s, ethernet(0x0800, synIpv4()), DLT_EN10MB, true);
}
void BM_ReferenceBpfCookedSyn(benchmark::State& s) {
  runBpf(s, sll(0x0800, synIpv4()), DLT_LINUX_SLL, true);
}
void BM_ReferenceBpfEthernetSynAck(benchmark::State& s) {
  runBpf(s, ethernet(0x0800, ipv4(tcp({.flags = tw::tcpflag::kSyn | tw::tcpflag::kAck}))), DLT_EN10MB,
         false);
}
// Needs its own filter, because the default one begins with "ip" and would reject this frame.
void BM_ReferenceBpfEthernetIpv6Syn(benchmark::State& s) {
  runBpf(s, ethernet(0x86dd, ipv6(tcp())), DLT_EN10MB, true, kReferenceIpv6);
}
void BM_ReferenceBpfEthernetUdp(benchmark::State& s) {
  runBpf(s, ethernet(0x0800, ipv4(Bytes(8, 0), {.protocol = 17})), DLT_EN10MB, false);
}

BENCHMARK(BM_DecodeEthernetSyn);
BENCHMARK(BM_DecodeVlanSyn);
BENCHMARK(BM_DecodeQinQSyn);
BENCHMARK(BM_DecodeCookedSyn);
BENCHMARK(BM_DecodeEthernetSynAck);
BENCHMARK(BM_DecodeEthernetUdp);
BENCHMARK(BM_DecodeEthernetAck);
BENCHMARK(BM_DecodeEthernetIpv6Ack);
BENCHMARK(BM_DecodeEthernetIpv6Syn);
BENCHMARK(BM_DecodeVlanIpv6Syn);
BENCHMARK(BM_DecodeEthernetIpv6ChainSyn);
BENCHMARK(BM_DecodeEthernetIpv6SynOff);
BENCHMARK(BM_DecodeEthernetArp);
BENCHMARK(BM_ReferenceBpfEthernetSyn);
BENCHMARK(BM_ReferenceBpfCookedSyn);
BENCHMARK(BM_ReferenceBpfEthernetSynAck);
BENCHMARK(BM_ReferenceBpfEthernetIpv6Syn);
BENCHMARK(BM_ReferenceBpfEthernetUdp);

}  // namespace

BENCHMARK_MAIN();
