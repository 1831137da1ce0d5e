// What a test's consumer may see of a PacketQueue's producer side, so it can
// pace itself on the reader instead of on the clock: consume only once the
// reader has met a full queue and waits, or has closed the queue. A test may
// also play a hostile producer, writing the shared words directly.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "detect/packet_queue.h"

namespace tw {

class PacketQueuePeer {
 public:
  explicit PacketQueuePeer(const PacketQueue& q) : q_(q) {}

  // Times the producer found the queue full and waited for room. At the
  // moment it goes up, the queue holds capacity() packets.
  std::uint64_t producerWaits() const { return q_.words_->producerWaits.load(std::memory_order_acquire); }
  // The producer waits for room now (or has just been woken from it).
  bool producerWaiting() const { return q_.words_->producerSleeping.load(std::memory_order_seq_cst) != 0; }
  // The producer closed the queue: nothing more will be published.
  bool closed() const { return q_.words_->closed.load(std::memory_order_seq_cst) != 0; }
  // Whether the slots handed back so far let a producer waiting on a full
  // queue go on (the room it waits for is a quarter of the queue).
  bool producerMayGoOn() const {
    const std::uint64_t used = q_.words_->publishedTail.load(std::memory_order_seq_cst) -
                               q_.words_->releasedHead.load(std::memory_order_seq_cst);
    return q_.capacity_ - used >= q_.refillRoom_;
  }

  // The head the consumer last handed back.
  std::uint64_t releasedHead() const { return q_.words_->releasedHead.load(std::memory_order_seq_cst); }

  // The memory shared with a forked producer: every byte a hostile one can
  // write.
  unsigned char* sharedBytes() const { return static_cast<unsigned char*>(q_.shared_.data()); }
  std::size_t sharedSize() const { return q_.shared_.size(); }
  // Offsets in it of the words a test writes, and of slot i.
  static std::size_t tailOffset() { return offsetof(PacketQueue::Words, publishedTail); }
  static std::size_t closedOffset() { return offsetof(PacketQueue::Words, closed); }
  static std::size_t cancelledOffset() { return offsetof(PacketQueue::Words, cancelled); }
  static std::size_t notEmptyOffset() { return offsetof(PacketQueue::Words, notEmpty); }
  static std::size_t slotOffset(std::size_t i) { return PacketQueue::kSlotsOffset + i * sizeof(PacketSlot); }
  // Bytes of the shared mapping of a queue of `capacity`.
  static std::size_t sharedBytesFor(std::size_t capacity) {
    return PacketQueue::kSlotsOffset + capacity * sizeof(PacketSlot);
  }

 private:
  const PacketQueue& q_;
};

}  // namespace tw
