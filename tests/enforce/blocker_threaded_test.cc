// The Blocker from two threads at once, as the daemon runs it: the capture
// thread blocks (repeats and new addresses) while the main thread serves an
// operator's blocks, unblocks and status snapshots.
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "enforce/blocker.h"
#include "tests/enforce/test_support.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kBase = 0x0a000000;  // 10.0.0.0

// A firewall with state: a drop adds the address, an unblock removes it and
// fails when it is not there, the probe looks it up.
class StatefulFirewall final : public Firewall {
 public:
  bool isIPBlocked(const Unit& unit) override {
    const std::uint32_t ip = unit.ipv4();
    std::lock_guard lock(mu);
    return dropped.count(ip) != 0;
  }
  Status redirect(const Unit&) override { return ok(); }
  Status drop(const Unit& unit, Duration) override {
    const std::uint32_t ip = unit.ipv4();
    std::lock_guard lock(mu);
    dropped.insert(ip);
    return ok();
  }
  Status unblock(const Unit& unit) override {
    const std::uint32_t ip = unit.ipv4();
    std::lock_guard lock(mu);
    if (dropped.erase(ip) == 0) return Error("exit status 1");
    ++lifted;
    return ok();
  }
  std::mutex mu;
  std::set<std::uint32_t> dropped;
  std::uint64_t lifted = 0;
};

// The bound holds with both threads admitting, and once both stop the
// daemon's view and the firewall agree: exactly the dropped addresses have
// a pending unblock (none lost, none left without one), and every block step
// that added a drop is either still dropped or was lifted.
TEST(BlockerThreaded, OperatorAndCaptureThreadAtOnce) {
  AppConfig config;
  config.BlockDuration = 1h;
  config.MaxActiveBlocks = 64;
  StatefulFirewall fw;
  test::RecordingWriter writer;
  EventLogger logger(writer);
  Blocker blocker(fw, logger, config);
  constexpr std::uint32_t kAddresses = 200;
  std::atomic<bool> done{false};
  std::atomic<std::size_t> maxActive{0};

  std::thread capture([&] {
    for (int round = 0; round < 5; ++round)
      for (std::uint32_t i = 0; i < kAddresses; ++i) blocker.block(Unit::ipv4(kBase + i));
    done = true;
  });
  std::uint32_t n = 0;
  while (!done) {
    const std::uint32_t ip = kBase + (n * 7) % kAddresses;
    if (n % 3 == 0) {
      (void)blocker.blockByOperator(Unit::ipv4(ip), 10min);
    } else {
      (void)blocker.unblockNow(Unit::ipv4(ip));
    }
    const std::vector<ActiveBlock> snap = blocker.snapshot();
    std::size_t active = blocker.activeBlocks();
    if (active > maxActive) maxActive = active;
    EXPECT_LE(snap.size(), 64u);
    ++n;
  }
  capture.join();

  EXPECT_LE(maxActive.load(), 64u);
  std::set<std::uint32_t> pending;
  for (const ActiveBlock& b : blocker.snapshot()) EXPECT_TRUE(pending.insert(b.ip.ipv4()).second) << "twice: " << b.ip.ipv4();
  EXPECT_EQ(pending, fw.dropped);
  const BlockCounters c = blocker.counters();
  EXPECT_EQ(c.blocks, fw.dropped.size() + fw.lifted);
  EXPECT_EQ(c.unblocks, fw.lifted + c.firewallErrors);
  // Unblocking everything left empties the list.
  for (const ActiveBlock& b : blocker.snapshot()) (void)blocker.unblockNow(b.ip);
  EXPECT_EQ(blocker.activeBlocks(), 0u);
  EXPECT_TRUE(blocker.snapshot().empty());
}

}  // namespace
}  // namespace tw
