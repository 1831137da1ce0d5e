// The addresses that are blocked right now, as the packet-reading thread
// needs them: when the packet queue is full it drops their frames instead of
// waiting (their repeats are what may be lost, never a new source's first
// attempts). The enforcement side marks an address when it blocks it and
// unmarks it when the block ends; writers serialise on a lock, contains()
// takes none. Fixed memory (kCapacity addresses, 512 KiB), allocated once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/shared_mapping.h"
#include "common/thread_annotations.h"

namespace tw {

class BlockedSet {
 public:
  // Far more addresses than can be blocked at once at the pace of a block
  // step; beyond it, mark() refuses and such an address is just not shed.
  static constexpr std::size_t kCapacity = 65536;

  BlockedSet();
  BlockedSet(const BlockedSet&) = delete;
  BlockedSet& operator=(const BlockedSet&) = delete;

  // Adds `address` (a.b.c.d as a<<24|b<<16|c<<8|d); false if the set is full.
  bool mark(std::uint32_t address) TW_EXCLUDES(mu_);
  // Removes `address` if it is there.
  void unmark(std::uint32_t address) TW_EXCLUDES(mu_);
  std::size_t size() const TW_EXCLUDES(mu_);

  // Any thread, no lock, no allocation. While a writer changes the set, an
  // address it is not touching may be missed for that moment (its frame then
  // waits for room like any other), and an address being unmarked may still
  // be found; no other address is ever found.
  bool contains(std::uint32_t address) const noexcept;

  // The memory contains() reads, for a reader in a forked process to make
  // read-only on its side.
  const SharedMapping& table() const { return table_; }

 private:
  // Linear probing over twice kCapacity slots, 0 meaning empty (address 0 is
  // kept apart). Removal shifts the entries behind back instead of leaving
  // tombstones, so lookups stay short however many blocks come and go.
  static constexpr std::size_t kSlots = 2 * kCapacity;
  static constexpr unsigned kSlotBits = 17;
  static_assert(std::size_t{1} << kSlotBits == kSlots);

  std::size_t home(std::uint32_t address) const noexcept;

  // Keyed per process, so addresses an attacker picks (spoofed sources get
  // blocked too) cannot be made to share one run of slots.
  const std::uint32_t key_;
  const std::uint32_t multiplier_;
  // The slots, then the flag of address 0, in memory a forked reader shares:
  // it sees every mark and unmark as a thread would.
  const SharedMapping table_;
  std::atomic<std::uint32_t>* const slots_;
  std::atomic<std::uint32_t>& zeroMarked_;
  mutable Mutex mu_;
  std::size_t size_ TW_GUARDED_BY(mu_) = 0;
};

// The reading thread's allowance of kept repeats per blocked address: the
// first kKeptRepeats frames of each blocked address that meet a full queue
// still wait for room like a new source's, and only the later ones are
// shed. A scanner that is blocked and keeps sending uses its allowance at
// once; one that was just blocked, with a handful of attempts left in
// flight, keeps them all in the log. Each kept frame lets the reader refill
// a quarter of the queue before the next shed, so the allowance is small.
// Reading thread only: no lock, no allocation.
class RepeatAllowance {
 public:
  static constexpr std::uint32_t kKeptRepeats = 16;

  RepeatAllowance();
  // True while `address` has allowance left (and spends one).
  bool spend(std::uint32_t address) noexcept;

 private:
  // Direct-mapped, keyed per process: a slot taken by another address
  // starts that address afresh, and an attacker cannot choose two blocked
  // addresses that keep evicting each other.
  static constexpr unsigned kSlotBits = 12;
  struct Slot {
    std::uint32_t address = 0;
    std::uint32_t spent = 0;  // 0 also marks an empty slot
  };
  const std::uint32_t key_;
  const std::uint32_t multiplier_;
  std::unique_ptr<Slot[]> slots_;
};

}  // namespace tw
