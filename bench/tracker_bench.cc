// ScanTracker::Add on the daemon's real clock: a flood of distinct sources
// (filling the table, then overflowing it so every Add evicts), and a small
// set of sources attempting over and over. The tracker is keyed by the
// integer address, as the capture hands it over; the reference keeps the
// plainest design, a map keyed by the address text. The IPv6 cases count
// /64 units (as the policy makes them) in the tracker's IPv6 table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <string>
#include <vector>

#include "bench/resident.h"
#include "common/ipv4_text.h"
#include "common/unit.h"
#include "detect/tracker.h"

namespace {

constexpr std::size_t kDistinct = 1'000'000;

std::vector<std::string> addresses(std::size_t n, std::uint32_t first) {
  std::vector<std::string> v;
  v.reserve(n);
  tw::Ipv4TextBuffer buf;
  for (std::size_t i = 0; i < n; ++i) {
    v.emplace_back(tw::ipv4Text(first + static_cast<std::uint32_t>(i), buf));
  }
  return v;
}

std::vector<std::uint32_t> keys(std::size_t n, std::uint32_t first) {
  std::vector<std::uint32_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = first + static_cast<std::uint32_t>(i);
  return v;
}

using tw::bench::residentMiB;

constexpr tw::Duration kWindow = std::chrono::minutes(10);

// Each iteration: every item into a fresh tracker made by `make`, with the
// memory of the empty and of the full table beside the time.
template <typename Make, typename Items>
void addDistinct(benchmark::State& state, Make make, const Items& items) {
  double grewMiB = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const double before = residentMiB();
    auto tracker = make();
    const double empty = residentMiB();
    state.ResumeTiming();
    for (const auto& item : items) benchmark::DoNotOptimize(tracker->Add(item));
    benchmark::DoNotOptimize(tracker->size());
    state.PauseTiming();
    grewMiB = residentMiB() - before;
    state.counters["empty_rss_MiB"] = empty - before;
    tracker.reset();
    state.ResumeTiming();
  }
  state.counters["full_rss_MiB"] = grewMiB;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(items.size()));
}

// One Add an iteration, the items in turn from `first` on, over and over.
template <typename Items>
void addCycling(benchmark::State& state, tw::ScanTracker& tracker, const Items& items, std::size_t first) {
  std::size_t i = first;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tracker.Add(items[i]));
    if (++i == items.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// Each iteration: 1,000,000 new addresses into a fresh table of the default
// capacity (1,048,576), so nothing is evicted.
void BM_AddDistinct1M(benchmark::State& state) {
  const auto ips = keys(kDistinct, 0xf0000000);  // 240.0.0.0/4
  addDistinct(state, [] { return std::make_unique<tw::ScanTracker>(kWindow); }, ips);
}
BENCHMARK(BM_AddDistinct1M)->Unit(benchmark::kMillisecond)->Iterations(3);

// The reference: the plainest table for the same counting rule, an unbounded
// std::unordered_map keyed by the address text, on the same clock reading.
// It neither bounds memory nor evicts; it is the yardstick for the ratio.
void BM_ReferenceMapAddDistinct1M(benchmark::State& state) {
  struct Entry {
    std::int64_t count = 0;
    std::chrono::steady_clock::time_point seen{};
    bool fresh = true;
  };
  const auto ips = addresses(kDistinct, 0xf0000000);
  double grewMiB = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const double before = residentMiB();
    auto map = std::make_unique<std::unordered_map<std::string, Entry>>();
    state.ResumeTiming();
    for (const std::string& ip : ips) {
      Entry& e = (*map)[ip];
      const auto now = std::chrono::steady_clock::now();
      if (!e.fresh && e.seen + kWindow < now) e.count = 0;
      e.fresh = false;
      ++e.count;
      e.seen = now;
    }
    benchmark::DoNotOptimize(map->size());
    state.PauseTiming();
    // Freed nodes stay with the allocator, so only the first pass shows the growth.
    grewMiB = std::max(grewMiB, residentMiB() - before);
    map.reset();
    state.ResumeTiming();
  }
  state.counters["full_rss_MiB"] = grewMiB;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kDistinct));
}
BENCHMARK(BM_ReferenceMapAddDistinct1M)->Unit(benchmark::kMillisecond)->Iterations(3);

// A table already full: every new address evicts the least recently seen.
void BM_AddDistinctEvicting(benchmark::State& state) {
  const auto ips = keys(2 * tw::ScanTracker::kCapacity, 0xf0000000);
  tw::ScanTracker tracker(kWindow);
  for (std::size_t i = 0; i < tw::ScanTracker::kCapacity; ++i) tracker.Add(ips[i]);
  addCycling(state, tracker, ips, tw::ScanTracker::kCapacity);
  state.counters["entries"] = static_cast<double>(tracker.size());
}
BENCHMARK(BM_AddDistinctEvicting);

// Repeated attempts from a hot set of sources.
void BM_AddHotSet(benchmark::State& state) {
  const auto ips = keys(static_cast<std::size_t>(state.range(0)), 0xcb007100);
  tw::ScanTracker tracker(kWindow);
  addCycling(state, tracker, ips, 0);
}
BENCHMARK(BM_AddHotSet)->Arg(16)->Arg(1000);

// n distinct /64 units, 2001:db8:N::/64 with N spread over 32 bits.
std::vector<tw::Unit> units6(std::size_t n, std::uint32_t first) {
  std::vector<tw::Unit> v;
  v.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto k = first + static_cast<std::uint32_t>(i);
    tw::Ipv6Bytes b{0x20, 0x01, 0x0d, 0xb8, static_cast<std::uint8_t>(k >> 24), static_cast<std::uint8_t>(k >> 16),
                    static_cast<std::uint8_t>(k >> 8), static_cast<std::uint8_t>(k)};
    b[15] = 1;
    v.push_back(tw::Unit::ipv6(b, 64));
  }
  return v;
}

// As BM_AddDistinct1M, with 1,000,000 distinct IPv6 /64s into the IPv6
// table (the IPv4 one stays empty beside it).
void BM_AddDistinct1MIpv6(benchmark::State& state) {
  const auto units = units6(kDistinct, 0);
  addDistinct(
      state,
      [] { return std::make_unique<tw::ScanTracker>(kWindow, tw::systemClock(), tw::ScanTracker::kCapacity, true); },
      units);
}
BENCHMARK(BM_AddDistinct1MIpv6)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AddDistinctEvictingIpv6(benchmark::State& state) {
  const auto units = units6(2 * tw::ScanTracker::kCapacity, 0);
  tw::ScanTracker tracker(kWindow, tw::systemClock(), tw::ScanTracker::kCapacity, true);
  for (std::size_t i = 0; i < tw::ScanTracker::kCapacity; ++i) tracker.Add(units[i]);
  addCycling(state, tracker, units, tw::ScanTracker::kCapacity);
  state.counters["entries"] = static_cast<double>(tracker.size());
}
BENCHMARK(BM_AddDistinctEvictingIpv6);

void BM_AddHotSetIpv6(benchmark::State& state) {
  const auto units = units6(static_cast<std::size_t>(state.range(0)), 0xcb007100);
  tw::ScanTracker tracker(kWindow, tw::systemClock(), tw::ScanTracker::kCapacity, true);
  addCycling(state, tracker, units, 0);
}
BENCHMARK(BM_AddHotSetIpv6)->Arg(16)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
