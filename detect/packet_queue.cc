#include "detect/packet_queue.h"

#include <algorithm>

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
// so a wake-up is never lost, and it is only sent when someone sleeps.

std::size_t PacketQueue::defaultCapacity() { return kQueueCapacity; }
std::size_t PacketQueue::releaseBatch() { return kQueueReleaseBatch; }

PacketQueue::PacketQueue(std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity),
      refillRoom_(std::max<std::size_t>(1, capacity_ / 4)),
      slots_(std::make_unique<PacketSlot[]>(capacity_)) {}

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
  std::unique_lock lock(mu_);
  producerWaits_.fetch_add(1, std::memory_order_relaxed);
  producerSleeping_.store(true, std::memory_order_seq_cst);
  notFull_.wait(lock, [&] {
    if (cancelled_.load(std::memory_order_seq_cst)) return true;
    free = capacity_ - static_cast<std::size_t>(tail_ - releasedHead_.load(std::memory_order_seq_cst));
    return free >= refillRoom_;
  });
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
  if (consumerSleeping_.load(std::memory_order_seq_cst)) {
    { std::lock_guard lock(mu_); }
    notEmpty_.notify_one();
  }
}

void PacketQueue::close() {
  closed_.store(true, std::memory_order_seq_cst);
  { std::lock_guard lock(mu_); }
  notEmpty_.notify_one();
}

void PacketQueue::cancel() {
  cancelled_.store(true, std::memory_order_seq_cst);
  { std::lock_guard lock(mu_); }
  notFull_.notify_one();
}

void PacketQueue::releaseConsumed() {
  unreleased_ = 0;
  releasedHead_.store(head_, std::memory_order_seq_cst);
  // The producer sleeps until a quarter of the queue is free again, so a
  // consumer that is the bottleneck wakes it once per run of slots, not per
  // slot. Its tail is published before it sleeps, so this room is exact.
  if (producerSleeping_.load(std::memory_order_seq_cst) &&
      capacity_ - static_cast<std::size_t>(publishedTail_.load(std::memory_order_seq_cst) - head_) >= refillRoom_) {
    { std::lock_guard lock(mu_); }
    notFull_.notify_one();
  }
}

const PacketSlot* PacketQueue::front() {
  if (head_ != seenTail_) return &slots_[head_ % capacity_];

  // Everything seen so far is handled: hand it back before looking for more.
  if (unreleased_ > 0) releaseConsumed();
  seenTail_ = publishedTail_.load(std::memory_order_acquire);
  if (head_ != seenTail_) return &slots_[head_ % capacity_];

  std::unique_lock lock(mu_);
  consumerSleeping_.store(true, std::memory_order_seq_cst);
  notEmpty_.wait(lock, [&] {
    // Read closed_ before the tail: the producer closes only after its last
    // publish, so a tail read after seeing closed_ is final.
    const bool closed = closed_.load(std::memory_order_seq_cst);
    seenTail_ = publishedTail_.load(std::memory_order_seq_cst);
    return closed || head_ != seenTail_;
  });
  consumerSleeping_.store(false, std::memory_order_relaxed);
  if (head_ != seenTail_) return &slots_[head_ % capacity_];
  return nullptr;
}

void PacketQueue::pop() {
  ++head_;
  if (++unreleased_ >= kQueueReleaseBatch) releaseConsumed();
}

}  // namespace tw
