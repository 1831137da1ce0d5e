#include "enforce/offender_history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/unit.h"
#include "tests/support/fake_clock.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

Unit unit(const char* text) {
  Unit u;
  if (!parseUnitText(text, u)) throw std::invalid_argument(text);
  return u;
}

RepeatOffendersConfig repeats(std::int64_t factor, Duration max, Duration forget) {
  return RepeatOffendersConfig{factor, max, forget};
}

// Blocks `u` as the Blocker would: the duration asked for, then recorded.
RepeatDecision blockNow(OffenderHistory& h, const Unit& u, Duration base) {
  const RepeatDecision d = h.durationFor(u, base);
  EXPECT_TRUE(h.record(u, d.duration));
  return d;
}

struct Escalation {
  const char* name;
  std::int64_t factor;
  Duration base;
  Duration max;
  std::vector<Duration> expected;  // successive blocks, each one after the last ended
};

class OffenderEscalation : public ::testing::TestWithParam<Escalation> {};

TEST_P(OffenderEscalation, EachRepeatLastsThePreviousTimesTheFactorWithinTheCap) {
  const Escalation& c = GetParam();
  test::FakeClock clock;
  OffenderHistory h(repeats(c.factor, c.max, 168h), clock);
  const Unit u = unit("198.51.100.7");
  for (std::size_t i = 0; i < c.expected.size(); ++i) {
    const RepeatDecision d = blockNow(h, u, c.base);
    EXPECT_EQ(d.duration, c.expected[i]) << "block " << i + 1;
    EXPECT_EQ(d.timesBefore, i) << "block " << i + 1;
    clock.advance(d.duration + 1min);  // back a minute after the block ended
  }
  EXPECT_EQ(h.timesBlocked(u), c.expected.size());
}

INSTANTIATE_TEST_SUITE_P(
    Table, OffenderEscalation,
    ::testing::Values(
        // The third block lasts factor^2 x blockDuration.
        Escalation{"Doubling", 2, 10min, 168h, {10min, 20min, 40min, 80min}},
        Escalation{"Tripling", 3, 10min, 168h, {10min, 30min, 90min}},
        // Capped, and staying at the cap.
        Escalation{"Capped", 3, 10min, 1h, {10min, 30min, 1h, 1h}},
        Escalation{"CapBetweenSteps", 2, 10min, 30min, {10min, 20min, 30min, 30min}},
        // A cap below the block's own duration never shortens it.
        Escalation{"CapBelowBase", 2, 10min, 5min, {10min, 10min, 10min}},
        // The product saturates instead of wrapping to a negative duration.
        Escalation{"HugeFactor", INT64_MAX, 10min, 168h, {10min, 168h, 168h}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OffenderHistory, ARepeatNeverLastsLessThanItsOwnDuration) {
  // An operator's short block, then a detected one: not 2 x 30 s.
  test::FakeClock clock;
  OffenderHistory h(repeats(2, 168h, 168h), clock);
  const Unit u = unit("198.51.100.7");
  ASSERT_TRUE(h.record(u, 30s));
  clock.advance(1min);
  const RepeatDecision d = h.durationFor(u, 10min);
  EXPECT_EQ(d.duration, 10min);
  EXPECT_EQ(d.timesBefore, 1u);
}

TEST(OffenderHistory, ForgetsForgetAfterPastTheLastBlocksEnd) {
  test::FakeClock clock;
  OffenderHistory h(repeats(2, 168h, 30min), clock);
  const Unit u = unit("198.51.100.7");
  blockNow(h, u, 1h);
  // Counted from the end, not the start: a block longer than forgetAfter
  // must not be forgotten while it is still in force.
  clock.advance(1h + 30min);
  EXPECT_EQ(h.durationFor(u, 1h).duration, 2h) << "at the last moment remembered";
  clock.advance(1ns);
  EXPECT_EQ(h.durationFor(u, 1h).duration, 1h);
  EXPECT_EQ(h.timesBlocked(u), 0u);
  EXPECT_EQ(h.size(), 0u) << "the forgotten unit left the table";
  // Starting over: its next repeat doubles from the base again.
  blockNow(h, u, 1h);
  clock.advance(1h + 1min);
  const RepeatDecision d = h.durationFor(u, 1h);
  EXPECT_EQ(d.duration, 2h);
  EXPECT_EQ(d.timesBefore, 1u);
}

TEST(OffenderHistory, WhenFullRefusesNewUnitsAndKeepsTheRemembered) {
  test::FakeClock clock;
  OffenderHistory h(repeats(2, 168h, 1h), clock, 3);
  const Unit scanners[] = {unit("198.51.100.1"), unit("2001:db8::/64"), unit("198.51.100.0/24")};
  for (const Unit& s : scanners) blockNow(h, s, 10min);
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(h.record(Unit::ipv4(0xf0000000u + i), 10min));  // a forged flood
  }
  EXPECT_EQ(h.refusals(), 100u);
  EXPECT_EQ(h.size(), 3u);
  clock.advance(11min);
  for (const Unit& s : scanners) {
    const RepeatDecision d = h.durationFor(s, 10min);
    EXPECT_EQ(d.duration, 20min) << unitString(s);
    EXPECT_EQ(d.timesBefore, 1u) << unitString(s);
  }
  // A remembered unit is blocked again even when full.
  EXPECT_TRUE(h.record(scanners[0], 20min));
  EXPECT_EQ(h.timesBlocked(scanners[0]), 2u);
}

// Units leave in the order their forget times come, not the order they were
// blocked: a long block recorded first must not hold forgotten units behind
// it, or a full table would refuse new units for as long as it lasts.
TEST(OffenderHistory, AForgottenUnitMakesRoomWhileAnOlderLongerBlockIsRemembered) {
  test::FakeClock clock;
  OffenderHistory h(repeats(2, 168h, 1h), clock, 2);
  const Unit longBlock = unit("198.51.100.1"), shortBlock = unit("198.51.100.2");
  ASSERT_TRUE(h.record(longBlock, 168h));
  clock.advance(1s);
  ASSERT_TRUE(h.record(shortBlock, 10min));
  clock.advance(10min + 1h + 1ns);  // just past the short one's end plus forgetAfter
  EXPECT_TRUE(h.record(unit("198.51.100.3"), 10min));
  EXPECT_EQ(h.refusals(), 0u);
  EXPECT_EQ(h.timesBlocked(longBlock), 1u);
  EXPECT_EQ(h.timesBlocked(shortBlock), 0u);
}

TEST(OffenderHistory, NewSettingsApplyToTheNextBlock) {
  test::FakeClock clock;
  OffenderHistory h(repeats(2, 168h, 168h), clock);
  const Unit u = unit("198.51.100.7");
  blockNow(h, u, 10min);
  clock.advance(11min);
  h.setSettings(repeats(4, 30min, 168h));
  EXPECT_EQ(h.durationFor(u, 10min).duration, 30min);
}

// Random blocks of a few units against the plainest model of the rule (a
// map, searched whole): the heap, the index and the free list must agree
// with it on every answer, full table and forgetting included.
TEST(OffenderHistory, AgreesWithAPlainModelOverRandomBlocks) {
  struct Known {
    Duration last;
    std::chrono::steady_clock::time_point forgetAt;
    std::uint32_t count;
  };
  constexpr std::size_t kRoom = 5;
  test::FakeClock clock;
  OffenderHistory h(repeats(3, 2h, 20min), clock, kRoom);
  std::map<std::uint32_t, Known> model;
  std::mt19937 rng(7);
  std::uint64_t refused = 0;
  for (int step = 0; step < 20000; ++step) {
    clock.advance(std::chrono::seconds(rng() % 900));
    const auto now = clock.now().mono;
    const std::uint32_t a = rng() % 12;
    const Unit u = Unit::ipv4(0xc6336400u + a);
    auto it = model.find(a);
    const bool live = it != model.end() && it->second.forgetAt >= now;
    const Duration base = (rng() % 2 == 0) ? Duration{10min} : Duration{5min};
    const Duration want = live ? std::max<Duration>(base, std::min<Duration>(it->second.last * 3, 2h)) : base;
    const RepeatDecision d = h.durationFor(u, base);
    ASSERT_EQ(d.duration, want) << "step " << step;
    ASSERT_EQ(d.timesBefore, live ? it->second.count : 0u) << "step " << step;
    std::erase_if(model, [&](const auto& kv) { return kv.second.forgetAt < now; });
    const Duration applied = (rng() % 4 == 0) ? Duration{30s} : d.duration;  // an operator's, now and then
    const bool room = live || model.size() < kRoom;
    ASSERT_EQ(h.record(u, applied), room) << "step " << step;
    if (room) {
      model[a] = Known{applied, now + applied + 20min, live ? model[a].count + 1 : 1};
    } else {
      ++refused;
    }
  }
  EXPECT_EQ(h.refusals(), refused);
  EXPECT_GT(refused, 0u) << "the run never met a full table";
}

}  // namespace
}  // namespace tw
