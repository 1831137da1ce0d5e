/*
 * Keeps one entry per unit in three linked structures: a fixed array of entries, an index from
 * unit to entry number, and a min-heap of entry numbers ordered by forget time. Each entry stores
 * its own heap position, so a repeat block found through the index can be moved in the heap
 * without a search. durationFor and record first drop a few due entries from the heap's top, then
 * work on what is left. The two are separate steps: durationFor only proposes a length, and the
 * next proposal grows only from what record was given.
 */
#include "enforce/offender_history.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace tw {
namespace {

constexpr std::int64_t kMaxNs = std::numeric_limits<std::int64_t>::max();

// Held at the limit instead of wrapping: a forgetAfter of centuries means
// "never forgotten", not "forgotten at once".
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  // Addition overflows only when both operands have the same sign, so the sign of b alone tells
  // which limit was passed.
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kMaxNs : std::numeric_limits<std::int64_t>::min();
  return sum;
}

std::int64_t saturatingTimes(std::int64_t a, std::int64_t factor) {
  std::int64_t product;
  if (__builtin_mul_overflow(a, factor, &product)) return a > 0 ? kMaxNs : std::numeric_limits<std::int64_t>::min();
  return product;
}

}  // namespace

// The upper clamp keeps 2 * pos + 1 in siftDown within 32 bits. capacity_ is declared before the
// containers, so it is already set when they are sized from it.
OffenderHistory::OffenderHistory(const RepeatOffendersConfig& settings, const Clock& clock,
                                 std::size_t capacity)
    : clock_(clock),
      capacity_(std::clamp<std::size_t>(capacity, 1, std::numeric_limits<std::uint32_t>::max() / 4)),
      settings_(settings),
      index_(capacity_, /*populate=*/true),
      entries_(capacity_),
      heap_(capacity_) {}

std::int64_t OffenderHistory::nowNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().mono.time_since_epoch()).count();
}

std::uint32_t OffenderHistory::findLive(const Unit& unit, std::int64_t now) const {
  const std::uint32_t e = index_.find(unit, keys());
  // An entry whose forget time equals now still counts as remembered; forgetDue uses the same
  // strict comparison.
  if (e == UnitIndex::kNone || entries_[e].forgetAtNs < now) return UnitIndex::kNone;
  return e;
}

RepeatDecision OffenderHistory::durationFor(const Unit& unit, Duration base) {
  MutexLock lock(mu_);
  const std::int64_t now = nowNs();
  forgetDue(now, kForgetPerCall);
  const std::uint32_t e = findLive(unit, now);
  if (e == UnitIndex::kNone) return {base, 0};
  const Entry& en = entries_[e];
  // With a last block of 10 minutes, a factor of 3 and a cap of 25, grown is 25 minutes. The max
  // with base comes after the cap, so a base of 40 minutes still gives 40.
  const std::int64_t grown =
      std::min(saturatingTimes(en.lastDurationNs, settings_.Factor), settings_.MaxBlockDuration.count());
  return {Duration{std::max(grown, base.count())}, en.count};
}

bool OffenderHistory::record(const Unit& unit, Duration applied) {
  MutexLock lock(mu_);
  const std::int64_t now = nowNs();
  forgetDue(now, kForgetPerCall);
  const std::int64_t forgetAt =
      saturatingAdd(saturatingAdd(now, std::max<std::int64_t>(applied.count(), 0)), settings_.ForgetAfter.count());
  std::uint32_t e = index_.find(unit, keys());
  if (e != UnitIndex::kNone) {
    Entry& en = entries_[e];
    // One forgotten but not yet removed starts again, as an absent one would.
    en.count = en.forgetAtNs < now ? 1 : en.count + (en.count < std::numeric_limits<std::uint32_t>::max());
    en.lastDurationNs = applied.count();
    // The new forget time can be earlier than the old one, after a shorter block or a reload with
    // a smaller ForgetAfter, so the entry may have to move either way.
    const bool later = forgetAt >= en.forgetAtNs;
    en.forgetAtNs = forgetAt;
    if (later) {
      siftDown(en.heapPos);
    } else {
      siftUp(en.heapPos);
    }
    return true;
  }
  // Full: only units already forgotten make room, never a remembered one.
  if (used_ == capacity_) forgetDue(now, std::numeric_limits<int>::max());
  if (used_ == capacity_) {
    ++refusals_;
    return false;
  }
  // Every entry below highWater_ is either in the heap or on the free list, so with the list empty
  // and used_ below capacity_, highWater_ is a valid fresh slot.
  if (freeList_ != UnitIndex::kNone) {
    e = freeList_;
    freeList_ = entries_[e].heapPos;
  } else {
    e = highWater_++;
  }
  entries_[e] = Entry{unit, applied.count(), forgetAt, 1, used_};
  index_.insert(unit, e);
  heap_[used_] = e;
  ++used_;
  siftUp(used_ - 1);
  return true;
}

std::uint32_t OffenderHistory::timesBlocked(const Unit& unit) const {
  MutexLock lock(mu_);
  const std::uint32_t e = findLive(unit, nowNs());
  return e == UnitIndex::kNone ? 0 : entries_[e].count;
}

void OffenderHistory::setSettings(const RepeatOffendersConfig& settings) {
  MutexLock lock(mu_);
  settings_ = settings;
}

std::uint64_t OffenderHistory::refusals() const {
  MutexLock lock(mu_);
  return refusals_;
}

std::size_t OffenderHistory::size() const {
  MutexLock lock(mu_);
  return used_;
}

void OffenderHistory::forgetDue(std::int64_t now, int most) {
  for (int i = 0; i < most && used_ > 0 && entries_[heap_[0]].forgetAtNs < now; ++i) removeTop();
}

void OffenderHistory::removeTop() {
  const std::uint32_t e = heap_[0];
  index_.erase(entries_[e].key, keys());
  entries_[e].heapPos = freeList_;
  freeList_ = e;
  // The last heap element fills the hole at the root: with used_ going from 5 to 4, heap_[4] moves
  // to position 0 and sinks from there.
  --used_;
  if (used_ > 0) {
    place(0, heap_[used_]);
    siftDown(0);
  }
}

void OffenderHistory::place(std::uint32_t pos, std::uint32_t entry) {
  heap_[pos] = entry;
  entries_[entry].heapPos = pos;
}

void OffenderHistory::siftUp(std::uint32_t pos) {
  // The moving entry is held aside while later parents shift down, and is written once at its
  // final position.
  const std::uint32_t e = heap_[pos];
  const std::int64_t at = entries_[e].forgetAtNs;
  while (pos > 0) {
    const std::uint32_t parent = (pos - 1) / 2;
    if (entries_[heap_[parent]].forgetAtNs <= at) break;
    place(pos, heap_[parent]);
    pos = parent;
  }
  place(pos, e);
}

void OffenderHistory::siftDown(std::uint32_t pos) {
  const std::uint32_t e = heap_[pos];
  const std::int64_t at = entries_[e].forgetAtNs;
  for (;;) {
    std::uint32_t child = 2 * pos + 1;
    if (child >= used_) break;
    // The earlier child must be the one to rise, or it would end up below a sibling due after it.
    if (child + 1 < used_ && entries_[heap_[child + 1]].forgetAtNs < entries_[heap_[child]].forgetAtNs) ++child;
    if (entries_[heap_[child]].forgetAtNs >= at) break;
    place(pos, heap_[child]);
    pos = child;
  }
  place(pos, e);
}

}  // namespace tw
