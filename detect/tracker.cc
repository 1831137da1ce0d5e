#include "detect/tracker.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <limits>
#include <mutex>
#include <new>
#include <random>

#include <sys/mman.h>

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

// Four decimal parts 0..255 without leading zeros, joined by '.', nothing else.
bool parseCanonicalIpv4(std::string_view s, std::uint32_t& out) {
  constexpr std::size_t kMaxTextBytes = 15;  // "255.255.255.255"
  if (s.size() > kMaxTextBytes) return false;
  std::uint32_t addr = 0;
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i == s.size() || s[i] != '.') return false;
      ++i;
    }
    const std::size_t start = i;
    unsigned value = 0;
    while (i < s.size() && i - start < 3 && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && s[start] == '0')) return false;
    addr = addr << 8 | value;
  }
  if (i != s.size()) return false;
  out = addr;
  return true;
}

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

// A zero-filled array on pages of its own, mapped by the kernel only when
// first written: the table costs memory as it fills, whatever state the
// allocator is in (after a large free, calloc may hand back used heap
// memory and clear it page by page).
template <typename T>
class PageArray {
 public:
  explicit PageArray(std::size_t n) : bytes_(n * sizeof(T)) {
    void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    p_ = static_cast<T*>(p);
  }
  ~PageArray() { ::munmap(p_, bytes_); }
  PageArray(const PageArray&) = delete;
  PageArray& operator=(const PageArray&) = delete;

  T& operator[](std::size_t i) { return p_[i]; }
  const T& operator[](std::size_t i) const { return p_[i]; }

 private:
  std::size_t bytes_;
  T* p_ = nullptr;
};

}  // namespace

struct ScanTracker::Impl {
  // Packed to 28 bytes: at a million addresses the padding of the natural
  // 32-byte layout would cost 4 MiB.
  struct __attribute__((packed)) Entry {
    std::int64_t count;
    std::int64_t lastSeenNs;  // monotonic reading of the latest attempt
    std::uint32_t key;        // the address, a<<24|b<<16|c<<8|d
    std::uint32_t prev;       // towards the most recently seen; kNil at the head
    std::uint32_t next;       // towards the least recently seen; kNil at the tail
  };
  static_assert(sizeof(Entry) == 28);

  Impl(const Clock& c, std::size_t cap)
      : clock(c),
        capacity(std::clamp<std::size_t>(cap, 1, kMaxCapacity)),
        slotCount(capacity * kSlotsPerEntryNum / kSlotsPerEntryDen + 1),
        entryBits(static_cast<unsigned>(std::bit_width(capacity))),
        entryMask((std::uint32_t{1} << entryBits) - 1),
        index(slotCount),
        entries(capacity) {
    // A per-process seed keeps a sender of chosen spoofed addresses from
    // piling them into one probe run.
    std::random_device rd;
    seed = std::uint64_t{rd()} << 32 | rd();
  }

  std::uint64_t hash(std::uint32_t key) const {
    std::uint64_t h = (std::uint64_t{key} ^ seed) * 0x9e3779b97f4a7c15ull;
    h ^= h >> 32;
    h *= 0xd6e8feb86659fd93ull;
    h ^= h >> 32;
    return h;
  }
  std::size_t homeSlot(std::uint64_t h) const {
    return static_cast<std::size_t>((h & 0xffffffffull) * slotCount >> 32);
  }
  // An index slot holds 0 (empty) or tag << entryBits | (entry + 1); the tag
  // (high hash bits) settles most probes without touching the entry.
  std::uint32_t tagOf(std::uint64_t h) const {
    return static_cast<std::uint32_t>(h >> 32) >> entryBits;
  }
  std::uint32_t slotValue(std::uint64_t h, std::uint32_t entry) const {
    return tagOf(h) << entryBits | (entry + 1);
  }

  // The slot holding `key`, or the empty slot that ends its probe run.
  std::size_t findSlot(std::uint32_t key, std::uint64_t h, bool& found) const {
    const std::uint32_t tag = tagOf(h);
    std::size_t s = homeSlot(h);
    for (;;) {  // ends: the load stays below 1, so an empty slot exists
      const std::uint32_t v = index[s];
      if (v == 0) {
        found = false;
        return s;
      }
      if ((v >> entryBits) == tag && entries[(v & entryMask) - 1].key == key) {
        found = true;
        return s;
      }
      if (++s == slotCount) s = 0;
    }
  }

  // Backward-shift deletion: later members of the probe run move up into the
  // hole unless that would put them before their home slot.
  void eraseSlot(std::size_t hole) {
    std::size_t j = hole;
    for (;;) {
      if (++j == slotCount) j = 0;
      const std::uint32_t v = index[j];
      if (v == 0) break;
      const std::size_t home = homeSlot(hash(entries[(v & entryMask) - 1].key));
      const bool staysPut = hole <= j ? (hole < home && home <= j) : (home > hole || home <= j);
      if (staysPut) continue;
      index[hole] = v;
      hole = j;
    }
    index[hole] = 0;
  }

  void unlink(std::uint32_t e) {
    Entry& en = entries[e];
    if (en.prev != kNil) entries[en.prev].next = en.next; else head = en.next;
    if (en.next != kNil) entries[en.next].prev = en.prev; else tail = en.prev;
  }
  void pushFront(std::uint32_t e) {
    entries[e].prev = kNil;
    entries[e].next = head;
    if (head != kNil) entries[head].prev = e; else tail = e;
    head = e;
  }

  // Removes entry e from the index and the recency list; its storage goes
  // on the free list.
  void drop(std::uint32_t e) {
    bool found = false;
    const std::size_t s = findSlot(entries[e].key, hash(entries[e].key), found);
    if (found) eraseSlot(s);
    unlink(e);
    entries[e].next = freeList;
    freeList = e;
    --used;
  }

  std::uint32_t allocate() {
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

  bool expired(const Entry& en, std::int64_t blockNs, std::int64_t nowNs) const {
    return saturatingAdd(en.lastSeenNs, blockNs) < nowNs;
  }

  const Clock& clock;
  const std::size_t capacity;
  const std::size_t slotCount;
  const unsigned entryBits;
  const std::uint32_t entryMask;
  std::uint64_t seed = 0;

  mutable std::mutex mu;
  PageArray<std::uint32_t> index;  // hash slots
  PageArray<Entry> entries;
  std::uint32_t head = kNil;      // most recently seen
  std::uint32_t tail = kNil;      // least recently seen
  std::uint32_t freeList = kNil;  // chained through Entry::next
  std::size_t highWater = 0;      // entries [0, highWater) have been used
  std::size_t used = 0;
};

ScanTracker::ScanTracker(const Clock& clock, std::size_t capacity)
    : impl_(std::make_unique<Impl>(clock, capacity)) {}

ScanTracker::~ScanTracker() = default;

void ScanTracker::Add(std::string_view ip, const AppConfig& settings) {
  std::uint32_t key;
  if (!parseCanonicalIpv4(ip, key)) return;
  const std::int64_t blockNs = settings.BlockDuration.count();
  Impl& m = *impl_;
  std::lock_guard lock(m.mu);
  const std::int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 m.clock.now().mono.time_since_epoch())
                                 .count();

  // Recency order is also lastSeen order, so the expired entries are the
  // tail end of the list. One of them may be `ip` itself: dropping it and
  // creating it again gives the count of 1 that the reset would.
  for (int i = 0; i < kPrunePerAdd && m.tail != kNil && m.expired(m.entries[m.tail], blockNs, nowNs);
       ++i) {
    m.drop(m.tail);
  }

  const std::uint64_t h = m.hash(key);
  bool found = false;
  std::size_t slot = m.findSlot(key, h, found);
  if (found) {
    const std::uint32_t e = (m.index[slot] & m.entryMask) - 1;
    Impl::Entry& en = m.entries[e];
    std::int64_t count = m.expired(en, blockNs, nowNs) ? 0 : en.count;
    if (count < std::numeric_limits<std::int64_t>::max()) ++count;
    en.count = count;
    en.lastSeenNs = nowNs;
    if (m.head != e) {
      m.unlink(e);
      m.pushFront(e);
    }
    return;
  }

  // A new entry starts from the zero time, which lies before any now, so its
  // first attempt always counts 1.
  const bool evicts = m.freeList == kNil && m.highWater == m.capacity;
  const std::uint32_t e = m.allocate();
  if (evicts) slot = m.findSlot(key, h, found);  // the eviction may have shifted the run
  Impl::Entry& en = m.entries[e];
  en.count = 1;
  en.lastSeenNs = nowNs;
  en.key = key;
  m.index[slot] = m.slotValue(h, e);
  m.pushFront(e);
  ++m.used;
}

std::int64_t ScanTracker::GetCount(std::string_view ip) const {
  std::uint32_t key;
  if (!parseCanonicalIpv4(ip, key)) return 0;
  const Impl& m = *impl_;
  std::lock_guard lock(m.mu);
  bool found = false;
  const std::size_t slot = m.findSlot(key, m.hash(key), found);
  return found ? m.entries[(m.index[slot] & m.entryMask) - 1].count : 0;
}

std::size_t ScanTracker::size() const {
  std::lock_guard lock(impl_->mu);
  return impl_->used;
}

}  // namespace tw
