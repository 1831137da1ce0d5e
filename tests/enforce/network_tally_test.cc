/*
 * Checks the sliding-window count that names a network once enough distinct units inside it have
 * been blocked. The tests feed blocks one at a time to a NetworkTally on a fake clock, so time
 * moves only when a test advances it, and check what add returns. A table covers window edges,
 * repeats and prefix widths; single tests cover starting over, refusal, capacity and changed
 * settings. Last, a plain model runs beside the tally on random blocks.
 */
#include "enforce/network_tally.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/unit.h"
#include "tests/support/fake_clock.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

// Throws on text that does not parse, so a typo in a table row fails its test instead of counting
// a default unit.
Unit unit(const std::string& text) {
  Unit u;
  if (!parseUnitText(text, u)) throw std::invalid_argument(text);
  return u;
}

// Leaves the prefix lengths at their defaults; the /24 and /48 networks expected below rest on
// that.
NetworkBlocksConfig networks(std::int64_t after, Duration within) {
  NetworkBlocksConfig c;
  c.After = after;
  c.Within = within;
  c.BlockDuration = 10min;
  return c;
}

struct Block {
  Duration at;  // since the first block
  const char* unit;
};

struct TallyCase {
  const char* name;
  std::int64_t after;
  Duration within;
  std::vector<Block> blocks;
  int firesAt;  // index of the block that names the network; -1: none does
  const char* network;
};

class NetworkTallyCount : public ::testing::TestWithParam<TallyCase> {};

TEST_P(NetworkTallyCount, FiresExactlyWhenAfterDistinctUnitsFallInTheWindow) {
  const TallyCase& c = GetParam();
  test::FakeClock clock;
  NetworkTally tally(networks(c.after, c.within), nullptr, clock);
  Duration elapsed{0};
  for (std::size_t i = 0; i < c.blocks.size(); ++i) {
    // Each `at` counts from the first block, so only the difference is added; rows must be in time
    // order or the clock would run backwards.
    clock.advance(c.blocks[i].at - elapsed);
    elapsed = c.blocks[i].at;
    const std::optional<NetworkReached> r = tally.add(unit(c.blocks[i].unit));
    if (static_cast<int>(i) == c.firesAt) {
      ASSERT_TRUE(r.has_value()) << "block " << i;
      EXPECT_EQ(unitString(r->network), c.network);
      // The network is named on the very block that reaches the count, so the units reported equal
      // `after`.
      EXPECT_EQ(r->units, c.after);
    } else {
      EXPECT_FALSE(r.has_value()) << "block " << i << " named " << unitString(r->network);
    }
  }
}

// Worked row, RepeatRefreshesItsTime: at 12 min the window reaches back to 2 min. The 0 min block
// of .1 is outside, but its repeat at 9 min is inside, so .1, .2 and .3 make three. Row names
// become test names and must stay unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Table, NetworkTallyCount,
    ::testing::Values(
        TallyCase{"AtAfter", 3, 10min,
                  {{0min, "198.51.100.1"}, {1min, "198.51.100.2"}, {2min, "198.51.100.3"}}, 2,
                  "198.51.100.0/24"},
        TallyCase{"NotAtAfterMinusOne", 3, 10min, {{0min, "198.51.100.1"}, {1min, "198.51.100.2"}}, -1, ""},
        // The window holds its ends: the first block exactly `within` ago counts.
        TallyCase{"WindowInclusive", 3, 10min,
                  {{0min, "198.51.100.1"}, {5min, "198.51.100.2"}, {10min, "198.51.100.3"}}, 2,
                  "198.51.100.0/24"},
        TallyCase{"FirstSlidOut", 3, 10min,
                  {{0min, "198.51.100.1"}, {5min, "198.51.100.2"}, {10min + 1ns, "198.51.100.3"}}, -1, ""},
        // Distinct units: one scanner blocked again is not two.
        TallyCase{"SameUnitAgain", 3, 10min,
                  {{0min, "198.51.100.1"}, {1min, "198.51.100.1"}, {2min, "198.51.100.1"},
                   {3min, "198.51.100.2"}},
                  -1, ""},
        // ... but its latest block is the one that counts for the window.
        TallyCase{"RepeatRefreshesItsTime", 3, 10min,
                  {{0min, "198.51.100.1"}, {8min, "198.51.100.2"}, {9min, "198.51.100.1"},
                   {12min, "198.51.100.3"}},
                  3, "198.51.100.0/24"},
        // Neighbouring /24s are separate networks.
        TallyCase{"OtherNetworksDoNotAdd", 3, 10min,
                  {{0min, "198.51.100.1"}, {1min, "198.51.101.2"}, {2min, "198.51.100.3"},
                   {3min, "198.51.99.4"}},
                  -1, ""},
        TallyCase{"Ipv6PrefixesOfOne48", 2, 10min,
                  {{0min, "2001:db8:1:1::/64"}, {1min, "2001:db8:2:1::/64"}, {2min, "2001:db8:1:ffff::5/128"}},
                  2, "2001:db8:1::/48"},
        // A unit as wide as the network, or wider, is not one of its members.
        TallyCase{"WideUnitsNotCounted", 2, 10min,
                  {{0min, "2001:db8::/32"}, {1min, "2001:db8::/48"}, {2min, "198.51.100.0/24"},
                   {3min, "198.51.100.0/25"}},
                  -1, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NetworkTally, StartsAgainOnceANetworkReachedTheCount) {
  test::FakeClock clock;
  NetworkTally tally(networks(3, 1h), nullptr, clock);
  std::vector<int> fired;
  for (int i = 1; i <= 7; ++i) {
    clock.advance(1s);
    if (tally.add(Unit::ipv4(0xc6336400u + i))) fired.push_back(i);
  }
  // Blocks 1 to 3 and 4 to 6 each fill a count of three; the seventh is alone in the new tally,
  // hence the size of 1.
  EXPECT_EQ(fired, (std::vector<int>{3, 6}));
  EXPECT_EQ(tally.size(), 1u);
}

TEST(NetworkTally, ANetworkMayBlockRefusesNeverFires) {
  test::FakeClock clock;
  // Declared before the tally, as is `guarded`, because the predicate holds references to both.
  std::vector<std::string> asked;
  const Unit guarded = unit("198.51.100.0/24");
  NetworkTally tally(
      networks(2, 1h),
      [&](const Unit& network) {
        asked.push_back(unitString(network));
        return network != guarded;
      },
      clock);
  for (int i = 1; i <= 10; ++i) {
    clock.advance(1s);
    EXPECT_FALSE(tally.add(Unit::ipv4(0xc6336400u + i)).has_value()) << i;
  }
  // Ten distinct units at a count of 2 reach it at blocks 2, 4, 6, 8 and 10: a refusal starts the
  // count over just as a firing does.
  EXPECT_EQ(tally.rejections(), 5u);
  EXPECT_EQ(asked, std::vector<std::string>(5, "198.51.100.0/24")) << "asked once per count reached";
  // Another network is not held back by it.
  tally.add(unit("203.0.113.1"));
  const std::optional<NetworkReached> r = tally.add(unit("203.0.113.2"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(unitString(r->network), "203.0.113.0/24");
}

TEST(NetworkTally, StaysWithinItsCapacityUnderAFloodOfNetworks) {
  test::FakeClock clock;
  NetworkTally tally(networks(2, 1h), nullptr, clock, 4);
  for (std::uint32_t i = 0; i < 1000; ++i) {
    // Shifting by 8 puts each address in a /24 of its own, so no network gets past one unit of the
    // two needed.
    EXPECT_FALSE(tally.add(Unit::ipv4(0xf0000000u + (i << 8))).has_value());
  }
  EXPECT_EQ(tally.size(), 4u);
  // 1000 networks came and 4 fit, which leaves 996 pushed out.
  EXPECT_EQ(tally.evictions(), 996u);
  // Units that slid out of the window make room without counting as evicted.
  clock.advance(2h);
  tally.add(unit("198.51.100.1"));
  EXPECT_EQ(tally.evictions(), 996u);
  EXPECT_TRUE(tally.add(unit("198.51.100.2")).has_value());
}

TEST(NetworkTally, AChangedPrefixForgetsTheTallies) {
  test::FakeClock clock;
  NetworkBlocksConfig c = networks(2, 1h);
  NetworkTally tally(c, nullptr, clock);
  tally.add(unit("198.51.100.1"));
  c.Ipv4Prefix = 16;
  tally.setSettings(c);
  EXPECT_EQ(tally.size(), 0u);
  EXPECT_FALSE(tally.add(unit("198.51.100.2")).has_value());
  const std::optional<NetworkReached> r = tally.add(unit("198.51.7.2"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(unitString(r->network), "198.51.0.0/16");
}

// Random blocks over a few networks against the plainest model of the rule
// (a map per network, searched whole), with time moving at random.
TEST(NetworkTally, AgreesWithAPlainModelOverRandomBlocks) {
  test::FakeClock clock;
  NetworkTally tally(networks(4, 10min), [](const Unit& n) { return n.ipv4() != 0xc6336600u; }, clock);
  std::map<std::uint32_t, std::map<std::uint32_t, std::chrono::steady_clock::time_point>> model;
  // The fixed seed repeats the same sequence on each run, so a failing step can be reproduced.
  std::mt19937 rng(11);
  int fired = 0;
  for (int step = 0; step < 20000; ++step) {
    clock.advance(std::chrono::seconds(rng() % 240));
    const auto now = clock.now().mono;
    const std::uint32_t address = 0xc6336400u + (rng() % 3) * 256 + rng() % 6;  // 198.51.100-102.0-5
    const std::uint32_t net = address & 0xffffff00u;
    auto& members = model[net];
    // Strictly less: a block exactly 10 min old still counts, as in WindowInclusive.
    std::erase_if(members, [&](const auto& kv) { return kv.second + 10min < now; });
    members[address] = now;
    bool want = false;
    if (members.size() >= 4) {
      want = net != 0xc6336600u;
      // Cleared for the refused network too, matching the restart after a refusal.
      members.clear();
    }
    const std::optional<NetworkReached> r = tally.add(Unit::ipv4(address));
    // Stops at the first mismatch, since the two states may differ from there on.
    ASSERT_EQ(r.has_value(), want) << "step " << step;
    if (r) {
      EXPECT_EQ(r->network, Unit::ipv4Network(net, 24));
      ++fired;
    }
  }
  // Guards against a run that agrees only because hardly anything fired or was refused.
  EXPECT_GT(fired, 100);
  EXPECT_GT(tally.rejections(), 0u);
}

}  // namespace
}  // namespace tw
