#include "enforce/unblock.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_firewall.h"
#include "tests/enforce/test_support.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using test::addr;
using test::at;
using test::text;
using test::hms;
using test::FakeFirewall;
using test::RecordingWriter;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class UnblockTest : public ::testing::Test {
 protected:
  void sweep(Timestamp now) { list_.unblockExpiredIPs(now, fw_, logger_); }
  std::vector<std::string> pendingIPs() const {
    std::vector<std::string> out;
    for (const UnblockTask& t : list_.pending()) out.push_back(text(t.IP));
    return out;
  }

  UnblockList list_;
  FakeFirewall fw_;
  RecordingWriter writer_;
  EventLogger logger_{writer_};
};

// ---- When a task falls due ---------------------------------------------------

TEST_F(UnblockTest, DueExactlyAtUnblockAtNotBefore) {
  list_.schedule(Unit::ipv4(addr("10.0.0.1")), addSaturating(hms(12, 0, 0), 1min));
  sweep(addSaturating(hms(12, 1, 0), -1ns));
  EXPECT_THAT(fw_.calls, IsEmpty());
  sweep(hms(12, 1, 0));
  EXPECT_THAT(fw_.calls, ElementsAre("unblock 10.0.0.1"));
  sweep(hms(12, 1, 5));  // a due task is never kept
  EXPECT_THAT(fw_.calls, ElementsAre("unblock 10.0.0.1"));
  EXPECT_EQ(list_.size(), 0u);
}

TEST_F(UnblockTest, RunsOnFirstTickAtOrAfterDueTime) {
  list_.schedule(Unit::ipv4(addr("10.0.0.1")), addSaturating(hms(12, 0, 0), 1min));
  sweep(hms(12, 0, 58));
  EXPECT_THAT(fw_.calls, IsEmpty());
  sweep(hms(12, 1, 3));
  EXPECT_THAT(fw_.calls, ElementsAre("unblock 10.0.0.1"));
}

TEST_F(UnblockTest, NegativeDurationIsDueAtNextSweep) {
  const Timestamp now = hms(12, 0, 0);
  EXPECT_EQ(list_.schedule(Unit::ipv4(addr("10.0.0.1")), addSaturating(now, -1min)).mono, (now.mono - 1min));
  sweep(now);
  EXPECT_THAT(fw_.calls, ElementsAre("unblock 10.0.0.1"));
}

TEST_F(UnblockTest, EmptyListRunsAndLogsNothing) {
  sweep(hms(12, 0, 0));
  EXPECT_THAT(fw_.calls, IsEmpty());
  EXPECT_THAT(writer_.lines(), IsEmpty());
}

TEST_F(UnblockTest, DueTasksRunInListOrderAndTheRestStay) {
  list_.schedule(Unit::ipv4(addr("10.0.0.3")), hms(12, 0, 30));
  list_.schedule(Unit::ipv4(addr("10.0.0.1")), hms(12, 5, 0));
  list_.schedule(Unit::ipv4(addr("10.0.0.2")), hms(12, 0, 10));
  list_.schedule(Unit::ipv4(addr("10.0.0.4")), hms(12, 6, 0));
  sweep(hms(12, 1, 0));
  EXPECT_THAT(fw_.calls, ElementsAre("unblock 10.0.0.3", "unblock 10.0.0.2"));
  EXPECT_THAT(pendingIPs(), ElementsAre("10.0.0.1", "10.0.0.4"));
}

TEST_F(UnblockTest, WallClockJumpChangesNothing) {
  list_.schedule(Unit::ipv4(addr("10.0.0.1")), addSaturating(hms(12, 0, 0), 1min));
  // The wall clock set an hour forward: the monotonic reading is what counts.
  sweep(at(30s, std::chrono::hours(1)));
  EXPECT_THAT(fw_.calls, IsEmpty());
  // Set an hour back, and the task falls due on time all the same.
  sweep(at(60s, -std::chrono::hours(1)));
  EXPECT_THAT(fw_.calls, ElementsAre("unblock 10.0.0.1"));
}

TEST_F(UnblockTest, AppendDuringSweepIsKept) {
  fw_.onUnblock = [&](const Unit& ip) {
    if (ip == Unit::ipv4(addr("10.0.0.1"))) {
      list_.schedule(Unit::ipv4(addr("10.0.0.2")), hms(12, 0, 0));  // already due, but added after the split
      list_.schedule(Unit::ipv4(addr("10.0.0.3")), hms(13, 0, 0));
    }
  };
  list_.schedule(Unit::ipv4(addr("10.0.0.1")), hms(12, 0, 0));
  sweep(hms(12, 0, 5));
  EXPECT_THAT(fw_.calls, ElementsAre("unblock 10.0.0.1"));
  EXPECT_THAT(pendingIPs(), ElementsAre("10.0.0.2", "10.0.0.3"));
  sweep(hms(12, 0, 10));
  EXPECT_THAT(fw_.calls, ElementsAre("unblock 10.0.0.1", "unblock 10.0.0.2"));
  EXPECT_THAT(pendingIPs(), ElementsAre("10.0.0.3"));
}

// ---- One pending unblock per address -----------------------------------------

TEST_F(UnblockTest, StaleUnblockDoesNotEndANewerBlock) {
  // BlockDuration 1 minute, a tick every 5 seconds: blocked at 12:00:00, seen
  // again at 12:00:10 while blocked, unblocked by the 12:01:00 tick and
  // blocked anew at 12:01:02. The new block must last until 12:02:02.
  auto block = [&](Timestamp now) { return list_.schedule(Unit::ipv4(addr("10.0.0.1")), addSaturating(now, 1min)).mono; };
  EXPECT_EQ(block(hms(12, 0, 0)), hms(12, 1, 0).mono);
  EXPECT_EQ(block(hms(12, 0, 10)), hms(12, 1, 0).mono);  // the pending time holds
  EXPECT_EQ(list_.size(), 1u);
  sweep(hms(12, 1, 0));
  EXPECT_EQ(block(hms(12, 1, 2)), hms(12, 2, 2).mono);
  for (int s = 5; s <= 60; s += 5) sweep(hms(12, 1, s));
  EXPECT_EQ(fw_.unblocks["10.0.0.1"], 1);
  sweep(hms(12, 2, 5));
  EXPECT_EQ(fw_.unblocks["10.0.0.1"], 2);
  EXPECT_THAT(fw_.calls, ElementsAre("unblock 10.0.0.1", "unblock 10.0.0.1"));
  EXPECT_EQ(list_.size(), 0u);
}

TEST_F(UnblockTest, PendingTimeKeepsItsWallPartForTheLogLine) {
  const Timestamp first = at(60s, std::chrono::minutes(7));
  list_.schedule(Unit::ipv4(addr("10.0.0.1")), first);
  const Timestamp held = list_.schedule(Unit::ipv4(addr("10.0.0.1")), at(90s));
  EXPECT_EQ(held.wall, first.wall);
  EXPECT_EQ(held.mono, first.mono);
}

TEST_F(UnblockTest, BlockWhileItsUnblockRuns) {
  // The block step ends while the unblock of the same address is still
  // running: no second task appears while it runs, and afterwards the
  // listing decides whether the new block needs an unblock of its own.
  struct Case {
    bool listedAfterUnblock;
    std::vector<std::string> wantPending;
  } cases[] = {{true, {"10.0.0.1"}}, {false, {}}};
  for (const Case& c : cases) {
    UnblockList list;
    FakeFirewall fw;
    if (c.listedAfterUnblock) fw.listed.insert("10.0.0.1");
    std::vector<Timestamp> told;
    fw.onUnblock = [&](const Unit& ip) {
      told.push_back(list.schedule(ip, hms(12, 2, 2)));
      told.push_back(list.schedule(ip, hms(12, 2, 3)));
      EXPECT_EQ(list.size(), 0u);
    };
    list.schedule(Unit::ipv4(addr("10.0.0.1")), hms(12, 1, 0));
    list.unblockExpiredIPs(hms(12, 1, 0), fw, logger_);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0].mono, hms(12, 2, 2).mono);
    EXPECT_EQ(told[1].mono, hms(12, 2, 2).mono);
    EXPECT_THAT(fw.calls, ElementsAre("unblock 10.0.0.1", "probe 10.0.0.1"));
    std::vector<std::string> pending;
    for (const UnblockTask& t : list.pending()) {
      pending.push_back(text(t.IP));
      EXPECT_EQ(t.UnblockAt.mono, hms(12, 2, 2).mono);
    }
    EXPECT_EQ(pending, c.wantPending) << c.listedAfterUnblock;
    // Once the sweep is over, scheduling behaves as usual again.
    list.schedule(Unit::ipv4(addr("10.0.0.9")), hms(12, 3, 0));
    EXPECT_EQ(list.size(), c.wantPending.size() + 1);
  }
}

// A repeat for an address whose unblock is due in the running sweep, but
// has not started yet, is told the time that holds, and that unblock still
// runs: it must not be told a fresh time the sweep is about to make false.
TEST_F(UnblockTest, RepeatDuringTheSweepIsToldTheTimeThatHolds) {
  list_.schedule(Unit::ipv4(addr("10.0.0.1")), hms(12, 0, 0));
  list_.schedule(Unit::ipv4(addr("10.0.0.2")), hms(12, 0, 1));
  fw_.listed = {"10.0.0.1", "10.0.0.2"};
  std::vector<Timestamp> told;
  fw_.onUnblock = [&](const Unit& ip) {
    fw_.listed.erase(text(ip));
    // The repeat's probe still finds 10.0.0.2's drop, so it is "already blocked".
    if (ip == Unit::ipv4(addr("10.0.0.1"))) told.push_back(list_.schedule(Unit::ipv4(addr("10.0.0.2")), hms(12, 10, 0)));
  };
  sweep(hms(12, 0, 5));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].mono, hms(12, 0, 1).mono);
  EXPECT_THAT(fw_.calls, ElementsAre("unblock 10.0.0.1", "unblock 10.0.0.2"));
  EXPECT_EQ(list_.active(), 0u);
}

TEST_F(UnblockTest, UnblockWithoutConcurrentBlockDoesNotProbe) {
  list_.schedule(Unit::ipv4(addr("10.0.0.1")), hms(12, 0, 0));
  sweep(hms(12, 0, 0));
  EXPECT_THAT(fw_.calls, ElementsAre("unblock 10.0.0.1"));
}

// ---- Interrupted sweep --------------------------------------------------------

// An interrupt waiting between two unblocks ends the sweep there; the tasks
// not run stay pending, in order, and a later sweep runs them.
TEST_F(UnblockTest, StopRequestEndsTheSweepBetweenTwoUnblocks) {
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) list_.schedule(Unit::ipv4(addr(ip)), hms(12, 0, 0));
  int asked = 0;
  list_.unblockExpiredIPs(hms(12, 0, 5), fw_, logger_, [&] { return ++asked >= 1; });
  EXPECT_THAT(fw_.calls, ElementsAre("unblock 10.0.0.1"));
  EXPECT_EQ(asked, 1);  // asked only between two unblocks, not before the first
  EXPECT_THAT(pendingIPs(), ElementsAre("10.0.0.2", "10.0.0.3"));
  EXPECT_EQ(list_.active(), 2u);
  EXPECT_EQ(list_.schedule(Unit::ipv4(addr("10.0.0.2")), hms(13, 0, 0)).mono, hms(12, 0, 0).mono);  // still the pending one
  sweep(hms(12, 0, 10));
  EXPECT_THAT(fw_.calls, ElementsAre("unblock 10.0.0.1", "unblock 10.0.0.2", "unblock 10.0.0.3"));
}

// ---- Saturating time arithmetic ----------------------------------------------

TEST(AddSaturating, ClampsInsteadOfWrapping) {
  const Timestamp now = at(0s);
  const Timestamp far = addSaturating(now, Duration::max());
  EXPECT_EQ(far.mono, std::chrono::steady_clock::time_point::max());
  EXPECT_EQ(far.wall, std::chrono::system_clock::time_point::max());
  const Timestamp past = addSaturating(addSaturating(now, Duration::min()), Duration::min());
  EXPECT_EQ(past.mono, std::chrono::steady_clock::time_point::min());
  EXPECT_EQ(past.wall, std::chrono::system_clock::time_point::min());
  const Timestamp later = addSaturating(now, 90s);
  EXPECT_EQ(later.mono - now.mono, 90s);
  EXPECT_EQ(later.wall - now.wall, 90s);
}

TEST_F(UnblockTest, HugeDurationNeverFallsDue) {
  list_.schedule(Unit::ipv4(addr("10.0.0.1")), addSaturating(hms(12, 0, 0), Duration::max()));
  sweep(at(std::chrono::hours(24 * 365 * 200)));
  EXPECT_THAT(fw_.calls, IsEmpty());
}

}  // namespace
}  // namespace tw
