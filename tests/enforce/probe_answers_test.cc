#include "enforce/probe_answers.h"

#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

#include "tests/enforce/probe_answers_peer.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using Time = ProbeAnswers::Time;

// The probe of a new source under a flood: a miss, then its answer stored.
std::uint64_t probeCost(ProbeAnswers& a, std::uint32_t ip, Time now) {
  const std::uint64_t before = ProbeAnswersPeer::visited(a);
  if (!a.find(Unit::ipv4(ip), now)) a.store(Unit::ipv4(ip), false, now);
  return ProbeAnswersPeer::visited(a) - before;
}

// The fault this pins: once 4,096 fresh answers were held, every probe
// walked all of them. The work of one probe stays the same whether 10 or
// 100,000 answers younger than the reuse time are held.
TEST(ProbeAnswers, WorkPerProbeDoesNotGrowWithTheFreshAnswersHeld) {
  for (const std::uint32_t fresh : {10u, 4096u, 100000u}) {
    SCOPED_TRACE(fresh);
    ProbeAnswers a(1s);
    const Time t0{};
    for (std::uint32_t i = 0; i < fresh; ++i) a.store(Unit::ipv4(i), false, t0 + std::chrono::microseconds(i));
    const Time now = t0 + 500ms;
    EXPECT_EQ(a.size(), fresh);
    EXPECT_EQ(probeCost(a, 0xf0000001, now), 2u);  // one look-up, one store
    EXPECT_EQ(probeCost(a, 0xf0000002, now), 2u);
    EXPECT_EQ(a.size(), fresh + 2);
  }
}

// Answers age out in the order they were stored, each looked at once more
// when it goes; nothing younger than the reuse time goes with them.
TEST(ProbeAnswers, AnswersAgeOutInOrderEachVisitedOnce) {
  ProbeAnswers a(1s);
  const Time t0{};
  for (std::uint32_t i = 0; i < 1000; ++i) a.store(Unit::ipv4(i), true, t0 + std::chrono::milliseconds(i));
  const std::uint64_t before = ProbeAnswersPeer::visited(a);
  a.store(Unit::ipv4(5000), false, t0 + 1s + 499ms);  // the first 500 have aged out
  EXPECT_EQ(ProbeAnswersPeer::visited(a) - before, 500u + 1u);
  EXPECT_EQ(a.size(), 501u);
  EXPECT_FALSE(a.find(Unit::ipv4(499), t0 + 1s + 499ms).has_value());
  EXPECT_EQ(a.find(Unit::ipv4(500), t0 + 1s + 499ms), true);
  EXPECT_EQ(ProbeAnswersPeer::queued(a), 501u);
}

// An answer stored again, or forgotten, is not touched by its older entry
// in the queue when that one comes due.
TEST(ProbeAnswers, ALaterAnswerOutlivesTheEarlierOnesEntry) {
  ProbeAnswers a(1s);
  const Time t0{};
  a.store(Unit::ipv4(7), false, t0);
  a.store(Unit::ipv4(8), false, t0);
  a.forget(Unit::ipv4(8));
  a.store(Unit::ipv4(7), true, t0 + 900ms);  // the old answer of 7 was still fresh: stored again after a change
  a.store(Unit::ipv4(8), true, t0 + 950ms);
  a.store(Unit::ipv4(9), false, t0 + 1s + 100ms);  // the entries from t0 come due
  EXPECT_EQ(a.find(Unit::ipv4(7), t0 + 1s + 100ms), true);
  EXPECT_EQ(a.find(Unit::ipv4(8), t0 + 1s + 100ms), true);
  EXPECT_FALSE(a.find(Unit::ipv4(7), t0 + 1s + 900ms).has_value());  // its own reuse time is over
  a.clear();
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(ProbeAnswersPeer::queued(a), 0u);
}

}  // namespace
}  // namespace tw
