#include "detect/tracker.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <list>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/unit.h"
#include "tests/support/fake_clock.h"


namespace tw {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

using test::FakeClock;

// A clock whose monotonic reading starts at `monoStart`.
FakeClock clockFrom(Duration monoStart) {
  return FakeClock(std::chrono::system_clock::time_point(hours(24 * 365 * 50)),
                   std::chrono::steady_clock::time_point(
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(monoStart)));
}

// Dotted text to the tracker's key, so cases read like the addresses they are.
std::uint32_t ip(const char* text) {
  in_addr a{};
  EXPECT_EQ(::inet_pton(AF_INET, text, &a), 1) << text;
  return ntohl(a.s_addr);
}

// An IPv6 unit from its CIDR text ("2001:db8:1:2::/64").
Unit unit6(const char* text) {
  Unit u;
  EXPECT_TRUE(parseUnitText(text, u)) << text;
  return u;
}

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(ScanTrackerTest, CountsRestartAfterAQuietPeriod) {
  struct Step {
    Duration advance;  // before the attempt
    std::int64_t count;
  };
  struct Case {
    const char* name;
    Duration block;
    std::vector<Step> steps;
    Duration monoStart = hours(1000);
  } cases[] = {
      {"attempts 9 minutes apart keep counting",
       minutes(10),
       {{Duration(0), 1}, {minutes(9), 2}, {minutes(9), 3}}},
      {"10 minutes and 1 second apart restarts",
       minutes(10),
       {{Duration(0), 1}, {minutes(9), 2}, {minutes(10) + seconds(1), 1}, {Duration(0), 2}}},
      {"exactly the window does not restart",
       minutes(10),
       {{Duration(0), 1}, {minutes(10), 2}, {minutes(10), 3}}},
      {"one nanosecond past the window restarts",
       minutes(10),
       {{Duration(0), 1}, {minutes(10) + nanoseconds(1), 1}}},
      {"zero window: same instant counts, any later restarts",
       Duration(0),
       {{Duration(0), 1}, {Duration(0), 2}, {nanoseconds(1), 1}}},
      {"negative window: always 1",
       nanoseconds(-1),
       {{Duration(0), 1}, {Duration(0), 1}, {seconds(1), 1}}},
      {"most negative window", Duration(kMin), {{Duration(0), 1}, {Duration(0), 1}}, -hours(1000)},
      {"largest window never restarts",
       Duration(kMax),
       {{Duration(0), 1}, {hours(24 * 365 * 100), 2}, {hours(24 * 365 * 100), 3}}},
      {"largest window near the end of the clock",
       Duration(kMax),
       {{Duration(0), 1}, {hours(1), 2}},
       Duration(kMax / 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock = clockFrom(c.monoStart);
    ScanTracker tracker(c.block, clock, 16);
    for (const Step& s : c.steps) {
      clock.advance(s.advance);
      EXPECT_EQ(tracker.Add(ip("203.0.113.9")), s.count);
      EXPECT_EQ(tracker.GetCount(ip("203.0.113.9")), s.count);
    }
  }
}

TEST(ScanTrackerTest, WallClockChangesDoNotMoveTheWindow) {
  FakeClock clock;
  ScanTracker tracker(minutes(10), clock);
  tracker.Add(ip("203.0.113.9"));
  clock.advance(minutes(1));
  clock.setWall(std::chrono::system_clock::time_point(hours(24 * 365 * 60)));  // wall clock set a decade ahead
  EXPECT_EQ(tracker.Add(ip("203.0.113.9")), 2);
  clock.setWall(std::chrono::system_clock::time_point(hours(24)));  // and back to 1970
  clock.advance(minutes(11));
  EXPECT_EQ(tracker.Add(ip("203.0.113.9")), 1);
}

TEST(ScanTrackerTest, EveryAddressHasItsOwnCount) {
  FakeClock clock;
  ScanTracker tracker(minutes(10), clock);

  EXPECT_EQ(tracker.GetCount(ip("10.0.0.1")), 0);
  EXPECT_EQ(tracker.size(), 0u);  // asking creates nothing

  // The ends of the address space, and two addresses whose texts share digits.
  for (const char* a : {"0.0.0.0", "255.255.255.255", "10.0.0.1", "1.0.0.10"})
    EXPECT_EQ(tracker.Add(ip(a)), 1) << a;
  EXPECT_EQ(tracker.Add(ip("10.0.0.1")), 2);
  EXPECT_EQ(tracker.GetCount(ip("1.0.0.10")), 1);
  EXPECT_EQ(tracker.GetCount(ip("0.0.0.0")), 1);
  EXPECT_EQ(tracker.size(), 4u);
}

// An operator's unblock forgets the address (its next attempt counts 1)
// and leaves the others; a reload's window holds from the next attempt on.
TEST(ScanTrackerTest, ResetAndNewWindow) {
  FakeClock clock;
  ScanTracker tracker(minutes(10), clock);
  for (int i = 0; i < 5; ++i) tracker.Add(ip("10.0.0.1"));
  tracker.Add(ip("10.0.0.2"));
  tracker.Reset(ip("10.0.0.1"));
  tracker.Reset(ip("10.0.0.3"));  // never seen: nothing happens
  EXPECT_EQ(tracker.GetCount(ip("10.0.0.1")), 0);
  EXPECT_EQ(tracker.Add(ip("10.0.0.1")), 1);
  EXPECT_EQ(tracker.GetCount(ip("10.0.0.2")), 1);
  EXPECT_EQ(tracker.size(), 2u);

  tracker.setWindow(minutes(1));
  clock.advance(minutes(2));
  EXPECT_EQ(tracker.Add(ip("10.0.0.2")), 1);  // beyond the new window, within the old
}

TEST(ScanTrackerTest, FullTableEvictsTheLeastRecentlySeen) {
  FakeClock clock;
  ScanTracker tracker(hours(1), clock, 3);
  for (const char* a : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
    tracker.Add(ip(a));
    clock.advance(seconds(1));
  }
  tracker.Add(ip("192.0.2.1"));  // .2 is now the least recently seen
  clock.advance(seconds(1));
  tracker.Add(ip("192.0.2.4"));
  EXPECT_EQ(tracker.size(), 3u);
  EXPECT_EQ(tracker.GetCount(ip("192.0.2.2")), 0);
  EXPECT_EQ(tracker.GetCount(ip("192.0.2.1")), 2);
  EXPECT_EQ(tracker.GetCount(ip("192.0.2.3")), 1);
  EXPECT_EQ(tracker.GetCount(ip("192.0.2.4")), 1);
  // Reading a count does not make an entry recent: .3 goes next.
  tracker.Add(ip("192.0.2.2"));
  EXPECT_EQ(tracker.GetCount(ip("192.0.2.2")), 1);
  EXPECT_EQ(tracker.GetCount(ip("192.0.2.3")), 0);
  EXPECT_EQ(tracker.GetCount(ip("192.0.2.1")), 2);
}

TEST(ScanTrackerTest, ExpiredEntriesBehaveLikeAbsentOnes) {
  FakeClock clock;
  ScanTracker tracker(minutes(10), clock);
  for (int i = 0; i < 3; ++i) tracker.Add(ip("198.51.100.1"));
  clock.advance(minutes(5));
  tracker.Add(ip("198.51.100.2"));
  clock.advance(minutes(5) + seconds(1));  // .1 quiet for 10 min 1 s, .2 for 5 min 1 s

  tracker.Add(ip("198.51.100.3"));
  EXPECT_EQ(tracker.GetCount(ip("198.51.100.1")), 0);
  EXPECT_EQ(tracker.GetCount(ip("198.51.100.2")), 1);
  EXPECT_EQ(tracker.size(), 2u);
  tracker.Add(ip("198.51.100.1"));
  EXPECT_EQ(tracker.GetCount(ip("198.51.100.1")), 1);

  // An expired entry that is still held (Add drops only a few per call)
  // restarts exactly like a dropped one.
  for (std::uint32_t a = 0; a < 20; ++a) {
    for (int i = 0; i < 3; ++i) tracker.Add(0xcb007100 + a);
  }
  clock.advance(minutes(11));
  tracker.Add(0xcb007100 + 19);
  EXPECT_EQ(tracker.GetCount(0xcb007100 + 19), 1);
  EXPECT_GT(tracker.size(), 10u);  // the rest is dropped as later attempts arrive

  // With a negative window every entry is expired at once; only the one
  // just counted is held.
  ScanTracker always(nanoseconds(-1), clock);
  for (std::uint32_t a = 0; a < 50; ++a) {
    EXPECT_EQ(always.Add(0xc0000200 + a), 1);
    EXPECT_EQ(always.Add(0xc0000200 + a), 1);
  }
  EXPECT_EQ(always.size(), 1u);
}

// A flood of distinct sources through a small table, checked against a plain
// map-and-list model of least-recently-seen eviction. The address space is
// three times the capacity, so slots are freed and reused constantly.
TEST(ScanTrackerTest, MatchesAModelUnderChurn) {
  constexpr std::size_t kCap = 97;
  FakeClock clock;
  ScanTracker tracker(Duration(kMax), clock, kCap);
  std::map<std::uint32_t, std::int64_t> counts;
  std::list<std::uint32_t> recency;  // front: most recent
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::uint32_t> pick(0, 3 * kCap);
  for (int op = 0; op < 50000; ++op) {
    const std::uint32_t key = 0x0a000000 + pick(rng);
    clock.advance(nanoseconds(1));
    tracker.Add(key);
    if (auto it = counts.find(key); it != counts.end()) {
      ++it->second;
      recency.remove(key);
    } else {
      if (counts.size() == kCap) {
        counts.erase(recency.back());
        recency.pop_back();
      }
      counts[key] = 1;
    }
    recency.push_front(key);
    if (op % 1000 == 999) {
      ASSERT_EQ(tracker.size(), counts.size());
      for (std::uint32_t k : recency) ASSERT_EQ(tracker.GetCount(k), counts[k]) << k;
      for (int i = 0; i < 50; ++i) {
        const std::uint32_t k = 0x0a000000 + pick(rng);
        ASSERT_EQ(tracker.GetCount(k), counts.count(k) ? counts[k] : 0) << k;
      }
    }
  }
}

TEST(ScanTrackerTest, ConcurrentAddsAreAllCounted) {
  ScanTracker tracker(hours(1));  // the real clock
  constexpr int kThreads = 4, kPerThread = 5000, kKeys = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::uint32_t key = 0xcb007100 + static_cast<std::uint32_t>(i % kKeys);
        tracker.Add(key);
        (void)tracker.GetCount(key);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::int64_t total = 0;
  for (int k = 0; k < kKeys; ++k) total += tracker.GetCount(0xcb007100 + k);
  EXPECT_EQ(total, kThreads * kPerThread);
  EXPECT_EQ(tracker.size(), static_cast<std::size_t>(kKeys));
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

// IPv6 units are counted in a table of their own, by prefix and length, with
// the IPv4 table's quiet period and reset; without that table nothing is kept.
TEST(ScanTrackerTest, Ipv6UnitsCountApartFromIpv4) {
  FakeClock clock;
  ScanTracker tracker(minutes(10), clock, ScanTracker::kCapacity, true);
  ASSERT_TRUE(tracker.countsIpv6());
  const Unit a = unit6("2001:db8:1:2::/64");
  const Unit aHost = unit6("2001:db8:1:2::/128");  // same first address, another unit
  const Unit b = unit6("2001:db8:1:3::/64");
  EXPECT_EQ(tracker.Add(a), 1);
  EXPECT_EQ(tracker.Add(a), 2);
  EXPECT_EQ(tracker.Add(aHost), 1);
  EXPECT_EQ(tracker.Add(b), 1);
  EXPECT_EQ(tracker.Add(Unit::ipv4(ip("198.51.100.1"))), 1);
  EXPECT_EQ(tracker.Add(ip("198.51.100.1")), 2);  // the same IPv4 entry by either key
  EXPECT_EQ(tracker.Add(Unit::ipv4Network(ip("198.51.100.0"), 24)), 0);  // networks are not counted
  EXPECT_EQ(tracker.size(), 4u);

  const std::vector<Unit> asked = {a, aHost, b, Unit::ipv4(ip("198.51.100.1")), unit6("2001:db8::/64"),
                                   Unit::ipv4(ip("198.51.100.2"))};
  std::vector<std::int64_t> counts(asked.size(), -1);
  tracker.GetCounts(asked, counts);
  EXPECT_EQ(counts, (std::vector<std::int64_t>{2, 1, 1, 2, 0, 0}));

  // The quiet period: 9 minutes apart keeps counting, 10 min 1 s restarts.
  clock.advance(minutes(9));
  EXPECT_EQ(tracker.Add(a), 3);
  clock.advance(minutes(10) + seconds(1));
  EXPECT_EQ(tracker.Add(a), 1);
  tracker.Add(a);
  tracker.Reset(a);
  EXPECT_EQ(tracker.GetCount(a), 0);
  EXPECT_EQ(tracker.Add(a), 1);

  ScanTracker v4only(minutes(10), clock);
  EXPECT_FALSE(v4only.countsIpv6());
  EXPECT_EQ(v4only.Add(a), 0);
  EXPECT_EQ(v4only.GetCount(a), 0);
  EXPECT_EQ(v4only.size(), 0u);
}

TEST(ScanTrackerTest, Ipv6TableHasTheSameBound) {
  FakeClock clock;
  ScanTracker tracker(hours(1), clock, 3, true);
  for (const char* u : {"2001:db8:0:1::/64", "2001:db8:0:2::/64", "2001:db8:0:3::/64"}) {
    tracker.Add(unit6(u));
    clock.advance(seconds(1));
  }
  tracker.Add(unit6("2001:db8:0:1::/64"));  // :2 is now the least recently seen
  // A full IPv4 table evicts nothing of the IPv6 one, and the reverse.
  for (const char* a : {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"}) tracker.Add(ip(a));
  tracker.Add(unit6("2001:db8:0:4::/64"));
  EXPECT_EQ(tracker.size(), 6u);
  EXPECT_EQ(tracker.GetCount(unit6("2001:db8:0:2::/64")), 0);
  EXPECT_EQ(tracker.GetCount(unit6("2001:db8:0:1::/64")), 2);
  EXPECT_EQ(tracker.GetCount(unit6("2001:db8:0:3::/64")), 1);
  EXPECT_EQ(tracker.GetCount(unit6("2001:db8:0:4::/64")), 1);

  // Many more units than the bound, from a small table: churn never grows it.
  ScanTracker small(hours(1), clock, 64, true);
  std::mt19937_64 rng(5);
  for (int i = 0; i < 10'000; ++i) {
    Ipv6Bytes b{};
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    EXPECT_EQ(small.Add(Unit::ipv6(b, 128)), 1);
  }
  EXPECT_EQ(small.size(), 64u);
}

}  // namespace
}  // namespace tw
