// The hand-over between the packet-reading thread and the capture thread: a
// bounded single-producer single-consumer FIFO of decoded packets over
// preallocated slots. Exactly one producer thread and one consumer thread;
// cancel(), close() and finish() may come from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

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
// so a steady stream costs no lock and no wake-up per packet.
//
// Only the published words, the futex words and the slots are in memory
// shared with processes forked later (one mapping); the capacity, the
// pointers and each side's own position stay in the object, in the memory
// of the process that uses it. A producer in another process (the confined
// capture reader) may write anything into the shared mapping: with
// distrustProducer() the consumer checks every index it reads there,
// copies each slot out once, and counts a close it did not ask for as a
// fault of the producer.
class PacketQueue {
 public:
  friend class PacketQueuePeer;  // tests pace a consumer on the producer, or play a hostile one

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
    return capacity_ - static_cast<std::size_t>(tail_ - words_->releasedHead.load(std::memory_order_acquire));
  }
  // The i-th free slot after the last published one (i < waitForRoom()).
  PacketSlot& freeSlot(std::size_t i) { return slots_[(tail_ + i) % capacity_]; }
  // Makes the next n filled slots visible to the consumer and, if `wake`,
  // wakes it should it sleep. Unwoken packets wait for a later wake-up.
  void publish(std::size_t n, bool wake = true);
  // Wakes the consumer if it sleeps (after publishes that did not).
  void wakeConsumer();
  // Producer: no more packets. A trusted producer's close lets the consumer
  // drain what is queued, then front() ends.
  void close();
  // Producer: cancel() was called (the reader's stop).
  bool cancelled() const { return words_->cancelled.load(std::memory_order_acquire) != 0; }

  // Any thread: a producer waiting for room gives up (shutdown). After it,
  // a close by a distrusted producer is the end it was asked for.
  void cancel();

  // Consumer side, before the producer starts: the producer runs in another
  // process and everything it can write is checked.
  void distrustProducer() { distrusted_ = true; }
  // Any thread of the consumer's process: the producer is gone (its process
  // was reaped). front() drains what it published, then ends. The only end
  // of a distrusted producer's queue besides a close after cancel().
  void finish();

  // Consumer. The oldest queued packet, waiting while the queue is empty;
  // nullptr once the queue has ended or the producer broke it (fault()).
  // The packet is a copy in this object, taken from its slot once: the
  // producer cannot change it after front() returned.
  const PacketSlot* front();
  // Done with the packet front() returned.
  void pop();
  // Why front() returned nullptr, if the producer broke the queue (a tail
  // outside [head, head + capacity], a close nobody asked for); else empty.
  const std::string& fault() const { return fault_; }

 private:
  // The shared words. Flags are 32-bit words compared with 0, so no byte
  // the producer writes is ever read as a bool.
  struct Words {
    alignas(64) std::atomic<std::uint64_t> publishedTail{0};
    alignas(64) std::atomic<std::uint64_t> releasedHead{0};
    std::atomic<std::uint32_t> consumerSleeping{0};
    std::atomic<std::uint32_t> producerSleeping{0};
    std::atomic<std::uint32_t> closed{0};
    std::atomic<std::uint32_t> cancelled{0};
    std::atomic<std::uint64_t> producerWaits{0};  // times the producer found the queue full and waited
    // Wake-up counts, the futex words the sides sleep on.
    alignas(64) std::atomic<std::uint32_t> notEmpty{0};
    std::atomic<std::uint32_t> notFull{0};
  };
  static constexpr std::size_t kSlotsOffset = (sizeof(Words) + 63) / 64 * 64;

  void releaseConsumed();
  // Reads the producer's tail into seenTail_; false (and fault_ set) if it
  // is outside what a producer can have published.
  bool loadTail(std::memory_order order);
  bool ended() const;
  const PacketSlot* takeFront();

  const std::size_t capacity_;
  const std::size_t refillRoom_;  // a full queue wakes its producer at this much room
  const SharedMapping shared_;    // Words, then the slots
  Words* const words_;
  PacketSlot* const slots_;
  bool distrusted_ = false;

  // Consumer-owned.
  alignas(64) std::uint64_t head_ = 0;
  std::uint64_t seenTail_ = 0;
  std::size_t unreleased_ = 0;
  std::uint64_t released_ = 0;  // the head last handed back
  bool haveCurrent_ = false;
  PacketSlot current_;  // the copy front() hands out
  std::string fault_;
  // Set in this process only, never read from the shared words.
  std::atomic<bool> cancelAsked_{false};
  std::atomic<bool> finished_{false};
  // Producer-owned.
  alignas(64) std::uint64_t tail_ = 0;
};

}  // namespace tw
