// What whitelisted networks cost the counted SYN: DetectionPolicy::judge
// (the whitelist and ignored-port checks, then the tracker's count) for a
// stream of connection attempts from sources that no network holds, with no
// network configured and with 256, side by side in one run. The sources are
// 4,096 addresses spread over the whole space, attempting in turn, so the
// tracker's part is its cheapest (a hit in a warm table) and the
// whitelist's share of the total its largest. The IPv6 cases do the same
// with ipv6 on: sources spread over 2001:db8::/32, each counted as its /64,
// with 0 or 256 IPv6 networks (a look-up of the source, then one of its
// prefix for the per-address fallback).
//
//   build/bin/whitelist_bench --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/ip_network.h"
#include "common/ipv4_text.h"
#include "common/settings.h"
#include "common/unit.h"
#include "common/whitelist.h"
#include "detect/policy.h"
#include "detect/tracker.h"

namespace {

constexpr std::size_t kSources = 4096;

// `count` disjoint networks of /16 to /28, anywhere in the space.
std::set<tw::IpNetwork> spreadNetworks(std::size_t count, std::mt19937& rng) {
  std::set<tw::IpNetwork> nets;
  while (nets.size() < count) {
    const int length = 16 + static_cast<int>(rng() % 13);
    const std::uint32_t mask = 0xffffffffu << (32 - length);
    tw::Ipv4TextBuffer buf;
    const std::string text = std::string(tw::ipv4Text(rng() & mask, buf)) + "/" + std::to_string(length);
    const tw::IpNetwork net = tw::parseIpNetwork(text).value();
    bool meets = false;
    for (const tw::IpNetwork& other : nets)
      meets = meets || (net.ipv4First() <= other.ipv4Last() && other.ipv4First() <= net.ipv4Last());
    if (!meets) nets.insert(net);
  }
  return nets;
}

// One verdict an iteration, the packets in turn, over and over; the
// number of whitelisted ranges beside the time.
void judgeInTurn(benchmark::State& state, const tw::DetectionPolicy& policy,
                 const std::vector<tw::DecodedPacket>& packets, tw::ScanTracker& tracker) {
  std::size_t i = 0;
  for (auto _ : state) {
    const tw::Verdict v = policy.judge(packets[i], tracker);
    benchmark::DoNotOptimize(v);
    i = (i + 1) % kSources;
  }
  state.counters["ranges"] = static_cast<double>(state.range(0) + 1);
  state.SetItemsProcessed(state.iterations());
}

void BM_CountedSyn(benchmark::State& state) {
  std::mt19937 rng(256);
  tw::AppConfig config;
  config.MaxScanAttempts = 1'000'000'000;  // counted, never over the limit
  config.BlockDuration = std::chrono::minutes(10);
  config.IgnoredPorts = {22, 443};
  config.WhitelistedIPs = {"198.51.100.10"};
  config.WhitelistedNetworks = spreadNetworks(static_cast<std::size_t>(state.range(0)), rng);
  const tw::DetectionPolicy policy(config);
  const tw::Whitelist& rule = policy.whitelist();

  std::vector<tw::DecodedPacket> packets;
  while (packets.size() < kSources) {
    tw::DecodedPacket p;
    p.hasIpv4 = true;
    p.hasTcp = true;
    p.tcpFlags = tw::tcpflag::kSyn;
    p.tcpDstPort = static_cast<std::uint16_t>(1024 + rng() % 60000);
    p.ipv4Src = rng();
    if (!rule.contains(p.ipv4Src)) packets.push_back(p);
  }
  tw::ScanTracker tracker(config.BlockDuration);
  for (const tw::DecodedPacket& p : packets) tracker.Add(p.ipv4Src);  // warm

  judgeInTurn(state, policy, packets, tracker);
}
BENCHMARK(BM_CountedSyn)->Arg(0)->Arg(256);

// The look-up alone, for the same sources.
void BM_WhitelistLookup(benchmark::State& state) {
  std::mt19937 rng(256);
  const tw::Whitelist rule({"198.51.100.10"}, spreadNetworks(static_cast<std::size_t>(state.range(0)), rng));
  std::vector<std::uint32_t> sources(kSources);
  for (std::uint32_t& s : sources) s = rng();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rule.contains(sources[i]));
    i = (i + 1) % kSources;
  }
}
BENCHMARK(BM_WhitelistLookup)->Arg(0)->Arg(256);

// `count` disjoint IPv6 networks of /40 to /64 inside 2001:db8::/32.
std::set<tw::IpNetwork> spreadNetworks6(std::size_t count, std::mt19937& rng) {
  std::set<tw::IpNetwork> nets;
  std::vector<tw::Unit> units;
  while (nets.size() < count) {
    tw::Ipv6Bytes b{0x20, 0x01, 0x0d, 0xb8};
    for (std::size_t i = 4; i < 16; ++i) b[i] = static_cast<std::uint8_t>(rng());
    const tw::Unit u = tw::Unit::ipv6(b, 40 + static_cast<int>(rng() % 25));
    bool meets = false;
    for (const tw::Unit& other : units) meets = meets || other.contains(u) || u.contains(other);
    if (meets) continue;
    units.push_back(u);
    nets.insert(u.network());
  }
  return nets;
}

tw::Ipv6Bytes randomSource6(std::mt19937& rng) {
  tw::Ipv6Bytes b{0x20, 0x01, 0x0d, 0xb8};
  for (std::size_t i = 4; i < 16; ++i) b[i] = static_cast<std::uint8_t>(rng());
  return b;
}

void BM_CountedSynIpv6(benchmark::State& state) {
  std::mt19937 rng(256);
  tw::AppConfig config;
  config.MaxScanAttempts = 1'000'000'000;
  config.BlockDuration = std::chrono::minutes(10);
  config.IgnoredPorts = {22, 443};
  config.WhitelistedIPs = {"198.51.100.10", "2001:db8::10"};
  config.WhitelistedNetworks = spreadNetworks6(static_cast<std::size_t>(state.range(0)), rng);
  config.Ipv6 = true;
  const tw::DetectionPolicy policy(config);
  const tw::Whitelist& rule = policy.whitelist();

  std::vector<tw::DecodedPacket> packets;
  while (packets.size() < kSources) {
    tw::DecodedPacket p;
    p.hasIpv6 = true;
    p.hasTcp = true;
    p.tcpFlags = tw::tcpflag::kSyn;
    p.tcpDstPort = static_cast<std::uint16_t>(1024 + rng() % 60000);
    p.ipv6Src = randomSource6(rng);
    if (!rule.contains(p.ipv6Src)) packets.push_back(p);
  }
  tw::ScanTracker tracker(config.BlockDuration, tw::systemClock(), tw::ScanTracker::kCapacity, true);
  for (const tw::DecodedPacket& p : packets) (void)policy.judge(p, tracker);  // warm

  judgeInTurn(state, policy, packets, tracker);
}
BENCHMARK(BM_CountedSynIpv6)->Arg(0)->Arg(256);

void BM_WhitelistLookupIpv6(benchmark::State& state) {
  std::mt19937 rng(256);
  const tw::Whitelist rule({"2001:db8::10"}, spreadNetworks6(static_cast<std::size_t>(state.range(0)), rng));
  std::vector<tw::Ipv6Bytes> sources(kSources);
  for (tw::Ipv6Bytes& s : sources) s = randomSource6(rng);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rule.contains(sources[i]));
    benchmark::DoNotOptimize(rule.touches(tw::Unit::ipv6(sources[i], 64)));
    i = (i + 1) % kSources;
  }
}
BENCHMARK(BM_WhitelistLookupIpv6)->Arg(0)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
