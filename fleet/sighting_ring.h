// SightingRing: the counted sources on their way from the capture thread to
// the fleet thread. One producer, one consumer, a fixed power-of-two
// capacity, no lock and no allocation after construction. When full, a
// sighting is dropped and counted: the source will be seen again, and the
// capture thread must never wait for Redis.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/unit.h"

namespace tw::fleet {

class SightingRing {
 public:
  explicit SightingRing(std::size_t capacityPow2)
      : mask_(capacityPow2 - 1), slots_(std::make_unique<Unit[]>(capacityPow2)) {}

  // Producer only. False when full (the sighting is dropped and counted).
  bool push(const Unit& ip) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head - tail_.load(std::memory_order_acquire) > mask_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    slots_[head & mask_] = ip;
    head_.store(head + 1, std::memory_order_release);
    return true;
  }

  // Consumer only: moves up to `max` sightings into `out`; returns how many.
  std::size_t popInto(Unit* out, std::size_t max) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t head = head_.load(std::memory_order_acquire);
    std::size_t n = head - tail;
    if (n > max) n = max;
    for (std::size_t i = 0; i < n; ++i) out[i] = slots_[(tail + i) & mask_];
    tail_.store(tail + n, std::memory_order_release);
    return n;
  }

  bool empty() const { return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire); }
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  const std::size_t mask_;
  std::unique_ptr<Unit[]> slots_;
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
  alignas(64) std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace tw::fleet
