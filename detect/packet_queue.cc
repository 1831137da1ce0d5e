#include "detect/packet_queue.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <new>

namespace tw {

namespace {

// Packets waiting for the capture thread while it runs a block step; beyond
// this the reader sheds blocked addresses' frames or waits, and the kernel
// ring absorbs the overflow.
constexpr std::size_t kQueueCapacity = 1000;
// The consumer hands slots back to the reader in runs of this many, so a busy
// consumer publishes its position once per run, not once per packet.
constexpr std::size_t kQueueReleaseBatch = 64;

}  // namespace

// Indices only grow (64 bits never wrap); slot = index % capacity. The
// producer publishes publishedTail_, the consumer releasedHead_. Sleeping is
// a Dekker handshake: the sleeper raises its flag and then re-reads the other
// side's index; the other side stores its index and then reads the flag. With
// both in sequentially consistent order at least one of them sees the other,
// so a wake-up is never lost, and it is only sent when someone sleeps. The
// sleep itself is a futex on a wake-up count, so the two sides may be two
// processes: the queue and its slots live in shared memory.

std::size_t PacketQueue::defaultCapacity() { return kQueueCapacity; }
std::size_t PacketQueue::releaseBatch() { return kQueueReleaseBatch; }

PacketQueue::PacketQueue(std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity),
      refillRoom_(std::max<std::size_t>(1, capacity_ / 4)),
      slotMemory_(capacity_ * sizeof(PacketSlot)),
      slots_(static_cast<PacketSlot*>(slotMemory_.data())) {
  for (std::size_t i = 0; i < capacity_; ++i) new (&slots_[i]) PacketSlot();
}

namespace {

// Sleeps while `word` still holds `seen`. Not a private futex: the other
// side may be another process sharing the memory.
void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT, seen, nullptr, nullptr, 0);
}

void futexWakeAll(std::atomic<std::uint32_t>& word) {
  word.fetch_add(1, std::memory_order_seq_cst);
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

}  // namespace

std::size_t PacketQueue::waitForRoom() {
  auto room = [this] {
    return capacity_ - static_cast<std::size_t>(tail_ - releasedHead_.load(std::memory_order_acquire));
  };
  if (cancelled_.load(std::memory_order_acquire)) return 0;
  std::size_t free = room();
  if (free > 0) return free;

  // Full: whatever was published without a wake-up must reach the consumer
  // now, or both sides would sleep.
  wakeConsumer();
  producerWaits_.fetch_add(1, std::memory_order_relaxed);
  for (;;) {
    // The wake-up count is read before the flag goes up and the room is
    // looked at: a wake-up after that read makes the wait return at once.
    const std::uint32_t seen = notFull_.load(std::memory_order_seq_cst);
    producerSleeping_.store(true, std::memory_order_seq_cst);
    if (cancelled_.load(std::memory_order_seq_cst)) break;
    free = capacity_ - static_cast<std::size_t>(tail_ - releasedHead_.load(std::memory_order_seq_cst));
    if (free >= refillRoom_) break;
    futexWait(notFull_, seen);
  }
  producerSleeping_.store(false, std::memory_order_relaxed);
  return cancelled_.load(std::memory_order_acquire) ? 0 : free;
}

void PacketQueue::publish(std::size_t n, bool wake) {
  if (n > 0) {
    tail_ += n;
    publishedTail_.store(tail_, std::memory_order_seq_cst);
  }
  // Also with nothing new: the wake-up may be owed to earlier publishes.
  if (wake) wakeConsumer();
}

void PacketQueue::wakeConsumer() {
  if (consumerSleeping_.load(std::memory_order_seq_cst)) futexWakeAll(notEmpty_);
}

void PacketQueue::close() {
  closed_.store(true, std::memory_order_seq_cst);
  futexWakeAll(notEmpty_);
}

void PacketQueue::cancel() {
  cancelled_.store(true, std::memory_order_seq_cst);
  futexWakeAll(notFull_);
}

void PacketQueue::releaseConsumed() {
  unreleased_ = 0;
  releasedHead_.store(head_, std::memory_order_seq_cst);
  // The producer sleeps until a quarter of the queue is free again, so a
  // consumer that is the bottleneck wakes it once per run of slots, not per
  // slot. Its tail is published before it sleeps, so this room is exact.
  if (producerSleeping_.load(std::memory_order_seq_cst) &&
      capacity_ - static_cast<std::size_t>(publishedTail_.load(std::memory_order_seq_cst) - head_) >= refillRoom_) {
    futexWakeAll(notFull_);
  }
}

const PacketSlot* PacketQueue::front() {
  if (head_ != seenTail_) return &slots_[head_ % capacity_];

  // Everything seen so far is handled: hand it back before looking for more.
  if (unreleased_ > 0) releaseConsumed();
  seenTail_ = publishedTail_.load(std::memory_order_acquire);
  if (head_ != seenTail_) return &slots_[head_ % capacity_];

  for (;;) {
    const std::uint32_t seen = notEmpty_.load(std::memory_order_seq_cst);
    consumerSleeping_.store(true, std::memory_order_seq_cst);
    // Read closed_ before the tail: the producer closes only after its last
    // publish, so a tail read after seeing closed_ is final.
    const bool closed = closed_.load(std::memory_order_seq_cst);
    seenTail_ = publishedTail_.load(std::memory_order_seq_cst);
    if (closed || head_ != seenTail_) break;
    futexWait(notEmpty_, seen);
  }
  consumerSleeping_.store(false, std::memory_order_relaxed);
  if (head_ != seenTail_) return &slots_[head_ % capacity_];
  return nullptr;
}

void PacketQueue::pop() {
  ++head_;
  if (++unreleased_ >= kQueueReleaseBatch) releaseConsumed();
}

}  // namespace tw
