// The packet queue between the reading thread and the capture thread: order,
// back-pressure when full, and the wake-ups of close and cancel.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "detect/packet_queue.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

// Pushes `count` sequence numbers in batches of varying size.
void produce(PacketQueue& q, std::uint32_t count) {
  std::uint32_t next = 0;
  std::uint32_t round = 0;
  while (next < count) {
    std::size_t room = q.waitForRoom();
    ASSERT_GT(room, 0u);
    // Batch sizes run 1, 2, up to 97 and start over, cut to the free room and to what is left.
    // With three slots no batch exceeds 3, and the last one stops exactly at count.
    std::size_t n = std::min<std::size_t>({room, 1 + round++ % 97, count - next});
    for (std::size_t i = 0; i < n; ++i) q.freeSlot(i).capLen = next++;
    q.publish(n);
  }
  // front() returns null once the queue is closed and drained; without this the consumer would
  // wait forever after the last packet.
  q.close();
}

TEST(PacketQueue, KeepsOrderAcrossThreads) {
  for (std::size_t capacity : {std::size_t{1}, std::size_t{3}, PacketQueue::releaseBatch() + 1,
                                   PacketQueue::defaultCapacity()}) {
    SCOPED_TRACE(capacity);
    PacketQueue q(capacity);
    constexpr std::uint32_t kCount = 50'000;
    std::thread producer([&] { produce(q, kCount); });
    std::uint32_t expected = 0;
    bool inOrder = true;
    while (const PacketSlot* slot = q.front()) {
      // Folded into one flag so that a single slip does not report thousands of failures. Counting
      // goes on after a mismatch, so the total is still checked on its own.
      inOrder = inOrder && slot->capLen == expected;
      ++expected;
      q.pop();
    }
    producer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(expected, kCount);
  }
}

TEST(PacketQueue, FullQueueMakesProducerWait) {
  PacketQueue q(8);
  ASSERT_EQ(q.waitForRoom(), 8u);
  for (std::uint32_t i = 0; i < 8; ++i) q.freeSlot(i).capLen = i;
  q.publish(8);

  // Stays 0 until waitForRoom() returns, since the producer stores its result only then; the 8
  // read after the join shows that the whole queue came free.
  std::atomic<std::size_t> room{0};
  std::thread producer([&] { room = q.waitForRoom(); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(room.load(), 0u) << "producer did not wait on a full queue";

  // The consumer drains what it sees and looks for more (sleeping on the
  // now empty queue): the waiting producer gets the room back.
  std::thread consumer([&] {
    std::uint32_t expected = 0;
    while (const PacketSlot* slot = q.front()) {
      EXPECT_EQ(slot->capLen, expected++);
      q.pop();
    }
    EXPECT_EQ(expected, 8u);
  });
  producer.join();
  EXPECT_EQ(room.load(), 8u);
  // The consumer may be asleep in front() by now. Closing gives it the null that ends its loop, so
  // this must come before the join.
  q.close();
  consumer.join();
}

TEST(PacketQueue, CloseWakesWaitingConsumerAfterDrain) {
  PacketQueue q(8);
  q.freeSlot(0).capLen = 7;
  q.publish(1);
  ASSERT_NE(q.front(), nullptr);
  EXPECT_EQ(q.front()->capLen, 7u);
  q.pop();

  std::atomic<bool> ended{false};
  std::thread consumer([&] {
    EXPECT_EQ(q.front(), nullptr);
    ended = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ended.load()) << "consumer did not wait on an empty queue";
  q.close();
  consumer.join();
  EXPECT_TRUE(ended.load());
}

TEST(PacketQueue, QueuedPacketsOutliveClose) {
  PacketQueue q(8);
  for (std::uint32_t i = 0; i < 3; ++i) q.freeSlot(i).capLen = i;
  q.publish(3);
  q.close();
  for (std::uint32_t i = 0; i < 3; ++i) {
    const PacketSlot* slot = q.front();
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->capLen, i);
    q.pop();
  }
  EXPECT_EQ(q.front(), nullptr);
}

TEST(PacketQueue, CancelReleasesWaitingProducer) {
  PacketQueue q(2);
  q.publish(2);
  // Starts at -1 because 0 is what waitForRoom() returns after cancel(); the two states could not
  // be told apart otherwise.
  std::atomic<int> room{-1};
  std::thread producer([&] { room = static_cast<int>(q.waitForRoom()); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(room.load(), -1);
  q.cancel();
  producer.join();
  EXPECT_EQ(room.load(), 0);
  // Cancellation lasts: a later call also gets 0 instead of waiting.
  EXPECT_EQ(q.waitForRoom(), 0u);
}

}  // namespace
}  // namespace tw
