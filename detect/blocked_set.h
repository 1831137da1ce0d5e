// The addresses that are blocked right now, as the packet-reading thread
// needs them: when the packet queue is full it drops their frames instead of
// waiting (their repeats are what may be lost, never a new source's first
// attempts). The enforcement side marks an address when it blocks it and
// unmarks it when the block ends; writers serialise on a lock, contains()
// takes none. Fixed memory (kCapacity addresses, 512 KiB), allocated once.
// With IPv6 asked for at construction, a second table holds IPv6 units
// (prefixes) the same way: kCapacity more units, 24 bytes a slot (3 MiB), in
// the same shared memory; without it the set is exactly the IPv4 one.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/shared_mapping.h"
#include "common/thread_annotations.h"
#include "common/unit.h"

namespace tw {

class BlockedSet {
 public:
  // Far more addresses than can be blocked at once at the pace of a block
  // step; beyond it, mark() refuses and such an address is just not shed.
  static constexpr std::size_t kCapacity = 65536;

  // `ipv6`: keep the table of IPv6 units too.
  explicit BlockedSet(bool ipv6 = false);
  BlockedSet(const BlockedSet&) = delete;
  BlockedSet& operator=(const BlockedSet&) = delete;

  // Adds `address` (a.b.c.d as a<<24|b<<16|c<<8|d); false if the set is full.
  bool mark(std::uint32_t address) TW_EXCLUDES(mu_);
  // Removes `address` if it is there.
  void unmark(std::uint32_t address) TW_EXCLUDES(mu_);
  // The same for a unit: an IPv4 address as above, an IPv6 unit (any
  // length) in the IPv6 table. An IPv4 network, or an IPv6 unit without the
  // IPv6 table, is not held: mark() returns false and it is just not shed.
  bool mark(const Unit& unit) TW_EXCLUDES(mu_);
  void unmark(const Unit& unit) TW_EXCLUDES(mu_);
  // Units of both families held.
  std::size_t size() const TW_EXCLUDES(mu_);
  bool holdsIpv6() const { return slots6_ != nullptr; }

  // Any thread, no lock, no allocation. While a writer changes the set, an
  // address it is not touching may be missed for that moment (its frame then
  // waits for room like any other), and an address being unmarked may still
  // be found; no other address is ever found.
  bool contains(std::uint32_t address) const noexcept;
  // The same for IPv6: whether `unit` itself is marked, and whether a
  // marked unit holds `address`, that unit then in `unit` (the widest, when
  // two do). Each slot is read under its sequence word, so a slot caught
  // halfway through a write is never taken for a unit; that look-up just
  // misses, as one beside a shifting writer may. Cost: one probe per prefix
  // length that is marked at all (usually one or two).
  bool contains(const Unit& unit) const noexcept;
  bool findIpv6(const Ipv6Bytes& address, Unit& unit) const noexcept;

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

  // An IPv6 slot, in the shared memory. The writer makes seq odd, writes
  // the rest, and makes it even again; a reader takes the rest only if it
  // read the same even seq before and after.
  struct Slot6 {
    std::atomic<std::uint32_t> seq;
    std::atomic<std::uint32_t> state;  // 0: empty; else the prefix length + 1
    std::atomic<std::uint64_t> hi;
    std::atomic<std::uint64_t> lo;
  };
  static constexpr std::size_t kLengthWords = 5;  // a bit for each length 0 to 128
  // A snapshot of one slot; false if a writer was at it throughout.
  static bool readSlot(const Slot6& slot, std::uint32_t& state, std::uint64_t& hi, std::uint64_t& lo) noexcept;
  static void writeSlot(Slot6& slot, std::uint32_t state, std::uint64_t hi, std::uint64_t lo) noexcept;
  std::size_t home6(std::uint64_t hi, std::uint64_t lo, std::uint32_t state) const noexcept;
  bool find6(std::uint64_t hi, std::uint64_t lo, std::uint32_t state) const noexcept;

  // Keyed per process, so addresses an attacker picks (spoofed sources get
  // blocked too) cannot be made to share one run of slots.
  const std::uint32_t key_;
  const std::uint32_t multiplier_;
  // The slots, then the flag of address 0, in memory a forked reader shares:
  // it sees every mark and unmark as a thread would.
  const SharedMapping table_;
  std::atomic<std::uint32_t>* const slots_;
  std::atomic<std::uint32_t>& zeroMarked_;
  // IPv6, after the IPv4 part of the same mapping; nullptr without it.
  // lengths6_: bit L set while some unit of length L is marked.
  Slot6* const slots6_;
  std::atomic<std::uint32_t>* const lengths6_;
  const std::uint64_t key6_;
  mutable Mutex mu_;
  std::size_t size_ TW_GUARDED_BY(mu_) = 0;
  std::size_t size6_ TW_GUARDED_BY(mu_) = 0;
  std::array<std::uint32_t, 129> perLength6_ TW_GUARDED_BY(mu_) = {};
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

  // `ipv6`: keep allowances of IPv6 units too (96 KiB more).
  explicit RepeatAllowance(bool ipv6 = false);
  // True while `address` has allowance left (and spends one).
  bool spend(std::uint32_t address) noexcept;
  // The same for the unit BlockedSet::findIpv6 found; an IPv4 unit as its
  // address. Without the IPv6 slots, or for an IPv4 network, always true.
  bool spend(const Unit& unit) noexcept;

 private:
  // Direct-mapped, keyed per process: a slot taken by another address
  // starts that address afresh, and an attacker cannot choose two blocked
  // addresses that keep evicting each other.
  static constexpr unsigned kSlotBits = 12;
  struct Slot {
    std::uint32_t address = 0;
    std::uint32_t spent = 0;  // 0 also marks an empty slot
  };
  struct Slot6 {
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;
    std::uint32_t length = 0;
    std::uint32_t spent = 0;  // 0 also marks an empty slot
  };
  const std::uint32_t key_;
  const std::uint32_t multiplier_;
  std::unique_ptr<Slot[]> slots_;
  std::unique_ptr<Slot6[]> slots6_;  // only with ipv6
  const std::uint64_t key6_;
};

}  // namespace tw
