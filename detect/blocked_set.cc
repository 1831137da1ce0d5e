/*
 * Keeps a set of 32-bit addresses in an open-addressed table with linear probing, and separately a
 * small count of repeats per address. Writers of the set take the mutex, while lookups read
 * relaxed atomics without it. A zero slot means empty, so address 0 is kept in one extra slot past
 * the table. Both classes place addresses by a random key and an odd multiplier drawn at
 * construction, so positions differ between instances.
 */
#include "detect/blocked_set.h"

#include <new>
#include <random>

namespace tw {

namespace {

std::uint32_t randomWord() {
  std::random_device device;
  return static_cast<std::uint32_t>(device());
}

}  // namespace

BlockedSet::BlockedSet()
    : key_(randomWord()),
      multiplier_(randomWord() | 1u),
      table_((kSlots + 1) * sizeof(std::atomic<std::uint32_t>)),
      slots_(static_cast<std::atomic<std::uint32_t>*>(table_.data())),
      zeroMarked_(slots_[kSlots]) {
  static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
  // Every slot empty, address 0 not marked.
  for (std::size_t i = 0; i <= kSlots; ++i) new (&slots_[i]) std::atomic<std::uint32_t>(0);
}

std::size_t BlockedSet::home(std::uint32_t address) const noexcept {
  // The product wraps at 32 bits and its top kSlotBits bits, which depend on the most input bits,
  // become the index.
  return static_cast<std::uint32_t>((address ^ key_) * multiplier_) >> (32 - kSlotBits);
}

bool BlockedSet::contains(std::uint32_t address) const noexcept {
  if (address == 0) return zeroMarked_.load(std::memory_order_relaxed);
  // At most half the slots are ever used, so an empty one ends every probe;
  // the bound only matters while a writer shifts entries under the reader.
  std::size_t i = home(address);
  for (std::size_t probes = 0; probes < kSlots; ++probes, i = (i + 1) & (kSlots - 1)) {
    const std::uint32_t v = slots_[i].load(std::memory_order_relaxed);
    if (v == address) return true;
    if (v == 0) return false;
  }
  return false;
}

bool BlockedSet::mark(std::uint32_t address) {
  MutexLock lock(mu_);
  if (address == 0) {
    if (zeroMarked_.load(std::memory_order_relaxed)) return true;
    if (size_ == kCapacity) return false;
    ++size_;
    zeroMarked_.store(true, std::memory_order_relaxed);
    return true;
  }
  std::size_t i = home(address);
  for (;; i = (i + 1) & (kSlots - 1)) {
    const std::uint32_t v = slots_[i].load(std::memory_order_relaxed);
    if (v == address) return true;
    if (v == 0) break;
  }
  // Checked only after the probe, so marking an address already present succeeds even when the set
  // is full.
  if (size_ == kCapacity) return false;
  slots_[i].store(address, std::memory_order_relaxed);
  ++size_;
  return true;
}

void BlockedSet::unmark(std::uint32_t address) {
  MutexLock lock(mu_);
  if (address == 0) {
    // Counts down only if 0 was marked, so a repeated unmark cannot wrap size_.
    if (zeroMarked_.load(std::memory_order_relaxed)) --size_;
    zeroMarked_.store(false, std::memory_order_relaxed);
    return;
  }
  constexpr std::size_t kMask = kSlots - 1;
  std::size_t hole = home(address);
  for (;; hole = (hole + 1) & kMask) {
    const std::uint32_t v = slots_[hole].load(std::memory_order_relaxed);
    if (v == address) break;
    if (v == 0) return;
  }
  --size_;
  // Move back every later entry of the run whose home does not lie between
  // the hole and itself, so no lookup meets an empty slot before its entry.
  for (std::size_t j = (hole + 1) & kMask;; j = (j + 1) & kMask) {
    const std::uint32_t v = slots_[j].load(std::memory_order_relaxed);
    if (v == 0) break;
    const std::size_t h = home(v);
    // The second form covers a run that wraps past the table's end. With hole 3 and j 5, an entry
    // with home 4 stays, but one with home 3 moves into the hole.
    const bool staysPut = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
    if (staysPut) continue;
    slots_[hole].store(v, std::memory_order_relaxed);
    hole = j;
  }
  slots_[hole].store(0, std::memory_order_relaxed);
}

std::size_t BlockedSet::size() const {
  MutexLock lock(mu_);
  return size_;
}

RepeatAllowance::RepeatAllowance()
    : key_(randomWord()),
      multiplier_(randomWord() | 1u),
      slots_(std::make_unique<Slot[]>(std::size_t{1} << kSlotBits)) {}

// Each slot remembers one address, so a colliding address takes it over and starts again from
// zero. Takes no lock.
bool RepeatAllowance::spend(std::uint32_t address) noexcept {
  Slot& slot = slots_[static_cast<std::uint32_t>((address ^ key_) * multiplier_) >> (32 - kSlotBits)];
  if (slot.spent == 0 || slot.address != address) slot = {address, 0};
  if (slot.spent >= kKeptRepeats) return false;
  ++slot.spent;
  return true;
}

}  // namespace tw
