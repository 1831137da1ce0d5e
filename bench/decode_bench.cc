// Decode plus the detection test (SYN set, ACK clear, IPv4) per frame, for
// the frame shapes a capture delivers.
#include <benchmark/benchmark.h>

#include "detect/decoder.h"
#include "tests/detect/frames.h"

namespace {

using namespace tw::testframes;

bool counts(const tw::DecodedPacket& p) { return p.hasTcp && p.syn() && !p.ack() && p.hasIpv4; }

void runDecode(benchmark::State& state, const Bytes& frame, std::uint8_t link, bool wantCount) {
  if (counts(tw::decodeFrame(frame, link)) != wantCount) {
    state.SkipWithError("frame does not classify as expected");
    return;
  }
  std::int64_t counted = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(frame.data());
    const tw::DecodedPacket p = tw::decodeFrame(frame, link);
    counted += counts(p) ? 1 : 0;
    benchmark::DoNotOptimize(counted);
  }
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
void BM_DecodeEthernetSynAck(benchmark::State& s) {
  runDecode(s, ethernet(0x0800, ipv4(tcp({.flags = tw::tcpflag::kSyn | tw::tcpflag::kAck}))),
            tw::kLinkEthernet, false);
}
void BM_DecodeEthernetUdp(benchmark::State& s) {
  runDecode(s, ethernet(0x0800, ipv4(Bytes(8, 0), {.protocol = 17})), tw::kLinkEthernet, false);
}
void BM_DecodeEthernetArp(benchmark::State& s) {
  runDecode(s, ethernet(0x0806, Bytes(28, 0)), tw::kLinkEthernet, false);
}

BENCHMARK(BM_DecodeEthernetSyn);
BENCHMARK(BM_DecodeVlanSyn);
BENCHMARK(BM_DecodeQinQSyn);
BENCHMARK(BM_DecodeCookedSyn);
BENCHMARK(BM_DecodeEthernetSynAck);
BENCHMARK(BM_DecodeEthernetUdp);
BENCHMARK(BM_DecodeEthernetArp);

}  // namespace

BENCHMARK_MAIN();
