#include "enforce/blocker.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/blocker_peer.h"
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
  void blocked(const Unit& unit) override { events.push_back("+" + std::to_string(unit.ipv4() & 0xff)); }
  void unblocked(const Unit& unit) override { events.push_back("-" + std::to_string(unit.ipv4() & 0xff)); }
  std::vector<std::string> events;
};

// Filled past its bound: new addresses are refused without a firewall
// command and counted in one line per tick; a repeat of a blocked address
// is still served; a slot freed by an unblock is used again.
TEST_F(BlockerTest, BoundRefusesNewBlocksAndCountsThemOncePerTick) {
  RecordingObserver observer;
  blocker().setObserver(&observer);
  for (std::uint32_t i = 1; i <= 5; ++i) blocker().block(Unit::ipv4(kBase + i));
  blocker().block(Unit::ipv4(kBase + 2));  // a repeat at the bound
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
  blocker().block(Unit::ipv4(kBase + 4));  // refused before, admitted now
  EXPECT_THAT(fw_.blocked(), Contains("198.51.100.4"));
  EXPECT_THAT(observer.events, ElementsAre("+1", "+2", "+3", "+2", "-1", "-2", "-3", "+4"));
}

TEST_F(BlockerTest, BlockSchedulesItsUnblockAndLogsTheTime) {
  clock_.setWall(std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + 12h);
  blocker().block(Unit::ipv4(kBase + 7));
  clock_.advance(30s);
  blocker().block(Unit::ipv4(kBase + 7));  // a repeat keeps the pending time
  fw_.listed = {"198.51.100.7"};
  clock_.advance(30s);
  blocker().block(Unit::ipv4(kBase + 7));  // the step finds it blocked; still the pending time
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
  void blockStarted(const Unit& unit, BlockOrigin origin, std::chrono::system_clock::time_point until) override {
    const std::uint32_t ip = unit.ipv4();
    events.push_back("+" + std::to_string(ip & 0xff) + " " + std::to_string(static_cast<int>(origin)) + " " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(until.time_since_epoch()).count()));
  }
  void blockLifted(const Unit& unit, BlockOrigin origin) override {
    const std::uint32_t ip = unit.ipv4();
    events.push_back("-" + std::to_string(ip & 0xff) + " " + std::to_string(static_cast<int>(origin)));
  }
  std::vector<std::string> events;
};

// Detection and the fleet: a whitelisted address is never blocked; a block
// may last less than blockDuration (what remains of a shared one). The
// listener hears of new blocks with their origin and end, not of repeats,
// of an operator's block, and of unblocks before their time with who made
// them.
TEST_F(BlockerTest, OriginsWhitelistRemainingTimeAndListener) {
  config_.WhitelistedIPs = {"198.51.100.9", "010.0.0.1"};
  RecordingListener listener;
  blocker().setListener(&listener);
  clock_.setWall(std::chrono::sys_seconds{std::chrono::seconds{1000}});
  for (BlockOrigin o : {BlockOrigin::kDetected, BlockOrigin::kFleet})
    EXPECT_EQ(blocker().block(Unit::ipv4(kBase + 9), o), BlockOutcome::kRefusedWhitelisted);
  EXPECT_EQ(blocker().block(Unit::ipv4(0x0a000001), BlockOrigin::kFleet), BlockOutcome::kBlocked);  // "010.0.0.1" names nothing
  EXPECT_EQ(blocker().block(Unit::ipv4(kBase + 5), BlockOrigin::kFleet, 20s), BlockOutcome::kBlocked);
  EXPECT_EQ(blocker().block(Unit::ipv4(kBase + 5)), BlockOutcome::kRepeat);
  ASSERT_TRUE(blocker().blockByOperator(Unit::ipv4(kBase + 6), 2min));
  EXPECT_THAT(fw_.blocked(), ElementsAre("10.0.0.1", "198.51.100.5", "198.51.100.5", "198.51.100.6"));

  EXPECT_TRUE(blocker().unblockNow(Unit::ipv4(kBase + 5), BlockOrigin::kFleet).wasPending);
  EXPECT_FALSE(blocker().blocks(Unit::ipv4(kBase + 5)));
  EXPECT_TRUE(blocker().blocks(Unit::ipv4(kBase + 6)));
  EXPECT_THAT(listener.events, ElementsAre("+1 2 1060", "+5 2 1020", "+6 1 1120", "-5 2"));
  EXPECT_EQ(blocker().counters().fleetBlocks, 2u);
  EXPECT_EQ(blocker().counters().operatorBlocks, 1u);

  clock_.advance(20s);  // the lifted block's time passes: nothing more to unblock
  blocker().unblockExpiredIPs();
  EXPECT_THAT(fw_.unblocked(), ElementsAre("198.51.100.5"));

  // A reload's whitelist holds for the blocks from then on.
  AppConfig reloaded = config_;
  reloaded.WhitelistedIPs = {"198.51.100.8"};
  blocker().applySettings(reloaded);
  EXPECT_EQ(blocker().block(Unit::ipv4(kBase + 8), BlockOrigin::kFleet), BlockOutcome::kRefusedWhitelisted);
  EXPECT_EQ(blocker().block(Unit::ipv4(kBase + 9), BlockOrigin::kFleet), BlockOutcome::kBlocked);
}

// The fleet's blocks and unblocks: the line naming the origin comes only
// once the block is admitted, ahead of the block step's lines, so a
// whitelisted, bound-refused or repeated one logs nothing; a fleet unblock
// lifts only a block applied for the fleet (origins are not authenticated),
// not one detected here nor one an operator asked for or took over.
TEST_F(BlockerTest, FleetLinesOnlyWhenAdmittedAndFleetUnblocksOnlyItsOwn) {
  config_.WhitelistedIPs = {"198.51.100.9"};
  EXPECT_EQ(blocker().block(Unit::ipv4(kBase + 9), BlockOrigin::kFleet, 20s, "origin 9"), BlockOutcome::kRefusedWhitelisted);
  EXPECT_EQ(blocker().block(Unit::ipv4(kBase + 1), BlockOrigin::kFleet, 20s, "origin 1"), BlockOutcome::kBlocked);
  EXPECT_EQ(blocker().block(Unit::ipv4(kBase + 1), BlockOrigin::kFleet, 20s, "origin 1 again"), BlockOutcome::kRepeat);
  std::vector<std::string> logged = lines();
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(logged.begin(), logged.begin() + 3),
              ElementsAre("origin 1\n", "Redirecting IP: 198.51.100.1 to port 9999 BANNER\n",
                          "Blocking IP: 198.51.100.1\n"));
  EXPECT_THAT(logged[3], ::testing::StartsWith("IP 198.51.100.1 will be unblocked at "));
  blocker().block(Unit::ipv4(kBase + 2));
  ASSERT_TRUE(blocker().blockByOperator(Unit::ipv4(kBase + 3), 2min));
  const std::size_t before = lines().size();
  EXPECT_EQ(blocker().block(Unit::ipv4(kBase + 4), BlockOrigin::kFleet, 20s, "origin 4"), BlockOutcome::kRefusedAtBound);
  EXPECT_EQ(lines().size(), before);

  for (std::uint32_t kept : {kBase + 2, kBase + 3, kBase + 5})
    EXPECT_FALSE(blocker().unblockForFleet(Unit::ipv4(kept), "lifted")) << (kept & 0xff);
  EXPECT_EQ(lines().size(), before);
  EXPECT_TRUE(blocker().unblockForFleet(Unit::ipv4(kBase + 1), "lifted 1"));
  logged = lines();
  EXPECT_THAT(std::vector<std::string>(logged.end() - 2, logged.end()),
              ElementsAre("lifted 1\n", "Unblocking IP: 198.51.100.1\n"));
  EXPECT_TRUE(blocker().blocks(Unit::ipv4(kBase + 2)) && blocker().blocks(Unit::ipv4(kBase + 3)));

  // A fleet block an operator took over is the operator's.
  EXPECT_EQ(blocker().block(Unit::ipv4(kBase + 6), BlockOrigin::kFleet, 20s), BlockOutcome::kBlocked);
  ASSERT_TRUE(blocker().blockByOperator(Unit::ipv4(kBase + 6), 2min));
  EXPECT_FALSE(blocker().unblockForFleet(Unit::ipv4(kBase + 6), "lifted 6"));
  EXPECT_THAT(fw_.unblocked(), ElementsAre("198.51.100.1"));
}

// Networks are the same rule: nothing inside one is blocked, by detection
// or the fleet, and a reload's networks replace the old ones.
TEST_F(BlockerTest, WhitelistedNetworksHoldForEveryOrigin) {
  config_.WhitelistedNetworks = {parseIpNetwork("198.51.100.32/28").value()};
  for (BlockOrigin o : {BlockOrigin::kDetected, BlockOrigin::kFleet}) {
    EXPECT_EQ(blocker().block(Unit::ipv4(kBase + 32), o), BlockOutcome::kRefusedWhitelisted);
    EXPECT_EQ(blocker().block(Unit::ipv4(kBase + 47), o), BlockOutcome::kRefusedWhitelisted);
  }
  EXPECT_EQ(blocker().block(Unit::ipv4(kBase + 48), BlockOrigin::kFleet), BlockOutcome::kBlocked);
  EXPECT_EQ(blocker().block(Unit::ipv4(kBase + 31)), BlockOutcome::kBlocked);
  AppConfig reloaded = config_;
  reloaded.WhitelistedNetworks = {parseIpNetwork("198.51.100.48/30").value()};
  blocker().applySettings(reloaded);
  EXPECT_EQ(blocker().block(Unit::ipv4(kBase + 33), BlockOrigin::kFleet), BlockOutcome::kBlocked);
  EXPECT_EQ(blocker().block(Unit::ipv4(kBase + 50), BlockOrigin::kFleet), BlockOutcome::kRefusedWhitelisted);
  EXPECT_THAT(fw_.blocked(), ElementsAre("198.51.100.48", "198.51.100.31", "198.51.100.33"));
}

// The operator's block asks the same rule, in a fixed order: the whitelist
// (naming the entry, an address listed itself before the narrowest network
// that holds it), a duration that is not positive, the bound. A refusal
// logs nothing and runs no firewall command.
TEST_F(BlockerTest, OperatorBlockRefusalsInOrder) {
  using Refusal = Blocker::OperatorOutcome::Refusal;
  config_.MaxActiveBlocks = 1;
  config_.WhitelistedIPs = {"198.51.100.40"};
  config_.WhitelistedNetworks = {parseIpNetwork("198.51.100.32/28").value(),
                                 parseIpNetwork("198.51.100.32/30").value()};
  blocker().block(Unit::ipv4(kBase + 1));
  const std::size_t logged = lines().size();
  const struct {
    std::uint32_t ip;
    Duration duration;
    Refusal refusal;
    const char* why;
  } cases[] = {
      {kBase + 40, 0s, Refusal::kWhitelisted, "whitelistedIPs"},
      {kBase + 33, -1s, Refusal::kWhitelisted, "whitelistedNetworks 198.51.100.32/30"},
      {kBase + 41, 1h, Refusal::kWhitelisted, "whitelistedNetworks 198.51.100.32/28"},
      {kBase + 2, 0s, Refusal::kNoDuration, ""},
      {kBase + 2, 1h, Refusal::kAtBound, "limit of 1 active blocks reached"},
  };
  for (const auto& c : cases) {
    const Blocker::OperatorOutcome out = blocker().blockByOperator(Unit::ipv4(c.ip), c.duration);
    EXPECT_EQ(out.refusal, c.refusal) << (c.ip & 0xff);
    EXPECT_EQ(out.why, c.why) << (c.ip & 0xff);
  }
  EXPECT_EQ(lines().size(), logged);
  EXPECT_THAT(fw_.blocked(), ElementsAre("198.51.100.1"));
  EXPECT_EQ(blocker().counters().operatorBlocks, 0u);
}

TEST_F(BlockerTest, UnsetBoundMeansTheDefault) {
  config_.MaxActiveBlocks = 0;
  for (std::uint32_t i = 0; i < kDefaultMaxActiveBlocks + 1; ++i) blocker().block(Unit::ipv4(0x0a000000 + i));
  EXPECT_EQ(blocker().activeBlocks(), static_cast<std::size_t>(kDefaultMaxActiveBlocks));
  blocker().reportTick();
  EXPECT_THAT(writer_.lines().back(), ::testing::StartsWith("Block limit reached: 1 blocks refused"));
}

// An operator's block: one line naming the operator, then the block step
// and the unblock time as for a detected block; its own duration; origin
// and start in the snapshot; a later operator block of the same address
// moves its end rather than keeping the first.
TEST_F(BlockerTest, OperatorBlockLogsItsCauseAndSetsItsOwnEnd) {
  const std::uint32_t ip = kBase + 9;
  ASSERT_TRUE(blocker().blockByOperator(Unit::ipv4(ip), 90min));
  const std::vector<std::string> logged = lines();
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(logged[0], "IP 198.51.100.9 blocked by an operator for 90 minutes\n");
  EXPECT_EQ(logged[1], "Redirecting IP: 198.51.100.9 to port 9999 BANNER\n");
  EXPECT_EQ(logged[2], "Blocking IP: 198.51.100.9\n");
  EXPECT_THAT(logged[3], ::testing::StartsWith("IP 198.51.100.9 will be unblocked at "));

  std::vector<ActiveBlock> snap = blocker().snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].origin, BlockOrigin::kOperator);
  ASSERT_TRUE(snap[0].blockedAt.has_value());
  EXPECT_EQ(snap[0].unblockAt.mono - snap[0].blockedAt->mono, 90min);

  fw_.listed.insert("198.51.100.9");
  const Blocker::OperatorOutcome again = blocker().blockByOperator(Unit::ipv4(ip), 5min);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again.block.step.alreadyBlocked);
  snap = blocker().snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].unblockAt.mono - clock_.now().mono, 5min);

  const BlockCounters c = blocker().counters();
  EXPECT_EQ(c.blocks, 1u);
  EXPECT_EQ(c.operatorBlocks, 1u);
}

// A duration given with --for is named as the operator wrote it (under a
// minute it read "for 0 minutes"); the configured one keeps its minutes.
TEST_F(BlockerTest, OperatorBlockNamesItsDurationAsGiven) {
  const struct {
    Duration duration;
    const char* given;
    const char* line;
  } cases[] = {
      {30s, "30s", "IP 198.51.100.1 blocked by an operator for 30s\n"},
      {2h, "2h", "IP 198.51.100.2 blocked by an operator for 2h\n"},
      {90min, "1h30m", "IP 198.51.100.3 blocked by an operator for 1h30m\n"},
      {90min, "", "IP 198.51.100.4 blocked by an operator for 90 minutes\n"},
  };
  config_.MaxActiveBlocks = 10;
  std::uint32_t ip = kBase;
  for (const auto& c : cases) {
    const std::size_t before = lines().size();
    ASSERT_TRUE(blocker().blockByOperator(Unit::ipv4(++ip), c.duration, c.given));
    ASSERT_GT(lines().size(), before);
    EXPECT_EQ(lines()[before], c.line);
  }
}

// The operator's block is held to the same bound as a detected one.
TEST_F(BlockerTest, OperatorBlockRefusedAtTheBound) {
  for (std::uint32_t i = 1; i <= 3; ++i) blocker().block(Unit::ipv4(kBase + i));
  const Blocker::OperatorOutcome refused = blocker().blockByOperator(Unit::ipv4(kBase + 4), 10min);
  ASSERT_EQ(refused.refusal, Blocker::OperatorOutcome::Refusal::kAtBound);
  EXPECT_EQ(refused.why, "limit of 3 active blocks reached");
  EXPECT_EQ(fw_.blocked().size(), 3u);
  EXPECT_EQ(blocker().counters().refusals, 1u);
}

// unblockNow: the unblock step at once, the pending entry gone (no second
// unblock at its time), the observer told; for an address with no pending
// unblock the same command runs and its failure comes back.
TEST_F(BlockerTest, UnblockNowRunsTheStepAndDropsThePendingEntry) {
  RecordingObserver observer;
  blocker().setObserver(&observer);
  blocker().block(Unit::ipv4(kBase + 1));
  blocker().block(Unit::ipv4(kBase + 2));
  UnblockList::NowOutcome done = blocker().unblockNow(Unit::ipv4(kBase + 1));
  EXPECT_TRUE(done.wasPending);
  EXPECT_TRUE(done.status.has_value());
  EXPECT_THAT(fw_.unblocked(), ElementsAre("198.51.100.1"));
  ASSERT_EQ(blocker().snapshot().size(), 1u);
  EXPECT_EQ(blocker().snapshot()[0].ip, Unit::ipv4(kBase + 2));
  EXPECT_EQ(lines().back(), "Unblocking IP: 198.51.100.1\n");

  clock_.advance(1min);
  blocker().unblockExpiredIPs();
  EXPECT_THAT(fw_.unblocked(), ElementsAre("198.51.100.1", "198.51.100.2"));

  fw_.failing.insert("unblock");
  done = blocker().unblockNow(Unit::ipv4(kBase + 7));
  EXPECT_FALSE(done.wasPending);
  ASSERT_FALSE(done.status.has_value());
  EXPECT_EQ(done.status.error().message(), "exit status 1");
  EXPECT_EQ(lines().back(), "Error unblocking IP 198.51.100.7: exit status 1\n");
  const BlockCounters c = blocker().counters();
  EXPECT_EQ(c.unblocks, 3u);
  EXPECT_EQ(c.firewallErrors, 1u);
  EXPECT_THAT(observer.events, ElementsAre("+1", "+2", "-1", "-2", "-7"));
}

// Orphans: what the firewall drops without a pending unblock, each once;
// a listing that fails is an error, not an empty list.
TEST_F(BlockerTest, OrphansAreTheDropsWithoutAPendingUnblock) {
  blocker().block(Unit::ipv4(kBase + 1));
  fw_.listed = {"198.51.100.1", "198.51.100.50", "203.0.113.4"};
  Result<std::vector<Unit>> orphans = BlockerTestPeer(blocker()).orphans();
  ASSERT_TRUE(orphans.has_value());
  EXPECT_THAT(*orphans, ::testing::UnorderedElementsAre(Unit::ipv4(kBase + 50), Unit::ipv4(test::addr("203.0.113.4"))));
  fw_.failing.insert("list");
  EXPECT_FALSE(BlockerTestPeer(blocker()).orphans().has_value());
}

// A reload's settings: new blocks last the new duration, the new bound holds.
TEST_F(BlockerTest, AppliedSettingsHoldForNewBlocks) {
  blocker().block(Unit::ipv4(kBase + 1));
  AppConfig next = config_;
  next.BlockDuration = 7min;
  next.MaxActiveBlocks = 2;
  blocker().applySettings(next);
  blocker().block(Unit::ipv4(kBase + 2));
  blocker().block(Unit::ipv4(kBase + 3));  // over the new bound
  const std::vector<ActiveBlock> snap = blocker().snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].unblockAt.mono - snap[0].blockedAt->mono, 1min);
  EXPECT_EQ(snap[1].unblockAt.mono - snap[1].blockedAt->mono, 7min);
  EXPECT_EQ(blocker().maxActiveBlocks(), 2u);
  EXPECT_EQ(blocker().counters().refusals, 1u);
}

// Each drop is told how long its own block lasts, whatever asked for it and
// whatever blockDuration was at start; a block found in place whose end this
// step sets has its drop renewed to that end, and a repeat that keeps its
// pending end costs no firewall operation beyond the probe.
TEST_F(BlockerTest, EachDropLastsItsOwnBlock) {
  config_.MaxActiveBlocks = 10;
  blocker().block(Unit::ipv4(kBase + 1));
  AppConfig reloaded = config_;
  reloaded.BlockDuration = 2h;
  blocker().applySettings(reloaded);
  blocker().block(Unit::ipv4(kBase + 2));
  blocker().block(Unit::ipv4(kBase + 3), BlockOrigin::kFleet, 20s);
  ASSERT_TRUE(blocker().blockByOperator(Unit::ipv4(kBase + 4), 99999h));
  fw_.listed.insert("198.51.100.5");  // held by the firewall, no unblock pending (a restart)
  blocker().block(Unit::ipv4(kBase + 5));
  EXPECT_EQ(fw_.lasting, (std::map<std::string, Duration>{{"198.51.100.1", 1min},
                                                          {"198.51.100.2", 2h},
                                                          {"198.51.100.3", 20s},
                                                          {"198.51.100.4", 99999h},
                                                          {"198.51.100.5", 2h}}));
  EXPECT_EQ(fw_.calls.back(), "renew 198.51.100.5");

  fw_.listed.insert("198.51.100.2");
  const std::size_t before = fw_.calls.size();
  blocker().block(Unit::ipv4(kBase + 2));  // a repeat: its end stays
  EXPECT_THAT(std::vector<std::string>(fw_.calls.begin() + static_cast<std::ptrdiff_t>(before), fw_.calls.end()),
              ElementsAre("probe 198.51.100.2"));
  ASSERT_TRUE(blocker().blockByOperator(Unit::ipv4(kBase + 2), 30s));  // an operator moves its end
  EXPECT_EQ(fw_.calls.back(), "renew 198.51.100.2");
  EXPECT_EQ(fw_.lasting["198.51.100.2"], 30s);

  // A renewal that fails is logged as the drop's error and counted.
  fw_.failing = {"renew"};
  ASSERT_TRUE(blocker().blockByOperator(Unit::ipv4(kBase + 2), 1h));
  EXPECT_THAT(lines(), Contains("Error blocking IP 198.51.100.2: exit status 1\n"));
  EXPECT_EQ(blocker().counters().firewallErrors, 1u);
}

// IPv6 prefixes through every path: detected, an operator's, the fleet's
// and its unblock, logged and handed to the firewall in CIDR form; the
// whitelist refuses a prefix that holds a whitelisted address or meets a
// whitelisted network, naming the narrowest, and the IPv4 rules stay.
TEST_F(BlockerTest, Ipv6PrefixesBlockAndUnblockAsUnits) {
  config_.MaxActiveBlocks = 10;
  config_.WhitelistedIPs = {"2001:db8:9::5", "2001:DB8:8::1"};  // the second is not canonical: names nothing
  config_.WhitelistedNetworks = {*parseIpNetwork("2001:db8:7::/48"), *parseIpNetwork("2001:db8:7:1::/64")};
  clock_.setWall(std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + 12h);
  const Unit p1 = test::unit("2001:db8:1:2::/64"), p2 = test::unit("2001:db8:1:3::/64");
  const Unit p3 = test::unit("2001:db8:1:4::/64"), one = test::unit("2001:db8:1:5::9/128");

  EXPECT_EQ(blocker().block(p1), BlockOutcome::kBlocked);
  EXPECT_EQ(blocker().block(p1), BlockOutcome::kRepeat);
  EXPECT_EQ(blocker().block(p2, BlockOrigin::kFleet, 20s, "fleet p2"), BlockOutcome::kBlocked);
  ASSERT_TRUE(blocker().blockByOperator(p3, 2min));
  EXPECT_EQ(blocker().block(one), BlockOutcome::kBlocked);
  EXPECT_TRUE(blocker().blocks(p1) && blocker().blocks(p2) && blocker().blocks(p3) && blocker().blocks(one));
  EXPECT_FALSE(blocker().blocks(test::unit("2001:db8:1:2::/128")));  // a unit is its own key, not a member
  // The fake's probe lists nothing, so the repeat runs its step again, as for IPv4.
  EXPECT_THAT(fw_.blocked(), ElementsAre("2001:db8:1:2::/64", "2001:db8:1:2::/64", "2001:db8:1:3::/64",
                                         "2001:db8:1:4::/64", "2001:db8:1:5::9/128"));
  EXPECT_THAT(lines(), Contains("IP 2001:db8:1:2::/64 will be unblocked at 2026-01-02 12:01:00\n"));
  EXPECT_THAT(lines(), Contains("IP 2001:db8:1:4::/64 blocked by an operator for 2 minutes\n"));

  EXPECT_FALSE(blocker().unblockForFleet(p1, "not the fleet's"));
  EXPECT_TRUE(blocker().unblockForFleet(p2, "fleet lifts p2"));
  EXPECT_TRUE(blocker().unblockNow(p3).wasPending);
  EXPECT_THAT(fw_.unblocked(), ElementsAre("2001:db8:1:3::/64", "2001:db8:1:4::/64"));
  EXPECT_THAT(lines(), Contains("Unblocking IP: 2001:db8:1:4::/64\n"));
  clock_.advance(1min);
  blocker().unblockExpiredIPs();
  EXPECT_THAT(fw_.unblocked(), ElementsAre("2001:db8:1:3::/64", "2001:db8:1:4::/64", "2001:db8:1:2::/64",
                                           "2001:db8:1:5::9/128"));
  EXPECT_EQ(blocker().activeBlocks(), 0u);

  struct Case {
    const char* unit;
    const char* why;  // empty: not whitelisted
  };
  const Case cases[] = {
      {"2001:db8:9::/64", "whitelistedIPs"},                        // holds a listed address
      {"2001:db8:9::5/128", "whitelistedIPs"},                      // is it
      {"2001:db8:9::6/128", ""},                                    // beside it
      {"2001:db8:8::/64", ""},                                      // only a non-canonical entry
      {"2001:db8:7:1::/64", "whitelistedNetworks 2001:db8:7:1::/64"},  // the narrowest network
      {"2001:db8:7:2::/64", "whitelistedNetworks 2001:db8:7::/48"},
      {"2001:db8::/32", "whitelistedIPs"},                          // holds them all: the narrowest names it
  };
  for (const Case& c : cases) {
    const Blocker::OperatorOutcome out = blocker().blockByOperator(test::unit(c.unit), 1min);
    EXPECT_EQ(out.why, c.why) << c.unit;
    EXPECT_EQ(out.refusal == Blocker::OperatorOutcome::Refusal::kWhitelisted, *c.why != '\0') << c.unit;
  }
}

}  // namespace
}  // namespace tw
