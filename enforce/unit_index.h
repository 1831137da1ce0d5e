// UnitIndex: a fixed-size hash index from a Unit to an entry number of its
// owner's table (the owner keeps the keys; the index keeps 4 bytes a slot,
// two slots per entry of capacity, so a probe run stays short). The hash
// mixes a per-process key, so that chosen sources cannot pile into one run.
// Find, insert and erase allocate nothing. Not thread-safe: its owner's
// lock guards it.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <random>

#include "common/page_array.h"
#include "common/unit.h"

namespace tw {

class UnitIndex {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // Room for `capacity` entries (numbered 0 to capacity - 1). With
  // `populate` the slots are mapped at once: a key lands on a random page,
  // and a first write there would otherwise cost a page fault.
  explicit UnitIndex(std::size_t capacity, bool populate = false)
      : slotCount_(std::bit_ceil(std::max<std::size_t>(capacity * 2, 2))),
        mask_(slotCount_ - 1),
        slots_(slotCount_, populate) {
    std::random_device rd;
    for (std::uint64_t& word : seed_) word = std::uint64_t{rd()} << 32 | rd();
  }

  // `keyOf(entry)` gives the key of one of the owner's entries.
  template <typename KeyOf>
  std::uint32_t find(const Unit& key, const KeyOf& keyOf) const {
    for (std::size_t s = home(key);; s = (s + 1) & mask_) {
      const std::uint32_t v = slots_[s];
      if (v == 0) return kNone;
      if (keyOf(v - 1) == key) return v - 1;
    }
  }

  // `key` must not be present yet.
  void insert(const Unit& key, std::uint32_t entry) {
    std::size_t s = home(key);
    while (slots_[s] != 0) s = (s + 1) & mask_;
    slots_[s] = entry + 1;
  }

  // Backward-shift deletion: later members of the probe run move up into the
  // hole unless that would put them before their home slot.
  template <typename KeyOf>
  void erase(const Unit& key, const KeyOf& keyOf) {
    std::size_t hole = home(key);
    for (;; hole = (hole + 1) & mask_) {
      const std::uint32_t v = slots_[hole];
      if (v == 0) return;
      if (keyOf(v - 1) == key) break;
    }
    for (std::size_t j = (hole + 1) & mask_;; j = (j + 1) & mask_) {
      const std::uint32_t v = slots_[j];
      if (v == 0) break;
      const std::size_t h = home(keyOf(v - 1));
      // Moves only when its home does not lie in (hole, j].
      if (((j - h) & mask_) < ((j - hole) & mask_)) continue;
      slots_[hole] = v;
      hole = j;
    }
    slots_[hole] = 0;
  }

  // Bytes the index holds at most.
  std::size_t bytes() const { return slotCount_ * sizeof(std::uint32_t); }

 private:
  static std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 33);
  }
  // The key goes in before the words are folded, not after an unkeyed hash
  // whose collisions (of IPv6 prefixes, which a sender picks) it would keep.
  std::size_t home(const Unit& key) const {
    std::uint64_t h = mix(key.high() ^ seed_[0]);
    h = mix(h ^ key.low() ^ seed_[1]);
    h ^= static_cast<std::uint64_t>(key.length()) << 1 | (key.isIpv6() ? 1u : 0u);
    return static_cast<std::size_t>(mix(h)) & mask_;
  }

  const std::size_t slotCount_;
  const std::size_t mask_;
  PageArray<std::uint32_t> slots_;
  std::uint64_t seed_[2] = {};
};

}  // namespace tw
