// What a test's consumer may see of a PacketQueue's producer side, so it can
// pace itself on the reader instead of on the clock: consume only once the
// reader has met a full queue and waits, or has closed the queue.
#pragma once

#include <cstddef>
#include <cstdint>

#include "detect/packet_queue.h"

namespace tw {

class PacketQueuePeer {
 public:
  explicit PacketQueuePeer(const PacketQueue& q) : q_(q) {}

  // Times the producer found the queue full and waited for room. At the
  // moment it goes up, the queue holds capacity() packets.
  std::uint64_t producerWaits() const { return q_.producerWaits_.load(std::memory_order_acquire); }
  // The producer waits for room now (or has just been woken from it).
  bool producerWaiting() const { return q_.producerSleeping_.load(std::memory_order_seq_cst); }
  // The producer closed the queue: nothing more will be published.
  bool closed() const { return q_.closed_.load(std::memory_order_seq_cst); }
  // Whether the slots handed back so far let a producer waiting on a full
  // queue go on (the room it waits for is a quarter of the queue).
  bool producerMayGoOn() const {
    const std::uint64_t used = q_.publishedTail_.load(std::memory_order_seq_cst) -
                               q_.releasedHead_.load(std::memory_order_seq_cst);
    return q_.capacity_ - used >= q_.refillRoom_;
  }

 private:
  const PacketQueue& q_;
};

}  // namespace tw
