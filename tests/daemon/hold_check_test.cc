// The check that the firewall still holds the active blocks, on a fake
// firewall whose listing the tests edit by hand, a fake clock, and the
// real DropLister thread: the verdicts, the one line per change of the
// count, and when a listing is taken without a client asking.
#include "daemon/hold_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "enforce/held_blocks.h"
#include "tests/support/addr.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_firewall.h"
#include "tests/support/recording_writer.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

bool waitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

ActiveBlock steppedAt(const char* ip, std::optional<std::chrono::steady_clock::time_point> at) {
  ActiveBlock b;
  b.ip = Unit::ipv4(test::addr(ip));
  b.steppedAt = at;
  return b;
}

// Only a block whose step ended before the listing began can be missing
// from it; one stepped at or after, or with no step known, is unknown.
TEST(HeldBy, OnlyBlocksOlderThanTheListingAreJudged) {
  const auto start = std::chrono::steady_clock::time_point(100h);
  const std::vector<ActiveBlock> active = {
      steppedAt("198.51.100.1", start - 1s),  // listed
      steppedAt("198.51.100.2", start - 1s),  // removed by hand
      steppedAt("198.51.100.3", start),       // added as the listing began
      steppedAt("198.51.100.4", start + 1s),
      steppedAt("198.51.100.5", std::nullopt),
  };
  const std::vector<Unit> dropped = {test::unit("203.0.113.9"), test::unit("198.51.100.1")};
  EXPECT_THAT(heldBy(active, dropped, start),
              ElementsAre(Held::kYes, Held::kNo, Held::kUnknown, Held::kUnknown, Held::kUnknown));
  EXPECT_THAT(heldBy({}, dropped, start), IsEmpty());
}

class HoldCheckTest : public ::testing::Test {
 protected:
  HoldCheckTest() { config_.BlockDuration = 10min; }
  void start(FirewallBackend backend) {
    blocker_ = std::make_unique<Blocker>(fw_, logger_, config_, clock_);
    lister_ = std::make_unique<DropLister>(*blocker_, clock_);
    check_ = std::make_unique<HoldCheck>(*blocker_, *lister_, logger_, backend, clock_);
  }
  void block(const char* ip) {
    blocker_->block(test::unit(ip));
    std::lock_guard lock(fw_.mu);
    fw_.listed.insert(ip);
  }
  void removeByHand(const char* ip) {
    std::lock_guard lock(fw_.mu);
    fw_.listed.erase(ip);
  }
  // A client's ask: a listing begun now, then the verdicts on the blocks.
  std::vector<Held> ask() {
    const auto from = clock_.now().mono;
    lister_->ask(from);
    EXPECT_TRUE(waitFor([&] { return lister_->hasListingFrom(from); }));
    return check_->judge(blocker_->snapshot(), lister_->latest(from));
  }
  std::vector<std::string> checkLines() const {
    std::vector<std::string> out;
    for (const std::string& line : writer_.lines())
      if (line.rfind("Firewall check: ", 0) == 0) out.push_back(line);
    return out;
  }

  AppConfig config_;
  test::FakeClock clock_;
  test::FakeFirewall fw_;
  test::RecordingWriter writer_;
  EventLogger logger_{writer_};
  std::unique_ptr<Blocker> blocker_;
  std::unique_ptr<DropLister> lister_;
  std::unique_ptr<HoldCheck> check_;
};

// A drop rule deleted by hand shows at the next ask and is logged once; it
// is not put back; the line changes again only when the count does.
TEST_F(HoldCheckTest, RemovedByHandShowsAtTheNextAskAndIsLoggedOnce) {
  start(FirewallBackend::Iptables);
  block("198.51.100.1");
  block("198.51.100.2");
  clock_.advance(1s);
  EXPECT_THAT(ask(), ElementsAre(Held::kYes, Held::kYes));
  EXPECT_EQ(check_->notHeld(), 0u);
  EXPECT_THAT(checkLines(), IsEmpty());

  removeByHand("198.51.100.2");
  clock_.advance(1s);
  EXPECT_THAT(ask(), ElementsAre(Held::kYes, Held::kNo));
  EXPECT_EQ(check_->notHeld(), 1u);
  clock_.advance(1s);
  (void)ask();
  EXPECT_THAT(checkLines(),
              ElementsAre("Firewall check: 1 of 2 active blocks have no drop rule in INPUT (removed outside this "
                          "daemon); they are not put back, and their addresses pass until their next connection "
                          "attempt blocks them again\n"));
  EXPECT_THAT(fw_.blocked(), ElementsAre("198.51.100.1", "198.51.100.2")) << "put back";

  // Its block ends at its time; with none active the count is 0 at the tick.
  clock_.advance(10min);
  blocker_->unblockExpiredIPs();
  check_->onTick();
  EXPECT_EQ(check_->notHeld(), 0u);
  EXPECT_EQ(checkLines().back(), "Firewall check: no active block is missing from the firewall now\n");
}

// A listing that fails tells nothing: no verdict, no count, no line.
TEST_F(HoldCheckTest, FailedListingTellsNothing) {
  start(FirewallBackend::Iptables);
  block("198.51.100.1");
  removeByHand("198.51.100.1");
  {
    std::lock_guard lock(fw_.mu);
    fw_.failing.insert("list");
  }
  clock_.advance(1s);
  EXPECT_THAT(ask(), ElementsAre(Held::kUnknown));
  EXPECT_EQ(check_->notHeld(), std::nullopt);
  EXPECT_THAT(checkLines(), IsEmpty());
}

// Without a client asking, iptables is never listed (no sudo per tick);
// the sets are, once a kHoldCheckPeriod while blocks are active, and the
// tick after the listing judges it and logs the change.
TEST_F(HoldCheckTest, TicksListOnlyTheSetsAtMostOnceAPeriod) {
  start(FirewallBackend::Iptables);
  block("198.51.100.1");
  removeByHand("198.51.100.1");
  for (int i = 0; i < 30; ++i) {
    clock_.advance(5s);
    check_->onTick();
  }
  EXPECT_FALSE(lister_->hasListingFrom(std::chrono::steady_clock::time_point::min()));

  check_.reset();
  lister_.reset();
  blocker_.reset();
  start(FirewallBackend::Nftables);
  check_->onTick();  // nothing active: nothing listed
  EXPECT_FALSE(lister_->hasListingFrom(std::chrono::steady_clock::time_point::min()));
  block("198.51.100.1");
  block("198.51.100.2");
  clock_.advance(1s);
  const auto first = clock_.now().mono;
  check_->onTick();
  ASSERT_TRUE(waitFor([&] { return lister_->hasListingFrom(first); }));
  removeByHand("198.51.100.2");
  for (int i = 0; i < 11; ++i) {  // 55 s: within the period, the listing stays
    clock_.advance(5s);
    check_->onTick();
  }
  EXPECT_EQ(check_->notHeld(), 0u);
  EXPECT_FALSE(lister_->hasListingFrom(first + 1s));
  clock_.advance(6s);
  const auto second = clock_.now().mono;
  check_->onTick();
  ASSERT_TRUE(waitFor([&] { return lister_->hasListingFrom(second); }));
  check_->onTick();
  EXPECT_EQ(check_->notHeld(), 1u);
  EXPECT_THAT(checkLines(),
              ElementsAre("Firewall check: 1 of 2 active blocks are missing from the drop set of table ip "
                          "ternwatch (removed outside this daemon); they are not put back, and their addresses "
                          "pass until their next connection attempt blocks them again\n"));
}

// With ipv6 on, an IPv6 block is judged against the IPv6 prefixes listed,
// and the line names the table the missing blocks were in.
TEST_F(HoldCheckTest, Ipv6BlocksAreJudgedAndTheirTableNamed) {
  start(FirewallBackend::Nftables);
  block("198.51.100.1");
  block("2001:db8:1:2::/64");
  block("2001:db8:1:3::/64");
  clock_.advance(1s);
  EXPECT_THAT(ask(), ElementsAre(Held::kYes, Held::kYes, Held::kYes));
  removeByHand("2001:db8:1:3::/64");
  clock_.advance(1s);
  EXPECT_THAT(ask(), ElementsAre(Held::kYes, Held::kYes, Held::kNo));
  removeByHand("198.51.100.1");
  clock_.advance(1s);
  EXPECT_THAT(ask(), ElementsAre(Held::kNo, Held::kYes, Held::kNo));
  const std::string tail =
      " (removed outside this daemon); they are not put back, and their addresses pass until their next "
      "connection attempt blocks them again\n";
  EXPECT_THAT(checkLines(),
              ElementsAre("Firewall check: 1 of 3 active blocks are missing from the drop set of table ip6 ternwatch" +
                              tail,
                          "Firewall check: 2 of 3 active blocks are missing from the drop sets of tables ip "
                          "ternwatch and ip6 ternwatch" +
                              tail));
}

}  // namespace
}  // namespace tw
