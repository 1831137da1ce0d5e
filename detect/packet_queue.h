// The hand-over between the packet-reading thread and the capture thread: a
// bounded single-producer single-consumer FIFO of decoded packets over
// preallocated slots. Exactly one producer thread and one consumer thread;
// cancel() and close() may come from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/shared_mapping.h"
#include "detect/decoder.h"

namespace tw {

// One preallocated queue slot: what detection needs of a frame, decoded on
// libpcap's buffer before the reader lets go of it (32 bytes, two to a cache
// line, read in sequence). The frame bytes themselves are never kept.
struct PacketSlot {
  DecodedPacket decoded;
  std::uint32_t capLen = 0;
  std::uint32_t wireLen = 0;
};

// Indices are published with atomics; a side only makes a system call to
// sleep (consumer on empty, producer on full) or to wake a side that sleeps,
// so a steady stream costs no lock and no wake-up per packet. The slots are
// in memory shared with processes forked later; with the queue object itself
// placed in such memory (Shared<PacketQueue>), producer and consumer may be
// two processes.
class PacketQueue {
 public:
  friend class PacketQueuePeer;  // tests pace a consumer on the producer

  // The capture's queue: packets waiting for the capture thread while it
  // runs a block step.
  static std::size_t defaultCapacity();
  // The consumer hands slots back to the producer in runs of this many.
  static std::size_t releaseBatch();

  explicit PacketQueue(std::size_t capacity = defaultCapacity());
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Producer. Returns the number of free slots, or 0 once cancel() was
  // called. When the queue is full it waits, until a quarter of it is free.
  std::size_t waitForRoom();
  // Producer. The number of free slots now, without waiting.
  std::size_t room() const {
    return capacity_ - static_cast<std::size_t>(tail_ - releasedHead_.load(std::memory_order_acquire));
  }
  // The i-th free slot after the last published one (i < waitForRoom()).
  PacketSlot& freeSlot(std::size_t i) { return slots_[(tail_ + i) % capacity_]; }
  // Makes the next n filled slots visible to the consumer and, if `wake`,
  // wakes it should it sleep. Unwoken packets wait for a later wake-up.
  void publish(std::size_t n, bool wake = true);
  // Wakes the consumer if it sleeps (after publishes that did not).
  void wakeConsumer();
  // No more packets: the consumer drains what is queued, then front() ends.
  void close();

  // Any thread: a producer waiting for room gives up (shutdown).
  void cancel();

  // Consumer. The oldest queued packet, waiting while the queue is empty;
  // nullptr once the queue is closed and drained.
  const PacketSlot* front();
  // Done with the packet front() returned.
  void pop();

 private:
  void releaseConsumed();

  const std::size_t capacity_;
  const std::size_t refillRoom_;  // a full queue wakes its producer at this much room
  const SharedMapping slotMemory_;
  PacketSlot* const slots_;

  // Consumer-owned.
  alignas(64) std::uint64_t head_ = 0;
  std::uint64_t seenTail_ = 0;
  std::size_t unreleased_ = 0;
  // Producer-owned.
  alignas(64) std::uint64_t tail_ = 0;

  // Shared.
  alignas(64) std::atomic<std::uint64_t> publishedTail_{0};
  alignas(64) std::atomic<std::uint64_t> releasedHead_{0};
  std::atomic<bool> consumerSleeping_{false};
  std::atomic<bool> producerSleeping_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> cancelled_{false};
  std::atomic<std::uint64_t> producerWaits_{0};  // times the producer found the queue full and waited
  // Wake-up counts, the futex words the sides sleep on.
  alignas(64) std::atomic<std::uint32_t> notEmpty_{0};
  std::atomic<std::uint32_t> notFull_{0};
};

}  // namespace tw
