// OffenderHistory: the blocks this host applied, per unit, so that a unit
// blocked again while remembered is blocked longer: its previous block's
// duration times the factor, capped at maxBlockDuration and never shorter
// than the new block's own duration. A unit is forgotten once forgetAfter
// has passed since its last block's end with no new block. Times are the
// monotonic readings of the injected clock. Thread-safe (one lock); the
// Blocker calls it from every thread that blocks and from its snapshot.
//
// Bound: at most kCapacity units. When full, a NEW unit is refused and
// counted (refusals()), never made room for: evicting the oldest would let
// a flood of forged sources erase a real scanner's history. Forgotten units
// leave in the order they come due (a heap by forget time), a few per call,
// so no call walks the table. Memory: 48 bytes of entry, 4 of heap and 8 of
// hash index per unit of capacity, 15 MiB at kCapacity, reserved at
// construction; the index (2 MiB) is mapped then, as its keys land on
// random pages, the rest only as units arrive. No call allocates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/clock.h"
#include "common/duration.h"
#include "common/page_array.h"
#include "common/settings.h"
#include "common/thread_annotations.h"
#include "common/unit.h"
#include "enforce/unit_index.h"

namespace tw {

// What a new block of a unit should last, and how many blocks of it are
// remembered ("blocked N times before").
struct RepeatDecision {
  Duration duration{0};
  std::uint32_t timesBefore = 0;
};

class OffenderHistory {
 public:
  // A week of blocks at the default bound (250 at once, 10 minutes each:
  // 252,000), with room to spare.
  static constexpr std::size_t kCapacity = std::size_t{1} << 18;
  // Forgotten units removed per call at most; the rest wait for later calls
  // (a lookup already treats them as forgotten).
  static constexpr int kForgetPerCall = 8;

  explicit OffenderHistory(const RepeatOffendersConfig& settings, const Clock& clock = systemClock(),
                           std::size_t capacity = kCapacity);
  OffenderHistory(const OffenderHistory&) = delete;
  OffenderHistory& operator=(const OffenderHistory&) = delete;

  // The duration for a block of `unit` starting now whose own duration is
  // `base` (blockDuration, or a network block's): `base` when the unit is
  // not remembered, else the previous duration times the factor, within
  // [base, maxBlockDuration]. Changes nothing but forgetting.
  RepeatDecision durationFor(const Unit& unit, Duration base);
  // A block of `unit` lasting `applied` was put in place now. False, and
  // counted, when the unit is new and the table is full.
  bool record(const Unit& unit, Duration applied);
  // Blocks of `unit` remembered now; 0 when it is not.
  std::uint32_t timesBlocked(const Unit& unit) const;

  // New settings, for blocks recorded from now on (a reload): what is
  // remembered keeps the forget time it was given.
  void setSettings(const RepeatOffendersConfig& settings);

  std::uint64_t refusals() const;  // since start
  std::size_t size() const;        // units held, forgotten ones not yet removed included
  std::size_t capacity() const { return capacity_; }

 private:
  struct Entry {
    Unit key;
    std::int64_t lastDurationNs;
    std::int64_t forgetAtNs;  // the last block's end plus forgetAfter
    std::uint32_t count;      // blocks remembered, held at its maximum
    std::uint32_t heapPos;
  };
  static_assert(sizeof(Entry) == 48);
  // The index's view of the keys, taken under the lock.
  struct EntryKeys {
    const PageArray<Entry>& entries;
    const Unit& operator()(std::uint32_t i) const { return entries[i].key; }
  };
  EntryKeys keys() const TW_REQUIRES(mu_) { return EntryKeys{entries_}; }

  std::int64_t nowNs() const;
  std::uint32_t findLive(const Unit& unit, std::int64_t now) const TW_REQUIRES(mu_);
  void forgetDue(std::int64_t now, int most) TW_REQUIRES(mu_);
  void siftUp(std::uint32_t pos) TW_REQUIRES(mu_);
  void siftDown(std::uint32_t pos) TW_REQUIRES(mu_);
  void place(std::uint32_t pos, std::uint32_t entry) TW_REQUIRES(mu_);
  void removeTop() TW_REQUIRES(mu_);

  const Clock& clock_;
  const std::size_t capacity_;
  mutable Mutex mu_;
  RepeatOffendersConfig settings_ TW_GUARDED_BY(mu_);
  UnitIndex index_ TW_GUARDED_BY(mu_);
  PageArray<Entry> entries_ TW_GUARDED_BY(mu_);
  PageArray<std::uint32_t> heap_ TW_GUARDED_BY(mu_);  // entry numbers, soonest forget time first
  std::uint32_t used_ TW_GUARDED_BY(mu_) = 0;       // units held, the heap's size
  std::uint32_t highWater_ TW_GUARDED_BY(mu_) = 0;  // entries [0, highWater_) have been used
  std::uint32_t freeList_ TW_GUARDED_BY(mu_) = UnitIndex::kNone;  // chained through heapPos
  std::uint64_t refusals_ TW_GUARDED_BY(mu_) = 0;
};

}  // namespace tw
