// What repeatOffenders and networkBlocks add to each block: the repeat
// history's durationFor + record and the network tally's add, on the
// daemon's real clock. A flood of distinct forged sources (filling the
// history, then meeting it full), and one scanner coming back; the memory
// of a full history and a full tally. The reference is the plainest
// history, an unbounded std::unordered_map keyed by the unit that never
// forgets.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/resident.h"
#include "common/unit.h"
#include "enforce/network_tally.h"
#include "enforce/offender_history.h"

namespace {

using namespace std::chrono_literals;

constexpr tw::Duration kBase = 10min;

const tw::RepeatOffendersConfig kRepeats{};
tw::NetworkBlocksConfig networks() {
  tw::NetworkBlocksConfig c;
  c.After = 8;
  c.Within = 1h;
  c.BlockDuration = kBase;
  return c;
}

std::vector<tw::Unit> forged(std::size_t n) {
  std::vector<tw::Unit> v;
  v.reserve(n);
  for (std::size_t i = 0; i < n; ++i) v.push_back(tw::Unit::ipv4(0xf0000000u + static_cast<std::uint32_t>(i)));
  return v;
}

using tw::bench::residentMiB;

// One block's bookkeeping: the duration asked for, recorded, and counted
// toward its network (eight sources of each /24 in turn, so one in eight
// names its network).
void blockOne(tw::OffenderHistory& h, tw::NetworkTally& t, const tw::Unit& u) {
  const tw::RepeatDecision d = h.durationFor(u, kBase);
  benchmark::DoNotOptimize(h.record(u, d.duration));
  benchmark::DoNotOptimize(t.add(u));
}

// Each iteration: OffenderHistory::kCapacity new sources into fresh tables,
// every one remembered. Reports the memory the full tables hold. Arg 0: the
// history alone; 1: the tally too.
void BM_FloodFillingTheHistory(benchmark::State& state) {
  const auto units = forged(tw::OffenderHistory::kCapacity);
  const bool withTally = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    const double before = residentMiB();
    auto history = std::make_unique<tw::OffenderHistory>(kRepeats);
    auto tally = std::make_unique<tw::NetworkTally>(networks(), [](const tw::Unit&) { return true; });
    state.ResumeTiming();
    for (const tw::Unit& u : units) {
      if (withTally) {
        blockOne(*history, *tally, u);
      } else {
        benchmark::DoNotOptimize(history->record(u, history->durationFor(u, kBase).duration));
      }
    }
    state.PauseTiming();
    state.counters["history_units"] = static_cast<double>(history->size());
    state.counters["full_rss_MiB"] = residentMiB() - before;
    history.reset();
    tally.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(units.size()));
}
BENCHMARK(BM_FloodFillingTheHistory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// The history full of remembered units: every further new source is refused.
void BM_FloodMeetingAFullHistory(benchmark::State& state) {
  const auto units = forged(2 * tw::OffenderHistory::kCapacity);
  tw::OffenderHistory history(kRepeats);
  tw::NetworkTally tally(networks(), [](const tw::Unit&) { return true; });
  for (std::size_t i = 0; i < tw::OffenderHistory::kCapacity; ++i) blockOne(history, tally, units[i]);
  std::size_t i = tw::OffenderHistory::kCapacity;
  for (auto _ : state) {
    blockOne(history, tally, units[i]);
    if (++i == units.size()) i = tw::OffenderHistory::kCapacity;
  }
  state.counters["refusals"] = static_cast<double>(history.refusals());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FloodMeetingAFullHistory);

// The tally filled to its capacity, one source per /24 so that none fires:
// its memory at the bound, and the cost of an add that evicts the oldest.
void BM_TallyFull(benchmark::State& state) {
  std::vector<tw::Unit> units;
  for (std::uint32_t i = 0; i < 2 * tw::NetworkTally::kCapacity; ++i) units.push_back(tw::Unit::ipv4(0xf0000000u + (i << 8)));
  const double before = residentMiB();
  tw::NetworkTally tally(networks(), [](const tw::Unit&) { return true; });
  for (std::size_t i = 0; i < tw::NetworkTally::kCapacity; ++i) benchmark::DoNotOptimize(tally.add(units[i]));
  state.counters["full_rss_MiB"] = residentMiB() - before;
  std::size_t i = tw::NetworkTally::kCapacity;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tally.add(units[i]));
    if (++i == units.size()) i = 0;
  }
  state.counters["evictions"] = static_cast<double>(tally.evictions());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TallyFull);

// One scanner blocked over and over: the remembered path.
void BM_RepeatOffender(benchmark::State& state) {
  tw::OffenderHistory history(kRepeats);
  tw::NetworkTally tally(networks(), [](const tw::Unit&) { return true; });
  const tw::Unit u = tw::Unit::ipv4(0xc6336407u);
  for (auto _ : state) blockOne(history, tally, u);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RepeatOffender);

// The reference: durationFor + record on an unbounded map that never forgets.
void BM_ReferenceMapFlood(benchmark::State& state) {
  struct Entry {
    std::int64_t lastNs = 0;
    std::uint32_t count = 0;
  };
  const auto units = forged(tw::OffenderHistory::kCapacity);
  double grewMiB = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const double before = residentMiB();
    auto map = std::make_unique<std::unordered_map<tw::Unit, Entry, tw::UnitHash>>();
    state.ResumeTiming();
    for (const tw::Unit& u : units) {
      auto it = map->find(u);
      const std::int64_t d = it == map->end() ? kBase.count() : std::min(it->second.lastNs * 2, (168h).count());
      benchmark::DoNotOptimize(std::chrono::steady_clock::now());
      Entry& e = (*map)[u];
      e.lastNs = d;
      ++e.count;
    }
    state.PauseTiming();
    // Freed nodes stay with the allocator, so only the first pass shows the growth.
    grewMiB = std::max(grewMiB, residentMiB() - before);
    map.reset();
    state.ResumeTiming();
  }
  state.counters["full_rss_MiB"] = grewMiB;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(units.size()));
}
BENCHMARK(BM_ReferenceMapFlood)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
