// The daemon's side of what it shares with the confined capture reader,
// against a reader in another process that writes whatever it likes into
// that memory, as one taken over by the frames it parses could. The packet
// queue's consumer hands on only packets copied out of the slots, each once
// and with clean bool bytes, and reports a broken queue or a close it did
// not ask for as the reader's fault, within its wait's timeout, instead of
// reading outside the slots, waiting for ever or ending quietly. A filter
// request takes no more than its wait and ends in one of its own texts,
// whatever the reader writes back.
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/syserror.h"
#include "detect/filter_request.h"
#include "detect/packet_queue.h"
#include "tests/support/filter_request_peer.h"
#include "tests/support/packet_queue_peer.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kCapacity = 8;

PacketSlot attempt(std::uint32_t src) {
  PacketSlot slot;
  slot.decoded.hasIpv4 = true;
  slot.decoded.hasTcp = true;
  slot.decoded.ipv4Src = src;
  slot.decoded.tcpDstPort = 22;
  slot.decoded.tcpFlags = tcpflag::kSyn;
  slot.capLen = 54;
  slot.wireLen = 54;
  return slot;
}

// The producer's own ways of writing, honest or not.
void publishHonestly(PacketQueue& q, std::initializer_list<std::uint32_t> sources) {
  std::size_t i = 0;
  if (q.waitForRoom() < sources.size()) ::_exit(80);
  for (std::uint32_t src : sources) q.freeSlot(i++) = attempt(src);
  q.publish(i);
}
void writeSlot(const PacketQueuePeer& peer, std::size_t i, const void* bytes) {
  std::memcpy(peer.sharedBytes() + PacketQueuePeer::slotOffset(i), bytes, sizeof(PacketSlot));
}
template <typename Word>
void writeWord(const PacketQueuePeer& peer, std::size_t offset, Word value) {
  reinterpret_cast<std::atomic<Word>*>(peer.sharedBytes() + offset)->store(value, std::memory_order_seq_cst);
}

struct Outcome {
  std::vector<PacketSlot> records;
  std::string fault;
  bool copiesOnly = true;  // every record front() returned lay outside the shared memory
  std::chrono::steady_clock::duration took{};
};

// Runs `producer` in a forked child against a queue whose consumer (this
// process) distrusts it; the child stays alive afterwards if `lingers`.
// Consumes until front() ends, as the capture thread does; a reaper plays
// the capture handle's part (finish() once the child is gone) and ends a
// child still there after 5 s.
Outcome consumeFrom(const std::function<void(PacketQueue&, const PacketQueuePeer&)>& producer, bool lingers,
                    bool cancelFirst) {
  PacketQueue q(kCapacity);
  q.distrustProducer();
  const PacketQueuePeer peer(q);
  const pid_t pid = ::fork();
  if (pid == 0) {
    producer(q, peer);
    if (lingers) {
      for (;;) ::pause();
    }
    ::_exit(0);
  }
  if (cancelFirst) q.cancel();
  std::atomic<bool> consumed{false};
  std::thread reaper([&] {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (consumed.load() || std::chrono::steady_clock::now() > deadline) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(1ms);
    }
    q.finish();
  });
  Outcome out;
  const auto start = std::chrono::steady_clock::now();
  const auto* base = peer.sharedBytes();
  while (const PacketSlot* slot = q.front()) {
    const auto* at = reinterpret_cast<const unsigned char*>(slot);
    if (at >= base && at < base + peer.sharedSize()) out.copiesOnly = false;
    out.records.push_back(*slot);
    q.pop();
  }
  out.took = std::chrono::steady_clock::now() - start;
  out.fault = q.fault();
  consumed = true;
  reaper.join();
  return out;
}

std::vector<std::uint32_t> sourcesOf(const std::vector<PacketSlot>& records) {
  std::vector<std::uint32_t> out;
  for (const PacketSlot& r : records) out.push_back(r.decoded.ipv4Src);
  return out;
}

TEST(HostileReader, ConsumerTrustsNothingInTheSharedMemory) {
  struct Case {
    const char* name;
    std::function<void(PacketQueue&, const PacketQueuePeer&)> producer;
    bool lingers;
    bool cancelFirst;
    std::vector<std::uint32_t> sources;  // what the consumer hands on
    std::string fault;                   // empty: a clean end
  } cases[] = {
      // An honest reader, for comparison.
      {"an honest reader's packets, then its end",
       [](PacketQueue& q, const PacketQueuePeer&) { publishHonestly(q, {1, 2, 3}); }, false, false, {1, 2, 3}, ""},
      // The tail: at most the capacity ahead of what was handed back, never
      // behind what was taken. Raw writes, with no wake-up: the consumer's
      // timed wait finds them.
      {"a tail exactly the capacity ahead: a full queue",
       [](PacketQueue&, const PacketQueuePeer& peer) {
         for (std::uint32_t i = 0; i < kCapacity; ++i) {
           const PacketSlot slot = attempt(10 + i);
           writeSlot(peer, i, &slot);
         }
         writeWord<std::uint64_t>(peer, PacketQueuePeer::tailOffset(), kCapacity);
       },
       false, false, {10, 11, 12, 13, 14, 15, 16, 17}, ""},
      {"a tail more than the capacity ahead of the head",
       [](PacketQueue&, const PacketQueuePeer& peer) {
         writeWord<std::uint64_t>(peer, PacketQueuePeer::tailOffset(), kCapacity + 1);
       },
       true, false, {}, "the capture reader broke the queue: tail 9 more than 8 slots ahead of 0"},
      {"a tail behind the head",
       [](PacketQueue& q, const PacketQueuePeer& peer) {
         publishHonestly(q, {1, 2, 3});
         while (peer.releasedHead() != 3) std::this_thread::sleep_for(1ms);
         writeWord<std::uint64_t>(peer, PacketQueuePeer::tailOffset(), 1);
       },
       true, false, {1, 2, 3}, "the capture reader broke the queue: tail 1 behind head 3"},
      {"every shared byte 0x10, where the slots' pointer and the capacity once were",
       [](PacketQueue&, const PacketQueuePeer& peer) { std::memset(peer.sharedBytes(), 0x10, peer.sharedSize()); },
       true, false, {},
       "the capture reader broke the queue: tail 1157442765409226768 more than 8 slots ahead of 0"},
      // A slot's bool bytes other than 0 and 1: made 1 in the copy.
      {"bool bytes of 2, 0xff and 0x80",
       [](PacketQueue& q, const PacketQueuePeer& peer) {
         PacketSlot slot = attempt(7);
         unsigned char raw[sizeof slot];
         std::memcpy(raw, &slot, sizeof raw);
         raw[offsetof(PacketSlot, decoded) + offsetof(DecodedPacket, hasIpv4)] = 2;
         raw[offsetof(PacketSlot, decoded) + offsetof(DecodedPacket, hasTcp)] = 0xff;
         raw[offsetof(PacketSlot, decoded) + offsetof(DecodedPacket, truncated)] = 0x80;
         if (q.waitForRoom() == 0) ::_exit(81);
         writeSlot(peer, 0, raw);
         q.publish(1);
       },
       false, false, {7}, ""},
      // The ends: only the consumer's side may end the queue.
      {"the closed flag, set unasked by a reader that lives on",
       [](PacketQueue& q, const PacketQueuePeer&) { q.close(); }, true, false, {},
       "the capture reader closed the queue unasked"},
      {"the stop flag, set by the reader itself, and then the close",
       [](PacketQueue& q, const PacketQueuePeer& peer) {
         writeWord<std::uint32_t>(peer, PacketQueuePeer::cancelledOffset(), 1);
         q.close();
       },
       true, false, {}, "the capture reader closed the queue unasked"},
      {"the close after the consumer's own stop",
       [](PacketQueue& q, const PacketQueuePeer&) {
         while (!q.cancelled()) std::this_thread::sleep_for(1ms);
         q.close();
       },
       true, true, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = consumeFrom(c.producer, c.lingers, c.cancelFirst);
    EXPECT_EQ(sourcesOf(out.records), c.sources);
    EXPECT_EQ(out.fault, c.fault);
    EXPECT_TRUE(out.copiesOnly) << "a record handed on in place, where the reader can still change it";
    EXPECT_LT(out.took, 2s);
    for (const PacketSlot& r : out.records) {
      unsigned char raw[sizeof r];
      std::memcpy(raw, &r, sizeof raw);
      for (std::size_t at : {offsetof(DecodedPacket, hasIpv4), offsetof(DecodedPacket, hasIpv6),
                             offsetof(DecodedPacket, hasTcp), offsetof(DecodedPacket, truncated)})
        EXPECT_LE(raw[offsetof(PacketSlot, decoded) + at], 1) << "bool byte at " << at;
      EXPECT_TRUE(r.decoded.hasIpv4 && r.decoded.hasTcp && !r.decoded.hasIpv6);
    }
  }
}

TEST(HostileReader, FilterAnswerIsOnlyComparedAndShown) {
  using Peer = FilterRequestPeer;
  // Waits (bounded) for the daemon's first request, as a reader would.
  auto awaitRequest = [](const Peer& peer) {
    for (int i = 0; i < 2000 && peer.generation().load() == 0; ++i) std::this_thread::sleep_for(1ms);
  };
  auto answer = [](const Peer& peer, std::uint32_t generation, int error) {
    peer.error().store(error);
    peer.answered().store(generation);
  };
  const std::string invalid = "error setting filter: " + sysErrorText(EINVAL);
  const std::string unknown = "error setting filter: " + sysErrorText(INT32_MIN);
  const std::string silent = "error setting filter: the capture reader did not answer";
  struct Case {
    const char* name;
    std::function<void(const Peer&)> reader;
    std::vector<std::string> outcomes;  // what the request may end in ("" for success)
  } cases[] = {
      {"an honest success", [&](const Peer& p) { awaitRequest(p); answer(p, 1, 0); }, {""}},
      {"an honest refusal",
       [&](const Peer& p) {
         awaitRequest(p);
         answer(p, 1, EPERM);
       },
       {"error setting filter: " + sysErrorText(EPERM)}},
      {"an answer that flips between the request and another, with changing outcomes",
       [&](const Peer& p) {
         awaitRequest(p);
         for (int i = 0; i < 200000; ++i) {
           answer(p, 1, EINVAL);
           answer(p, 7, INT32_MIN);
           answer(p, 1, INT32_MIN);
           answer(p, 0, EINVAL);
         }
       },
       {invalid, unknown, silent}},
      {"a word that changes all the time and never answers",
       [&](const Peer& p) {
         awaitRequest(p);
         for (std::uint32_t i = 2; i < 50'000'000; ++i) p.answered().store(i);
       },
       {silent}},
      {"a request number and its answer rewritten before the daemon asks",
       [&](const Peer& p) {
         p.generation().store(1000);
         p.answered().store(1000);
       },
       {"error setting filter: the capture reader has not answered the last change"}},
  };
  static const sock_filter keepAll[] = {{BPF_RET | BPF_K, 0, 0, 0xffff}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FilterRequest request;
    const Peer peer(request);
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(wake, 0);
    const bool rewritesFirst = c.outcomes.front().find("has not answered") != std::string::npos;
    const pid_t pid = ::fork();
    if (pid == 0) {
      c.reader(peer);
      for (;;) ::pause();
    }
    // The rewrite happens before the request in its case.
    if (rewritesFirst)
      for (int i = 0; i < 2000 && peer.answered().load() != 1000; ++i) std::this_thread::sleep_for(1ms);
    const std::atomic<bool> stop{false};
    const auto start = std::chrono::steady_clock::now();
    const Status s = request.ask(keepAll, wake, 1000ms, stop);
    const auto took = std::chrono::steady_clock::now() - start;
    ::kill(pid, SIGKILL);
    int status = 0;
    (void)::waitpid(pid, &status, 0);
    ::close(wake);
    const std::string got = s ? "" : s.error().message();
    EXPECT_NE(std::find(c.outcomes.begin(), c.outcomes.end(), got), c.outcomes.end()) << got;
    EXPECT_LT(took, 1500ms);
  }
}

}  // namespace
}  // namespace tw
