#include "enforce/blocker.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_firewall.h"
#include "tests/enforce/test_support.h"
#include "tests/support/fake_clock.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::uint32_t kBase = 0xc6336400;  // 198.51.100.0

class BlockerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  BlockerTest() {
    config_.BlockDuration = 1min;
    config_.MaxActiveBlocks = 3;
  }
  Blocker& blocker() {
    if (!blocker_) blocker_ = std::make_unique<Blocker>(fw_, logger_, config_, clock_);
    return *blocker_;
  }
  std::vector<std::string> lines() const { return writer_.lines(); }

  AppConfig config_;
  test::FakeClock clock_;
  test::FakeFirewall fw_;
  test::RecordingWriter writer_;
  EventLogger logger_{writer_};
  std::unique_ptr<Blocker> blocker_;
};

class RecordingObserver final : public BlockObserver {
 public:
  void blocked(std::uint32_t ip) override { events.push_back("+" + std::to_string(ip & 0xff)); }
  void unblocked(std::uint32_t ip) override { events.push_back("-" + std::to_string(ip & 0xff)); }
  std::vector<std::string> events;
};

// Filled past its bound: new addresses are refused without a firewall
// command and counted in one line per tick; a repeat of a blocked address
// is still served; a slot freed by an unblock is used again.
TEST_F(BlockerTest, BoundRefusesNewBlocksAndCountsThemOncePerTick) {
  RecordingObserver observer;
  blocker().setObserver(&observer);
  for (std::uint32_t i = 1; i <= 5; ++i) blocker().block(kBase + i);
  blocker().block(kBase + 2);  // a repeat at the bound
  EXPECT_THAT(fw_.blocked(), ElementsAre("198.51.100.1", "198.51.100.2", "198.51.100.3", "198.51.100.2"));
  EXPECT_EQ(blocker().activeBlocks(), 3u);

  blocker().reportTick();
  EXPECT_EQ(lines().back(),
            "Block limit reached: 2 blocks refused since the last tick (3 addresses blocked, limit 3)\n");
  const std::size_t logged = lines().size();
  blocker().reportTick();  // nothing refused since: nothing logged
  EXPECT_EQ(lines().size(), logged);

  clock_.advance(1min);
  blocker().unblockExpiredIPs();
  EXPECT_EQ(blocker().activeBlocks(), 0u);
  blocker().block(kBase + 4);  // refused before, admitted now
  EXPECT_THAT(fw_.blocked(), Contains("198.51.100.4"));
  EXPECT_THAT(observer.events, ElementsAre("+1", "+2", "+3", "+2", "-1", "-2", "-3", "+4"));
}

TEST_F(BlockerTest, BlockSchedulesItsUnblockAndLogsTheTime) {
  clock_.setWall(std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + 12h);
  blocker().block(kBase + 7);
  clock_.advance(30s);
  blocker().block(kBase + 7);  // a repeat keeps the pending time
  fw_.listed = {"198.51.100.7"};
  clock_.advance(30s);
  blocker().block(kBase + 7);  // the step finds it blocked; still the pending time
  EXPECT_THAT(lines(), ElementsAre("Redirecting IP: 198.51.100.7 to port 9999 BANNER\n",
                                   "Blocking IP: 198.51.100.7\n",
                                   "IP 198.51.100.7 will be unblocked at 2026-01-02 12:01:00\n",
                                   "Redirecting IP: 198.51.100.7 to port 9999 BANNER\n",
                                   "Blocking IP: 198.51.100.7\n",
                                   "IP 198.51.100.7 will be unblocked at 2026-01-02 12:01:00\n",
                                   "IP 198.51.100.7 is already blocked\n",
                                   "IP 198.51.100.7 will be unblocked at 2026-01-02 12:01:00\n"));
  blocker().reportTick();
  EXPECT_EQ(lines().size(), 8u);
}

class RecordingListener final : public BlockListener {
 public:
  void blockStarted(std::uint32_t ip, BlockOrigin origin, std::chrono::system_clock::time_point until) override {
    events.push_back("+" + std::to_string(ip & 0xff) + " " + std::to_string(static_cast<int>(origin)) + " " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(until.time_since_epoch()).count()));
  }
  void blockLifted(std::uint32_t ip, BlockOrigin origin) override {
    events.push_back("-" + std::to_string(ip & 0xff) + " " + std::to_string(static_cast<int>(origin)));
  }
  std::vector<std::string> events;
};

// Whoever asks: a whitelisted address is never blocked; a block may last
// less than blockDuration (what remains of a shared one); the listener hears
// of new blocks with their origin and end, not of repeats, and of lifts; a
// lift of an address not blocked does nothing.
TEST_F(BlockerTest, OriginsWhitelistRemainingTimeAndLift) {
  config_.WhitelistedIPs = {"198.51.100.9", "010.0.0.1"};
  RecordingListener listener;
  blocker().setListener(&listener);
  clock_.setWall(std::chrono::sys_seconds{std::chrono::seconds{1000}});
  for (BlockOrigin o : {BlockOrigin::kDetected, BlockOrigin::kOperator, BlockOrigin::kFleet})
    EXPECT_EQ(blocker().block(kBase + 9, o), BlockOutcome::kRefusedWhitelisted);
  EXPECT_EQ(blocker().block(0x0a000001, BlockOrigin::kFleet), BlockOutcome::kBlocked);  // 10.0.0.1 as written is not canonical
  EXPECT_EQ(blocker().block(kBase + 5, BlockOrigin::kFleet, 20s), BlockOutcome::kBlocked);
  EXPECT_EQ(blocker().block(kBase + 5), BlockOutcome::kRepeat);
  EXPECT_THAT(fw_.blocked(), ElementsAre("10.0.0.1", "198.51.100.5", "198.51.100.5"));

  EXPECT_TRUE(blocker().lift(kBase + 5, BlockOrigin::kOperator));
  EXPECT_FALSE(blocker().lift(kBase + 5, BlockOrigin::kOperator));
  EXPECT_FALSE(blocker().blocks(kBase + 5));
  EXPECT_THAT(fw_.unblocked(), ElementsAre("198.51.100.5"));
  EXPECT_THAT(listener.events, ElementsAre("+1 2 1060", "+5 2 1020", "-5 1"));

  clock_.advance(20s);  // the lifted block's time passes: nothing more to unblock
  blocker().unblockExpiredIPs();
  EXPECT_THAT(fw_.unblocked(), ElementsAre("198.51.100.5"));
}

TEST_F(BlockerTest, UnsetBoundMeansTheDefault) {
  config_.MaxActiveBlocks = 0;
  for (std::uint32_t i = 0; i < kDefaultMaxActiveBlocks + 1; ++i) blocker().block(0x0a000000 + i);
  EXPECT_EQ(blocker().activeBlocks(), static_cast<std::size_t>(kDefaultMaxActiveBlocks));
  blocker().reportTick();
  EXPECT_THAT(writer_.lines().back(), ::testing::StartsWith("Block limit reached: 1 blocks refused"));
}

}  // namespace
}  // namespace tw
