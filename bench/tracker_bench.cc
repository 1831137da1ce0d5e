// ScanTracker::Add on the daemon's real clock: a flood of distinct sources
// (filling the table, then overflowing it so every Add evicts), and a small
// set of sources attempting over and over.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <unordered_map>
#include <string>
#include <vector>

#include "common/ipv4_text.h"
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

// Resident set size of this process in MiB, from /proc/self/status.
double residentMiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      double kib = 0;
      status >> kib;
      return kib / 1024.0;
    }
  }
  return 0;
}

tw::AppConfig settings() {
  tw::AppConfig c;
  c.BlockDuration = std::chrono::minutes(10);
  return c;
}

// Each iteration: 1,000,000 new addresses into a fresh table of the default
// capacity (1,048,576), so nothing is evicted.
void BM_AddDistinct1M(benchmark::State& state) {
  const auto ips = addresses(kDistinct, 0xf0000000);  // 240.0.0.0/4
  const tw::AppConfig cfg = settings();
  double grewMiB = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const double before = residentMiB();
    auto tracker = std::make_unique<tw::ScanTracker>();
    const double empty = residentMiB();
    state.ResumeTiming();
    for (const std::string& ip : ips) tracker->Add(ip, cfg);
    benchmark::DoNotOptimize(tracker->size());
    state.PauseTiming();
    grewMiB = residentMiB() - before;
    state.counters["empty_rss_MiB"] = empty - before;
    tracker.reset();
    state.ResumeTiming();
  }
  state.counters["full_rss_MiB"] = grewMiB;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kDistinct));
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
  const tw::AppConfig cfg = settings();
  double grewMiB = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const double before = residentMiB();
    auto map = std::make_unique<std::unordered_map<std::string, Entry>>();
    state.ResumeTiming();
    for (const std::string& ip : ips) {
      Entry& e = (*map)[ip];
      const auto now = std::chrono::steady_clock::now();
      if (!e.fresh && e.seen + cfg.BlockDuration < now) e.count = 0;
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
  const auto ips = addresses(2 * tw::ScanTracker::kCapacity, 0xf0000000);
  const tw::AppConfig cfg = settings();
  tw::ScanTracker tracker;
  for (std::size_t i = 0; i < tw::ScanTracker::kCapacity; ++i) tracker.Add(ips[i], cfg);
  std::size_t i = tw::ScanTracker::kCapacity;
  for (auto _ : state) {
    tracker.Add(ips[i], cfg);
    if (++i == ips.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["entries"] = static_cast<double>(tracker.size());
}
BENCHMARK(BM_AddDistinctEvicting);

// Repeated attempts from a hot set of sources, each Add followed by the
// GetCount the detection step does.
void BM_AddGetCountHotSet(benchmark::State& state) {
  const auto ips = addresses(static_cast<std::size_t>(state.range(0)), 0xcb007100);
  const tw::AppConfig cfg = settings();
  tw::ScanTracker tracker;
  std::size_t i = 0;
  for (auto _ : state) {
    tracker.Add(ips[i], cfg);
    benchmark::DoNotOptimize(tracker.GetCount(ips[i]));
    if (++i == ips.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddGetCountHotSet)->Arg(16)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
