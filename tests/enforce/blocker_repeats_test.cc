// The Blocker with repeatOffenders and networkBlocks, on a fake clock: how
// long each block of a unit lasts, when the history forgets it, and when a
// network is blocked as a whole.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "enforce/blocker.h"
#include "tests/enforce/test_support.h"
#include "tests/support/blocker_peer.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_firewall.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Not;

constexpr std::uint32_t kBase = 0xc6336400;  // 198.51.100.0

struct World {
  explicit World(const AppConfig& config) : blocker(fw, logger, config, clock) {}
  // Lets every pending block end.
  void sweepAfter(Duration d) {
    clock.advance(d);
    blocker.unblockExpiredIPs();
  }
  std::vector<std::string> lines() const { return writer.lines(); }
  bool logged(const std::string& line) const {
    for (const std::string& l : writer.lines())
      if (l == line + "\n") return true;
    return false;
  }

  test::FakeClock clock;
  test::FakeFirewall fw;
  test::RecordingWriter writer;
  EventLogger logger{writer};
  Blocker blocker;
};

AppConfig baseConfig() {
  AppConfig c;
  c.BlockDuration = 10min;
  c.MaxActiveBlocks = 50;
  return c;
}

// One unit blocked again and again; `gaps[i]` is the time between the end
// of block i and block i + 1.
struct RepeatCase {
  const char* name;
  std::int64_t factor;
  Duration maxBlock;
  Duration forgetAfter;
  std::vector<Duration> gaps;
  std::vector<Duration> lasting;  // of each block
};

TEST(BlockerRepeats, EachBlockGrowsFromTheLastUntilCappedOrForgotten) {
  const std::vector<RepeatCase> cases = {
      {"third block is factor^2 x blockDuration", 2, 168h, 168h, {1min, 1min}, {10min, 20min, 40min}},
      {"factor 3", 3, 168h, 168h, {1min, 1min}, {10min, 30min, 90min}},
      {"capped at maxBlockDuration", 3, 1h, 168h, {1min, 1min, 1min}, {10min, 30min, 1h, 1h}},
      {"remembered at forgetAfter", 2, 168h, 1h, {1h}, {10min, 20min}},
      {"forgotten just past forgetAfter", 2, 168h, 1h, {1h + 1s}, {10min, 10min}},
      {"forgotten, then grows again", 2, 168h, 1h, {2h, 1min}, {10min, 10min, 20min}},
  };
  for (const RepeatCase& c : cases) {
    SCOPED_TRACE(c.name);
    AppConfig config = baseConfig();
    config.RepeatOffenders = RepeatOffendersConfig{c.factor, c.maxBlock, c.forgetAfter};
    World w(config);
    const Unit ip = Unit::ipv4(kBase + 7);
    for (std::size_t i = 0; i < c.lasting.size(); ++i) {
      if (i > 0) w.sweepAfter(c.gaps[i - 1]);
      w.blocker.blockDetected(ip, 5);
      EXPECT_EQ(w.fw.lasting["198.51.100.7"], c.lasting[i]) << "block " << i + 1;
      const std::vector<ActiveBlock> active = w.blocker.snapshot();
      ASSERT_EQ(active.size(), 1u);
      EXPECT_FALSE(active[0].network);
      // The block ends when its real duration has passed, not blockDuration.
      w.sweepAfter(c.lasting[i] - 1s);
      EXPECT_TRUE(w.blocker.blocks(ip));
      w.clock.advance(1s);
      w.blocker.unblockExpiredIPs();
      EXPECT_FALSE(w.blocker.blocks(ip));
    }
  }
}

// The decision line carries the real duration and a repeat names itself;
// without the key the lines are those of every block.
TEST(BlockerRepeats, DecisionLineNamesTheRealDurationAndTheRepeat) {
  AppConfig config = baseConfig();
  config.RepeatOffenders = RepeatOffendersConfig{2, 168h, 168h};
  World w(config);
  const Unit ip = Unit::ipv4(kBase + 7);
  w.blocker.blockDetected(ip, 5);
  w.sweepAfter(11min);
  w.blocker.blockDetected(ip, 5);
  EXPECT_TRUE(w.logged("IP 198.51.100.7 exceeded scan limit (5 attempts), blocking for 10 minutes"));
  EXPECT_TRUE(w.logged("IP 198.51.100.7 exceeded scan limit (5 attempts), blocking for 20 minutes"));
  EXPECT_TRUE(w.logged("IP 198.51.100.7 was blocked 1 times before: blocking for 20m"));
  EXPECT_EQ(w.blocker.snapshot().at(0).timesBefore, 1u);

  // An operator's explicit duration is applied as given; without one the
  // block grows as a detected one does.
  w.blocker.unblockNow(ip);
  w.blocker.blockByOperator(ip, 5min, "5m");
  EXPECT_EQ(w.fw.lasting["198.51.100.7"], 5min);
  w.blocker.unblockNow(ip);
  w.blocker.blockByOperator(ip, 10min);
  EXPECT_EQ(w.fw.lasting["198.51.100.7"], 10min);  // 5m x 2 is below its own 10m
  EXPECT_TRUE(w.logged("IP 198.51.100.7 was blocked 3 times before: blocking for 10m"));

  AppConfig plain = baseConfig();
  World p(plain);
  p.blocker.blockDetected(ip, 5);
  p.sweepAfter(11min);
  p.blocker.blockDetected(ip, 5);
  EXPECT_EQ(p.fw.lasting["198.51.100.7"], 10min);
  for (const std::string& l : p.lines()) EXPECT_EQ(l.find("times before"), std::string::npos) << l;
}

// A reload's new factor holds for the next block; the pending one keeps
// its end.
TEST(BlockerRepeats, ReloadChangesNewBlocksOnly) {
  AppConfig config = baseConfig();
  config.RepeatOffenders = RepeatOffendersConfig{2, 168h, 168h};
  World w(config);
  const Unit a = Unit::ipv4(kBase + 1);
  w.blocker.blockDetected(a, 5);
  w.sweepAfter(11min);
  w.blocker.blockDetected(a, 5);  // 20 minutes
  const Timestamp end = w.blocker.snapshot().at(0).unblockAt;
  config.RepeatOffenders->Factor = 4;
  w.blocker.applySettings(config);
  EXPECT_EQ(w.blocker.snapshot().at(0).unblockAt.mono, end.mono);
  w.sweepAfter(21min);
  w.blocker.blockDetected(a, 5);
  EXPECT_EQ(w.fw.lasting["198.51.100.1"], 80min);
}

struct NetworkCase {
  const char* name;
  int units;              // distinct sources of 198.51.100.0/24 blocked
  Duration spacing;       // between two of them
  std::vector<std::string> whitelistedIPs;
  std::optional<IpNetwork> whitelistedNetwork;
  std::optional<Unit> hostAddress;
  BlockOrigin origin;
  bool networkBlocked;
};

// A full history refuses the units it does not hold, so the ones it holds
// (a real scanner's, older than a flood of new sources) keep growing; the
// refusals are logged once per tick that has new ones, and counted.
TEST(BlockerRepeats, AFullHistoryKeepsWhatItHoldsAndSaysWhatItRefused) {
  AppConfig config = baseConfig();
  config.RepeatOffenders = RepeatOffendersConfig{2, 168h, 168h};
  World w(config);
  BlockerTestPeer(w.blocker).replaceHistory(2);
  for (std::uint32_t i = 1; i <= 4; ++i) ASSERT_EQ(w.blocker.block(Unit::ipv4(kBase + i)), BlockOutcome::kBlocked);
  const RepeatTableCounters m = w.blocker.repeatTableCounters();
  EXPECT_EQ(m.historyUnits, 2u);
  EXPECT_EQ(m.historyCapacity, 2u);
  EXPECT_EQ(m.historyRefusals, 2u);
  w.blocker.reportTick();
  EXPECT_TRUE(w.logged("Repeat history full: 2 blocks not remembered since the last tick (2 units held, at most 2)"));
  const std::size_t lines = w.lines().size();
  w.blocker.reportTick();
  EXPECT_EQ(w.lines().size(), lines) << "a tick with no new refusal says nothing";

  w.sweepAfter(10min);
  ASSERT_EQ(w.blocker.block(Unit::ipv4(kBase + 1)), BlockOutcome::kBlocked);
  ASSERT_EQ(w.blocker.block(Unit::ipv4(kBase + 3)), BlockOutcome::kBlocked);
  EXPECT_TRUE(w.logged("IP 198.51.100.1 was blocked 1 times before: blocking for 20m"));
  EXPECT_FALSE(w.logged("IP 198.51.100.3 was blocked 1 times before: blocking for 20m"));
  w.blocker.reportTick();
  EXPECT_TRUE(w.logged("Repeat history full: 1 blocks not remembered since the last tick (2 units held, at most 2)"));
}

TEST(BlockerNetworks, BlockedAtExactlyAfterUnitsWithinTheWindow) {
  const IpNetwork upperHalf = *parseIpNetwork("198.51.100.128/25");
  const std::vector<NetworkCase> cases = {
      {"after units within the window", 4, 1min, {}, {}, {}, BlockOrigin::kDetected, true},
      {"after - 1 units", 3, 1min, {}, {}, {}, BlockOrigin::kDetected, false},
      {"after units, the first outside the window", 4, 3min + 1s, {}, {}, {}, BlockOrigin::kDetected, false},
      {"after units, the last at the window's edge", 4, 3min, {}, {}, {}, BlockOrigin::kDetected, true},
      {"a whitelisted member", 8, 1min, {"198.51.100.200"}, {}, {}, BlockOrigin::kDetected, false},
      {"overlaps a whitelisted network", 8, 1min, {}, upperHalf, {}, BlockOrigin::kDetected, false},
      {"holds a host address", 8, 1min, {}, {}, Unit::ipv4(kBase + 250), BlockOrigin::kDetected, false},
      {"an operator's blocks count", 4, 1min, {}, {}, {}, BlockOrigin::kOperator, true},
      {"the fleet's blocks never count", 8, 1min, {}, {}, {}, BlockOrigin::kFleet, false},
  };
  for (const NetworkCase& c : cases) {
    SCOPED_TRACE(c.name);
    AppConfig config = baseConfig();
    config.NetworkBlocks = NetworkBlocksConfig{4, 9min, 24, 48, 30min};
    for (const std::string& ip : c.whitelistedIPs) config.WhitelistedIPs.insert(ip);
    if (c.whitelistedNetwork) config.WhitelistedNetworks.insert(*c.whitelistedNetwork);
    World w(config);
    if (c.hostAddress) w.blocker.setHostAddresses({*c.hostAddress});
    for (int i = 1; i <= c.units; ++i) {
      if (i > 1) w.sweepAfter(c.spacing);
      const Unit ip = Unit::ipv4(kBase + static_cast<std::uint32_t>(i));
      switch (c.origin) {
        case BlockOrigin::kDetected:
          w.blocker.blockDetected(ip, 5);
          break;
        case BlockOrigin::kOperator:
          w.blocker.blockByOperator(ip, 10min);
          break;
        case BlockOrigin::kFleet:
          w.blocker.block(ip, BlockOrigin::kFleet, 10min, "from the fleet");
          break;
      }
    }
    const Unit net = Unit::ipv4Network(kBase, 24);
    EXPECT_EQ(w.blocker.blocks(net), c.networkBlocked);
    if (!c.networkBlocked) {
      EXPECT_THAT(w.fw.blocked(), Not(Contains("198.51.100.0/24")));
      continue;
    }
    EXPECT_EQ(w.fw.lasting["198.51.100.0/24"], 30min);
    EXPECT_TRUE(
        w.logged("Network 198.51.100.0/24 had 4 of its sources blocked within 9m, blocking it for 30 minutes"));
    int networks = 0;
    for (const ActiveBlock& b : w.blocker.snapshot()) networks += b.network ? 1 : 0;
    EXPECT_EQ(networks, 1);
  }
}

// A network block counts as one toward maxActiveBlocks and is refused at
// the bound like any other; its members' blocks end on their own.
TEST(BlockerNetworks, CountsOnceTowardTheBoundAndMembersEndOnTheirOwn) {
  AppConfig config = baseConfig();
  config.MaxActiveBlocks = 3;
  config.NetworkBlocks = NetworkBlocksConfig{2, 1h, 24, 48, 30min};
  World w(config);
  w.blocker.blockDetected(Unit::ipv4(kBase + 1), 5);
  w.blocker.blockDetected(Unit::ipv4(kBase + 2), 5);
  EXPECT_EQ(w.blocker.activeBlocks(), 3u);
  EXPECT_TRUE(w.blocker.blocks(Unit::ipv4Network(kBase, 24)));
  w.sweepAfter(10min);
  EXPECT_EQ(w.blocker.activeBlocks(), 1u);
  EXPECT_TRUE(w.blocker.blocks(Unit::ipv4Network(kBase, 24)));

  // At the bound the network is refused, and counted as a refusal.
  World full(config);
  const std::uint32_t other = 0xcb007100;  // 203.0.113.0
  full.blocker.blockDetected(Unit::ipv4(other + 1), 5);
  full.blocker.blockDetected(Unit::ipv4(kBase + 1), 5);
  full.blocker.blockDetected(Unit::ipv4(kBase + 2), 5);
  EXPECT_FALSE(full.blocker.blocks(Unit::ipv4Network(kBase, 24)));
  EXPECT_EQ(full.blocker.counters().refusals, 1u);
}

// With both keys, a network blocked again grows like any unit.
TEST(BlockerNetworks, ANetworkIsARepeatOffenderToo) {
  AppConfig config = baseConfig();
  config.RepeatOffenders = RepeatOffendersConfig{2, 168h, 168h};
  config.NetworkBlocks = NetworkBlocksConfig{2, 1h, 24, 48, 30min};
  World w(config);
  w.blocker.blockDetected(Unit::ipv4(kBase + 1), 5);
  w.blocker.blockDetected(Unit::ipv4(kBase + 2), 5);
  w.sweepAfter(31min);
  w.blocker.blockDetected(Unit::ipv4(kBase + 3), 5);
  w.blocker.blockDetected(Unit::ipv4(kBase + 4), 5);
  EXPECT_EQ(w.fw.lasting["198.51.100.0/24"], 60min);
  EXPECT_TRUE(w.logged("IP 198.51.100.0/24 was blocked 1 times before: blocking for 1h"));
}

}  // namespace
}  // namespace tw
