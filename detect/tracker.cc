#include "detect/tracker.h"

#include "common/page_array.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <limits>
#include <new>
#include <random>

#include "common/thread_annotations.h"
#include "common/unit.h"

namespace tw {
namespace {

// Entries dropped per Add once their quiet period has passed. More than one,
// so a backlog of expired entries shrinks while new addresses keep arriving;
// few, so one Add after a long quiet spell does not walk the whole table.
constexpr int kPrunePerAdd = 4;

// Hash index slots per entry of capacity: a load of at most 2/3 keeps linear
// probe runs short (about 5 slots on a miss, 2 on a hit).
constexpr std::size_t kSlotsPerEntryNum = 3;
constexpr std::size_t kSlotsPerEntryDen = 2;

constexpr std::uint32_t kNil = std::numeric_limits<std::uint32_t>::max();

// a + b, held at the int64 limits instead of wrapping: a BlockDuration of
// hundreds of years must mean "never resets", not "always resets".
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

// An IPv6 unit as the table keys it: the prefix's two words and its length.
struct __attribute__((packed)) Ipv6Key {
  std::uint64_t hi;
  std::uint64_t lo;
  std::uint8_t length;
  bool operator==(const Ipv6Key& other) const {
    return hi == other.hi && lo == other.lo && length == other.length;
  }
};
static_assert(sizeof(Ipv6Key) == 17);

Ipv6Key keyOf(const Unit& unit) {
  return {unit.high(), unit.low(), static_cast<std::uint8_t>(unit.length())};
}

std::uint64_t mixKey(std::uint32_t key, std::uint64_t seed) {
  std::uint64_t h = (std::uint64_t{key} ^ seed) * 0x9e3779b97f4a7c15ull;
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ull;
  h ^= h >> 32;
  return h;
}

std::uint64_t mixKey(const Ipv6Key& key, std::uint64_t seed) {
  // Each word goes through a full multiply-xorshift round before the next
  // is folded in, so inputs that differ in one word only, or words swapped,
  // still land far apart.
  std::uint64_t h = (key.hi ^ seed) * 0x9e3779b97f4a7c15ull;
  h ^= h >> 32;
  h = (h ^ key.lo) * 0xd6e8feb86659fd93ull;
  h ^= h >> 32;
  h = (h ^ key.length) * 0x9e3779b97f4a7c15ull;
  h ^= h >> 29;
  h *= 0xd6e8feb86659fd93ull;
  h ^= h >> 32;
  return h;
}

template <typename Key>
struct Table {
  // Packed: 28 bytes for an IPv4 key, 41 for an IPv6 one. At a million
  // addresses the padding of the natural 32-byte layout would cost 4 MiB.
  struct __attribute__((packed)) Entry {
    std::int64_t count;
    std::int64_t lastSeenNs;  // monotonic reading of the latest attempt
    Key key;                  // the address, a<<24|b<<16|c<<8|d, or the IPv6 unit
    std::uint32_t prev;       // towards the most recently seen; kNil at the head
    std::uint32_t next;       // towards the least recently seen; kNil at the tail
  };
  static_assert(sizeof(Entry) == 24 + sizeof(Key));

  static constexpr unsigned kDistBits = 5;
  static constexpr std::uint32_t kDistMax = (1u << kDistBits) - 1;
  static_assert(std::bit_width(ScanTracker::kMaxCapacity) + kDistBits <= 32);

  Table(Duration w, const Clock& c, std::size_t cap)
      : windowNs(w.count()),
        clock(c),
        capacity(std::clamp<std::size_t>(cap, 1, ScanTracker::kMaxCapacity)),
        slotCount(capacity * kSlotsPerEntryNum / kSlotsPerEntryDen + 1),
        entryBits(static_cast<unsigned>(std::bit_width(capacity))),
        entryMask((std::uint32_t{1} << entryBits) - 1),
        tagBits(32 - kDistBits - entryBits),
        index(slotCount),
        entries(capacity) {
    // A per-process seed keeps a sender of chosen spoofed addresses from
    // piling them into one probe run.
    std::random_device rd;
    seed = std::uint64_t{rd()} << 32 | rd();
  }

  std::uint64_t hash(const Key& key) const { return mixKey(key, seed); }
  std::size_t homeSlot(std::uint64_t h) const {
    return static_cast<std::size_t>((h & 0xffffffffull) * slotCount >> 32);
  }
  // An index slot holds 0 (empty) or, from the top bit down: a tag of high
  // hash bits, the slot's distance from its home slot (kDistBits, the top
  // value meaning "that or more"), and entry + 1. The tag settles most probes
  // and the distance most deletions without touching the entry.
  std::uint32_t entryOf(std::uint32_t v) const { return (v & entryMask) - 1; }
  std::uint32_t distOf(std::uint32_t v) const { return v >> entryBits & kDistMax; }
  std::uint32_t tagOf(std::uint64_t h) const {
    return tagBits == 0 ? 0 : static_cast<std::uint32_t>(h >> 32) >> (32 - tagBits);
  }
  std::uint32_t tagOfSlot(std::uint32_t v) const {
    return tagBits == 0 ? 0 : v >> (entryBits + kDistBits);
  }
  std::uint32_t slotValue(std::uint32_t tag, std::size_t dist, std::uint32_t entry) const {
    const auto d = static_cast<std::uint32_t>(std::min<std::size_t>(dist, kDistMax));
    return (tagBits == 0 ? 0 : tag << (entryBits + kDistBits)) | d << entryBits | (entry + 1);
  }
  // How far slot j lies past home, going round the end of the table.
  std::size_t gap(std::size_t home, std::size_t j) const {
    return j >= home ? j - home : j + slotCount - home;
  }

  // The slot holding `key`, or the empty slot that ends its probe run;
  // `dist` is that slot's distance from the key's home slot.
  std::size_t findSlot(const Key& key, std::uint64_t h, bool& found, std::size_t& dist) const
      TW_REQUIRES(mu) {
    const std::uint32_t tag = tagOf(h);
    std::size_t s = homeSlot(h);
    for (dist = 0;; ++dist) {  // ends: the load stays below 1, so an empty slot exists
      const std::uint32_t v = index[s];
      if (v == 0) {
        found = false;
        return s;
      }
      if (tagOfSlot(v) == tag && entries[entryOf(v)].key == key) {
        found = true;
        return s;
      }
      if (++s == slotCount) s = 0;
    }
  }
  std::size_t findSlot(const Key& key, std::uint64_t h, bool& found) const TW_REQUIRES(mu) {
    std::size_t dist;
    return findSlot(key, h, found, dist);
  }

  // Backward-shift deletion: later members of the probe run move up into the
  // hole unless that would put them before their home slot.
  void eraseSlot(std::size_t hole) TW_REQUIRES(mu) {
    std::size_t j = hole;
    for (;;) {
      if (++j == slotCount) j = 0;
      const std::uint32_t v = index[j];
      if (v == 0) break;
      std::size_t dist = distOf(v);
      if (dist == kDistMax) dist = gap(homeSlot(hash(entries[entryOf(v)].key)), j);
      const std::size_t moveBy = gap(hole, j);
      if (dist < moveBy) continue;  // its home lies after the hole
      index[hole] = slotValue(tagOfSlot(v), dist - moveBy, entryOf(v));
      hole = j;
    }
    index[hole] = 0;
  }

  void unlink(std::uint32_t e) TW_REQUIRES(mu) {
    Entry& en = entries[e];
    if (en.prev != kNil) {
      entries[en.prev].next = en.next;
    } else {
      head = en.next;
    }
    if (en.next != kNil) {
      entries[en.next].prev = en.prev;
    } else {
      tail = en.prev;
    }
  }
  void pushFront(std::uint32_t e) TW_REQUIRES(mu) {
    entries[e].prev = kNil;
    entries[e].next = head;
    if (head != kNil) {
      entries[head].prev = e;
    } else {
      tail = e;
    }
    head = e;
  }

  // Removes entry e from the index and the recency list; its storage goes
  // on the free list.
  void drop(std::uint32_t e) TW_REQUIRES(mu) {
    bool found = false;
    const std::size_t s = findSlot(entries[e].key, hash(entries[e].key), found);
    if (found) eraseSlot(s);
    unlink(e);
    entries[e].next = freeList;
    freeList = e;
    --used;
  }

  std::uint32_t allocate() TW_REQUIRES(mu) {
    if (freeList != kNil) {
      const std::uint32_t e = freeList;
      freeList = entries[e].next;
      return e;
    }
    if (highWater < capacity) return static_cast<std::uint32_t>(highWater++);
    // Full of live entries: the least recently seen makes room.
    drop(tail);
    const std::uint32_t e = freeList;
    freeList = entries[e].next;
    return e;
  }

  // Only the monotonic reading is compared. The real clock's now() also
  // reads the wall clock, which costs as much again, so it is skipped.
  std::int64_t monoNowNs() const {
    const auto mono = realClock ? std::chrono::steady_clock::now() : clock.now().mono;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(mono.time_since_epoch()).count();
  }

  bool expired(const Entry& en, std::int64_t blockNs, std::int64_t nowNs) const {
    return saturatingAdd(en.lastSeenNs, blockNs) < nowNs;
  }

  // The quiet period after which a count restarts; a reload may change it.
  std::atomic<std::int64_t> windowNs;
  const Clock& clock;
  const bool realClock = dynamic_cast<const SystemClock*>(&clock) != nullptr;
  const std::size_t capacity;
  const std::size_t slotCount;
  const unsigned entryBits;
  const std::uint32_t entryMask;
  const unsigned tagBits;
  std::uint64_t seed = 0;

  mutable Mutex mu;
  PageArray<std::uint32_t> index TW_GUARDED_BY(mu);  // hash slots
  PageArray<Entry> entries TW_GUARDED_BY(mu);
  std::uint32_t head TW_GUARDED_BY(mu) = kNil;      // most recently seen
  std::uint32_t tail TW_GUARDED_BY(mu) = kNil;      // least recently seen
  std::uint32_t freeList TW_GUARDED_BY(mu) = kNil;  // chained through Entry::next
  std::size_t highWater TW_GUARDED_BY(mu) = 0;      // entries [0, highWater) have been used
  std::size_t used TW_GUARDED_BY(mu) = 0;

  // Inlined into ScanTracker::Add, so that the IPv4 path costs what it did
  // before there was a second family.
  [[gnu::always_inline]] std::int64_t add(const Key key) TW_EXCLUDES(mu) {
    const std::int64_t blockNs = windowNs.load(std::memory_order_relaxed);
    MutexLock lock(mu);
    const std::int64_t nowNs = monoNowNs();

    // Recency order is also lastSeen order, so the expired entries are the
    // tail end of the list. One of them may be `key` itself: dropping it and
    // creating it again gives the count of 1 that the reset would.
    for (int i = 0; i < kPrunePerAdd && tail != kNil && expired(entries[tail], blockNs, nowNs); ++i) {
      drop(tail);
    }

    const std::uint64_t h = hash(key);
    bool found = false;
    std::size_t dist = 0;
    std::size_t slot = findSlot(key, h, found, dist);
    if (found) {
      const std::uint32_t e = entryOf(index[slot]);
      Entry& en = entries[e];
      std::int64_t count = expired(en, blockNs, nowNs) ? 0 : en.count;
      if (count < std::numeric_limits<std::int64_t>::max()) ++count;
      en.count = count;
      en.lastSeenNs = nowNs;
      if (head != e) {
        unlink(e);
        pushFront(e);
      }
      return count;
    }

    // A new entry starts from the zero time, which lies before any now, so
    // its first attempt always counts 1.
    const bool evicts = freeList == kNil && highWater == capacity;
    const std::uint32_t e = allocate();
    if (evicts) slot = findSlot(key, h, found, dist);  // the eviction may have shifted the run
    Entry& en = entries[e];
    en.count = 1;
    en.lastSeenNs = nowNs;
    en.key = key;
    index[slot] = slotValue(tagOf(h), dist, e);
    pushFront(e);
    ++used;
    return 1;
  }

  std::int64_t get(const Key& key) const TW_REQUIRES(mu) {
    bool found = false;
    const std::size_t slot = findSlot(key, hash(key), found);
    return found ? entries[entryOf(index[slot])].count : 0;
  }

  void reset(const Key& key) TW_EXCLUDES(mu) {
    MutexLock lock(mu);
    bool found = false;
    const std::size_t slot = findSlot(key, hash(key), found);
    if (found) drop(entryOf(index[slot]));
  }

  std::size_t size() const TW_EXCLUDES(mu) {
    MutexLock lock(mu);
    return used;
  }
};

}  // namespace

struct ScanTracker::Impl {
  Impl(Duration window, const Clock& clock, std::size_t capacity, bool ipv6)
      : v4(window, clock, capacity),
        v6(ipv6 ? std::make_unique<Table<Ipv6Key>>(window, clock, capacity) : nullptr) {}
  Table<std::uint32_t> v4;
  const std::unique_ptr<Table<Ipv6Key>> v6;  // only with IPv6 counted
};

ScanTracker::ScanTracker(Duration window, const Clock& clock, std::size_t capacity, bool ipv6)
    : impl_(std::make_unique<Impl>(window, clock, capacity, ipv6)) {}

ScanTracker::~ScanTracker() = default;

std::int64_t ScanTracker::Add(std::uint32_t ip) { return impl_->v4.add(ip); }

std::int64_t ScanTracker::Add(const Unit& unit) {
  if (unit.isIpv4()) return unit.isAddress() ? impl_->v4.add(unit.ipv4()) : 0;
  return impl_->v6 ? impl_->v6->add(keyOf(unit)) : 0;
}

std::int64_t ScanTracker::GetCount(std::uint32_t ip) const {
  const Table<std::uint32_t>& m = impl_->v4;
  MutexLock lock(m.mu);
  return m.get(ip);
}

std::int64_t ScanTracker::GetCount(const Unit& unit) const {
  if (unit.isIpv4()) return unit.isAddress() ? GetCount(unit.ipv4()) : 0;
  if (!impl_->v6) return 0;
  const Table<Ipv6Key>& m = *impl_->v6;
  MutexLock lock(m.mu);
  return m.get(keyOf(unit));
}

// A status of many blocks neither waits for the capture thread per unit
// nor holds it off for long: each lock is taken once per kPerLock units.
constexpr std::size_t kPerLock = 256;

void ScanTracker::GetCounts(std::span<const std::uint32_t> ips, std::span<std::int64_t> counts) const {
  const Table<std::uint32_t>& m = impl_->v4;
  for (std::size_t base = 0; base < ips.size(); base += kPerLock) {
    MutexLock lock(m.mu);
    const std::size_t end = std::min(ips.size(), base + kPerLock);
    for (std::size_t i = base; i < end; ++i) counts[i] = m.get(ips[i]);
  }
}

void ScanTracker::GetCounts(std::span<const Unit> units, std::span<std::int64_t> counts) const {
  const Table<std::uint32_t>& m4 = impl_->v4;
  const Table<Ipv6Key>* m6 = impl_->v6.get();
  for (std::size_t base = 0; base < units.size(); base += kPerLock) {
    const std::size_t end = std::min(units.size(), base + kPerLock);
    {
      MutexLock lock(m4.mu);
      for (std::size_t i = base; i < end; ++i)
        counts[i] = units[i].isIpv4() && units[i].isAddress() ? m4.get(units[i].ipv4()) : 0;
    }
    if (m6 == nullptr) continue;
    MutexLock lock(m6->mu);
    for (std::size_t i = base; i < end; ++i) {
      if (units[i].isIpv6()) counts[i] = m6->get(keyOf(units[i]));
    }
  }
}

void ScanTracker::Reset(std::uint32_t ip) { impl_->v4.reset(ip); }

void ScanTracker::Reset(const Unit& unit) {
  if (unit.isIpv4()) {
    if (unit.isAddress()) impl_->v4.reset(unit.ipv4());
  } else if (impl_->v6) {
    impl_->v6->reset(keyOf(unit));
  }
}

void ScanTracker::setWindow(Duration window) {
  impl_->v4.windowNs.store(window.count(), std::memory_order_relaxed);
  if (impl_->v6) impl_->v6->windowNs.store(window.count(), std::memory_order_relaxed);
}

std::size_t ScanTracker::size() const { return impl_->v4.size() + (impl_->v6 ? impl_->v6->size() : 0); }

bool ScanTracker::countsIpv6() const { return impl_->v6 != nullptr; }

}  // namespace tw
