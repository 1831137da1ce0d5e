#include "detect/packet_queue.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

namespace tw {

namespace {

// Packets waiting for the capture thread while it runs a block step; beyond
// this the reader sheds blocked addresses' frames or waits, and the kernel
// ring absorbs the overflow.
constexpr std::size_t kQueueCapacity = 1000;
// The consumer hands slots back to the reader in runs of this many, so a busy
// consumer publishes its position once per run, not once per packet.
constexpr std::size_t kQueueReleaseBatch = 64;
// The consumer's sleep on an empty queue ends after this long even without a
// wake-up, and it looks again: a producer that stops waking it (or one in
// another process that never will) cannot hold it, and an end told only in
// this process (finish()) is seen.
constexpr std::chrono::milliseconds kConsumerWaitTimeout{100};

// Sleeps while `word` still holds `seen`, at most `timeout` (none: no
// limit). Not a private futex: the other side may be another process
// sharing the memory.
void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t seen, const timespec* timeout = nullptr) {
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT, seen, timeout, nullptr, 0);
}

void futexWakeAll(std::atomic<std::uint32_t>& word) {
  word.fetch_add(1, std::memory_order_seq_cst);
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

// The slot's bytes, read once, with every bool byte made 0 or 1: a byte of 2
// read as a bool is undefined, and may be true to one test and false to the
// next.
void copySlot(const PacketSlot& shared, PacketSlot& out) {
  static_assert(std::is_trivially_copyable_v<PacketSlot> && sizeof(bool) == 1);
  unsigned char raw[sizeof(PacketSlot)];
  std::memcpy(raw, &shared, sizeof raw);
  constexpr std::size_t kDecoded = offsetof(PacketSlot, decoded);
  for (const std::size_t at : {kDecoded + offsetof(DecodedPacket, hasIpv4), kDecoded + offsetof(DecodedPacket, hasIpv6),
                               kDecoded + offsetof(DecodedPacket, hasTcp), kDecoded + offsetof(DecodedPacket, truncated)}) {
    raw[at] = raw[at] != 0 ? 1 : 0;
  }
  std::memcpy(&out, raw, sizeof out);
}

}  // namespace

// Indices only grow (64 bits never wrap); slot = index % capacity. The
// producer publishes publishedTail, the consumer releasedHead. Sleeping is
// a Dekker handshake: the sleeper raises its flag and then re-reads the other
// side's index; the other side stores its index and then reads the flag. With
// both in sequentially consistent order at least one of them sees the other,
// so a wake-up is never lost, and it is only sent when someone sleeps. The
// sleep itself is a futex on a wake-up count, so the two sides may be two
// processes: the words and the slots live in shared memory.

std::size_t PacketQueue::defaultCapacity() { return kQueueCapacity; }
std::size_t PacketQueue::releaseBatch() { return kQueueReleaseBatch; }

PacketQueue::PacketQueue(std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity),
      refillRoom_(std::max<std::size_t>(1, capacity_ / 4)),
      shared_(kSlotsOffset + capacity_ * sizeof(PacketSlot)),
      words_(new (shared_.data()) Words()),
      slots_(reinterpret_cast<PacketSlot*>(static_cast<unsigned char*>(shared_.data()) + kSlotsOffset)) {
  for (std::size_t i = 0; i < capacity_; ++i) new (&slots_[i]) PacketSlot();
}

std::size_t PacketQueue::waitForRoom() {
  Words& w = *words_;
  auto room = [this, &w] {
    return capacity_ - static_cast<std::size_t>(tail_ - w.releasedHead.load(std::memory_order_acquire));
  };
  if (cancelled()) return 0;
  std::size_t free = room();
  if (free > 0) return free;

  // Full: whatever was published without a wake-up must reach the consumer
  // now, or both sides would sleep.
  wakeConsumer();
  w.producerWaits.fetch_add(1, std::memory_order_relaxed);
  for (;;) {
    // The wake-up count is read before the flag goes up and the room is
    // looked at: a wake-up after that read makes the wait return at once.
    const std::uint32_t seen = w.notFull.load(std::memory_order_seq_cst);
    w.producerSleeping.store(1, std::memory_order_seq_cst);
    if (w.cancelled.load(std::memory_order_seq_cst) != 0) break;
    free = capacity_ - static_cast<std::size_t>(tail_ - w.releasedHead.load(std::memory_order_seq_cst));
    if (free >= refillRoom_) break;
    futexWait(w.notFull, seen);
  }
  w.producerSleeping.store(0, std::memory_order_relaxed);
  return cancelled() ? 0 : free;
}

void PacketQueue::publish(std::size_t n, bool wake) {
  if (n > 0) {
    tail_ += n;
    words_->publishedTail.store(tail_, std::memory_order_seq_cst);
  }
  // Also with nothing new: the wake-up may be owed to earlier publishes.
  if (wake) wakeConsumer();
}

void PacketQueue::wakeConsumer() {
  if (words_->consumerSleeping.load(std::memory_order_seq_cst) != 0) futexWakeAll(words_->notEmpty);
}

void PacketQueue::close() {
  words_->closed.store(1, std::memory_order_seq_cst);
  futexWakeAll(words_->notEmpty);
}

void PacketQueue::cancel() {
  cancelAsked_.store(true, std::memory_order_seq_cst);
  words_->cancelled.store(1, std::memory_order_seq_cst);
  futexWakeAll(words_->notFull);
}

void PacketQueue::finish() {
  finished_.store(true, std::memory_order_seq_cst);
  futexWakeAll(words_->notEmpty);
}

void PacketQueue::releaseConsumed() {
  unreleased_ = 0;
  released_ = head_;
  words_->releasedHead.store(head_, std::memory_order_seq_cst);
  // The producer sleeps until a quarter of the queue is free again, so a
  // consumer that is the bottleneck wakes it once per run of slots, not per
  // slot. Its tail is published before it sleeps, so this room is exact.
  // (Whatever a distrusted producer wrote there only decides this wake-up.)
  if (words_->producerSleeping.load(std::memory_order_seq_cst) != 0 &&
      capacity_ - static_cast<std::size_t>(words_->publishedTail.load(std::memory_order_seq_cst) - head_) >=
          refillRoom_) {
    futexWakeAll(words_->notFull);
  }
}

bool PacketQueue::loadTail(std::memory_order order) {
  const std::uint64_t tail = words_->publishedTail.load(order);
  // A producer may publish the slots handed back to it and no further: a
  // tail behind what was taken, or more than the capacity ahead of what was
  // handed back, is no queue's.
  if (tail < head_) {
    fault_ = "the capture reader broke the queue: tail " + std::to_string(tail) + " behind head " +
             std::to_string(head_);
    return false;
  }
  if (tail - released_ > capacity_) {
    fault_ = "the capture reader broke the queue: tail " + std::to_string(tail) + " more than " +
             std::to_string(capacity_) + " slots ahead of " + std::to_string(released_);
    return false;
  }
  seenTail_ = tail;
  return true;
}

const PacketSlot* PacketQueue::takeFront() {
  copySlot(slots_[head_ % capacity_], current_);
  haveCurrent_ = true;
  return &current_;
}

const PacketSlot* PacketQueue::front() {
  if (haveCurrent_) return &current_;
  if (!fault_.empty()) return nullptr;
  if (head_ != seenTail_) return takeFront();

  // Everything seen so far is handled: hand it back before looking for more.
  if (unreleased_ > 0) releaseConsumed();
  if (!loadTail(std::memory_order_acquire)) return nullptr;
  if (head_ != seenTail_) return takeFront();

  Words& w = *words_;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(kConsumerWaitTimeout).count();
  const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  for (;;) {
    const std::uint32_t seen = w.notEmpty.load(std::memory_order_seq_cst);
    w.consumerSleeping.store(1, std::memory_order_seq_cst);
    // The ends are read before the tail: the producer closes only after its
    // last publish, and its process is reaped before finish(), so a tail
    // read after either is final.
    const bool closed = w.closed.load(std::memory_order_seq_cst) != 0;
    const bool finished = finished_.load(std::memory_order_seq_cst);
    if (!loadTail(std::memory_order_seq_cst)) break;
    if (head_ != seenTail_ || finished) break;
    if (closed) {
      // Only this process may end a distrusted producer's queue: a reader
      // that closes it unasked and lives on would leave detection idle.
      if (distrusted_ && !cancelAsked_.load(std::memory_order_seq_cst))
        fault_ = "the capture reader closed the queue unasked";
      break;
    }
    futexWait(w.notEmpty, seen, &timeout);
  }
  w.consumerSleeping.store(0, std::memory_order_relaxed);
  if (!fault_.empty()) return nullptr;
  if (head_ != seenTail_) return takeFront();
  return nullptr;
}

void PacketQueue::pop() {
  haveCurrent_ = false;
  ++head_;
  if (++unreleased_ >= kQueueReleaseBatch) releaseConsumed();
}

}  // namespace tw
