#include "detect/blocked_set.h"

#include <new>
#include <random>

namespace tw {

namespace {

std::uint32_t randomWord() {
  std::random_device device;
  return static_cast<std::uint32_t>(device());
}

std::uint64_t randomWord64() { return std::uint64_t{randomWord()} << 32 | randomWord(); }

// The shared mapping: the IPv4 slots and the flag of address 0, then, with
// IPv6, the bitmap of marked lengths and the IPv6 slots, each on a cache
// line of its own.
constexpr std::size_t kLine = 64;
constexpr std::size_t roundUp(std::size_t n) { return (n + kLine - 1) / kLine * kLine; }

// The mask of the first `bits` (0 to 64) bits of a word.
std::uint64_t leadingMask(int bits) {
  if (bits <= 0) return 0;
  if (bits >= 64) return ~std::uint64_t{0};
  return ~std::uint64_t{0} << (64 - bits);
}

// A slot caught mid-write this many times in a row counts as a miss.
constexpr int kSlotReadTries = 4;

}  // namespace

BlockedSet::BlockedSet(bool ipv6)
    : key_(randomWord()),
      multiplier_(randomWord() | 1u),
      table_(ipv6 ? roundUp((kSlots + 1) * sizeof(std::atomic<std::uint32_t>)) + kLine + kSlots * sizeof(Slot6)
                  : (kSlots + 1) * sizeof(std::atomic<std::uint32_t>)),
      slots_(static_cast<std::atomic<std::uint32_t>*>(table_.data())),
      zeroMarked_(slots_[kSlots]),
      slots6_(ipv6 ? reinterpret_cast<Slot6*>(static_cast<char*>(table_.data()) +
                                              roundUp((kSlots + 1) * sizeof(std::atomic<std::uint32_t>)) + kLine)
                   : nullptr),
      lengths6_(ipv6 ? reinterpret_cast<std::atomic<std::uint32_t>*>(
                           static_cast<char*>(table_.data()) +
                           roundUp((kSlots + 1) * sizeof(std::atomic<std::uint32_t>)))
                     : nullptr),
      key6_(randomWord64()) {
  static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
  static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
  static_assert(sizeof(Slot6) == 24 && kLengthWords * sizeof(std::atomic<std::uint32_t>) <= kLine);
  // Every slot empty, address 0 not marked.
  for (std::size_t i = 0; i <= kSlots; ++i) new (&slots_[i]) std::atomic<std::uint32_t>(0);
  if (slots6_ == nullptr) return;
  for (std::size_t i = 0; i < kLengthWords; ++i) new (&lengths6_[i]) std::atomic<std::uint32_t>(0);
  for (std::size_t i = 0; i < kSlots; ++i) new (&slots6_[i]) Slot6{{0}, {0}, {0}, {0}};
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
  return size_ + size6_;
}

std::size_t BlockedSet::home6(std::uint64_t hi, std::uint64_t lo, std::uint32_t state) const noexcept {
  std::uint64_t h = (hi ^ key6_) * 0x9e3779b97f4a7c15ull;
  h ^= h >> 32;
  h = (h ^ lo) * 0xd6e8feb86659fd93ull;
  h ^= h >> 32;
  h = (h ^ state) * 0x9e3779b97f4a7c15ull;
  return static_cast<std::size_t>(h >> (64 - kSlotBits));
}

bool BlockedSet::readSlot(const Slot6& slot, std::uint32_t& state, std::uint64_t& hi,
                          std::uint64_t& lo) noexcept {
  for (int tries = 0; tries < kSlotReadTries; ++tries) {
    const std::uint32_t before = slot.seq.load(std::memory_order_acquire);
    if ((before & 1u) != 0) continue;
    // Acquire loads of release stores: a value from a later write makes that
    // write's odd seq visible to the second read below, which then differs.
    // (No fences: the thread sanitizer does not model them.)
    state = slot.state.load(std::memory_order_acquire);
    hi = slot.hi.load(std::memory_order_acquire);
    lo = slot.lo.load(std::memory_order_acquire);
    if (slot.seq.load(std::memory_order_relaxed) == before) return true;
  }
  return false;
}

void BlockedSet::writeSlot(Slot6& slot, std::uint32_t state, std::uint64_t hi, std::uint64_t lo) noexcept {
  const std::uint32_t seq = slot.seq.load(std::memory_order_relaxed);
  slot.seq.store(seq + 1, std::memory_order_relaxed);
  // Release stores: whoever reads one of the new values also sees the odd seq.
  slot.state.store(state, std::memory_order_release);
  slot.hi.store(hi, std::memory_order_release);
  slot.lo.store(lo, std::memory_order_release);
  slot.seq.store(seq + 2, std::memory_order_release);
}

bool BlockedSet::find6(std::uint64_t hi, std::uint64_t lo, std::uint32_t state) const noexcept {
  std::size_t i = home6(hi, lo, state);
  for (std::size_t probes = 0; probes < kSlots; ++probes, i = (i + 1) & (kSlots - 1)) {
    std::uint32_t s = 0;
    std::uint64_t h = 0;
    std::uint64_t l = 0;
    if (!readSlot(slots6_[i], s, h, l)) return false;
    if (s == 0) return false;
    if (s == state && h == hi && l == lo) return true;
  }
  return false;
}

bool BlockedSet::contains(const Unit& unit) const noexcept {
  if (unit.isIpv4()) return unit.isAddress() && contains(unit.ipv4());
  if (slots6_ == nullptr) return false;
  return find6(unit.high(), unit.low(), static_cast<std::uint32_t>(unit.length()) + 1);
}

bool BlockedSet::findIpv6(const Ipv6Bytes& address, Unit& unit) const noexcept {
  if (slots6_ == nullptr) return false;
  const Unit full = Unit::ipv6(address, 128);
  // The widest first: a blocked /64 is found before a /128 inside it.
  for (std::size_t w = 0; w < kLengthWords; ++w) {
    std::uint32_t bits = lengths6_[w].load(std::memory_order_relaxed);
    while (bits != 0) {
      const int length = static_cast<int>(w * 32) + __builtin_ctz(bits);
      bits &= bits - 1;
      const std::uint64_t hi = full.high() & leadingMask(length);
      const std::uint64_t lo = full.low() & leadingMask(length - 64);
      if (find6(hi, lo, static_cast<std::uint32_t>(length) + 1)) {
        unit = Unit::ipv6(address, length);
        return true;
      }
    }
  }
  return false;
}

bool BlockedSet::mark(const Unit& unit) {
  if (unit.isIpv4()) return unit.isAddress() && mark(unit.ipv4());
  if (slots6_ == nullptr) return false;
  const std::uint64_t hi = unit.high();
  const std::uint64_t lo = unit.low();
  const auto state = static_cast<std::uint32_t>(unit.length()) + 1;
  MutexLock lock(mu_);
  std::size_t i = home6(hi, lo, state);
  for (;; i = (i + 1) & (kSlots - 1)) {
    const Slot6& slot = slots6_[i];
    // The only writer, under the lock: its own reads need no sequence check.
    const std::uint32_t s = slot.state.load(std::memory_order_relaxed);
    if (s == 0) break;
    if (s == state && slot.hi.load(std::memory_order_relaxed) == hi && slot.lo.load(std::memory_order_relaxed) == lo)
      return true;
  }
  if (size6_ == kCapacity) return false;
  writeSlot(slots6_[i], state, hi, lo);
  ++size6_;
  const std::size_t length = state - 1;
  // After the slot: a reader that sees the bit finds the unit.
  if (perLength6_[length]++ == 0)
    lengths6_[length / 32].fetch_or(1u << (length % 32), std::memory_order_release);
  return true;
}

void BlockedSet::unmark(const Unit& unit) {
  if (unit.isIpv4()) {
    if (unit.isAddress()) unmark(unit.ipv4());
    return;
  }
  if (slots6_ == nullptr) return;
  const std::uint64_t hi = unit.high();
  const std::uint64_t lo = unit.low();
  const auto state = static_cast<std::uint32_t>(unit.length()) + 1;
  constexpr std::size_t kMask = kSlots - 1;
  MutexLock lock(mu_);
  std::size_t hole = home6(hi, lo, state);
  for (;; hole = (hole + 1) & kMask) {
    const Slot6& slot = slots6_[hole];
    const std::uint32_t s = slot.state.load(std::memory_order_relaxed);
    if (s == 0) return;
    if (s == state && slot.hi.load(std::memory_order_relaxed) == hi && slot.lo.load(std::memory_order_relaxed) == lo)
      break;
  }
  --size6_;
  const std::size_t length = state - 1;
  if (--perLength6_[length] == 0)
    lengths6_[length / 32].fetch_and(~(1u << (length % 32)), std::memory_order_relaxed);
  // As for IPv4: every later entry of the run whose home does not lie
  // between the hole and itself moves back.
  for (std::size_t j = (hole + 1) & kMask;; j = (j + 1) & kMask) {
    const Slot6& slot = slots6_[j];
    const std::uint32_t s = slot.state.load(std::memory_order_relaxed);
    if (s == 0) break;
    const std::uint64_t h6 = slot.hi.load(std::memory_order_relaxed);
    const std::uint64_t l6 = slot.lo.load(std::memory_order_relaxed);
    const std::size_t h = home6(h6, l6, s);
    const bool staysPut = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
    if (staysPut) continue;
    writeSlot(slots6_[hole], s, h6, l6);
    hole = j;
  }
  writeSlot(slots6_[hole], 0, 0, 0);
}

RepeatAllowance::RepeatAllowance(bool ipv6)
    : key_(randomWord()),
      multiplier_(randomWord() | 1u),
      slots_(std::make_unique<Slot[]>(std::size_t{1} << kSlotBits)),
      slots6_(ipv6 ? std::make_unique<Slot6[]>(std::size_t{1} << kSlotBits) : nullptr),
      key6_(randomWord64()) {}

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

namespace tw {

bool RepeatAllowance::spend(const Unit& unit) noexcept {
  if (unit.isIpv4()) return !unit.isAddress() || spend(unit.ipv4());
  if (slots6_ == nullptr) return true;
  std::uint64_t h = (unit.high() ^ key6_) * 0x9e3779b97f4a7c15ull;
  h ^= h >> 32;
  h = (h ^ unit.low()) * 0xd6e8feb86659fd93ull;
  h ^= h >> 32;
  h = (h ^ static_cast<std::uint64_t>(unit.length())) * 0x9e3779b97f4a7c15ull;
  Slot6& slot = slots6_[h >> (64 - kSlotBits)];
  const auto length = static_cast<std::uint32_t>(unit.length());
  if (slot.spent == 0 || slot.hi != unit.high() || slot.lo != unit.low() || slot.length != length)
    slot = {unit.high(), unit.low(), length, 0};
  if (slot.spent >= kKeptRepeats) return false;
  ++slot.spent;
  return true;
}

}  // namespace tw
