#include "enforce/nft_firewall.h"

#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "enforce/block_step.h"
#include "tests/support/addr.h"
#include "tests/support/fake_clock.h"
#include "tests/support/recording_writer.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using test::addr;
using test::RecordingWriter;
using test::text;
using ::testing::ElementsAre;

// The kernel's table as a set in memory; records each request. `beforeAnswer`
// runs inside a look-up after the set was read and before the answer is
// returned, to act while a probe is in flight.
class FakeSets final : public NftSets {
 public:
  Status declareTable() override { return record("declare"); }
  Result<bool> isDropped(const Unit& unit) override {
    const std::uint32_t ip = unit.ipv4();
    bool found;
    {
      std::lock_guard lock(mu);
      calls.push_back("lookup " + text(ip));
      if (failing.count("lookup")) return Error("netlink: Operation not permitted");
      found = dropped.count(ip) != 0;
    }
    if (beforeAnswer) beforeAnswer();
    return found;
  }
  Status addRedirected(const Unit& unit) override { return record("redirect " + text(unit.ipv4())); }
  Status addDropped(const Unit& unit, std::chrono::seconds timeout) override {
    const std::uint32_t ip = unit.ipv4();
    Status st = record("drop " + text(ip));
    {
      std::lock_guard lock(mu);
      // As older kernels do: an element already there keeps its timeout.
      if (st && dropped.insert(ip).second) timeouts[ip] = timeout;
    }
    if (afterDrop) afterDrop();
    return st;
  }
  Status replaceDropped(const Unit& unit, std::chrono::seconds timeout) override {
    const std::uint32_t ip = unit.ipv4();
    Status st = record("replace " + text(ip));
    std::lock_guard lock(mu);
    if (st) dropped.insert(ip), timeouts[ip] = timeout;
    return st;
  }
  Result<bool> tableExists() override {
    std::lock_guard lock(mu);
    calls.push_back("exists");
    return haveTable;
  }
  Status removeDropped(const Unit& unit) override {
    const std::uint32_t ip = unit.ipv4();
    Status st = record("remove " + text(ip));
    std::lock_guard lock(mu);
    if (st && dropped.erase(ip) == 0) return Error("No such file or directory");
    return st;
  }
  Result<std::vector<Unit>> droppedElements() override {
    std::lock_guard lock(mu);
    std::vector<Unit> out;
    for (const std::uint32_t ip : dropped) out.push_back(Unit::ipv4(ip));
    return out;
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::set<std::uint32_t> dropped;
  std::map<std::uint32_t, std::chrono::seconds> timeouts;
  bool haveTable = true;
  std::set<std::string> failing;  // verbs that fail
  std::function<void()> beforeAnswer;
  std::function<void()> afterDrop;  // runs inside each add to the drop set, after it took

 private:
  Status record(const std::string& call) {
    std::lock_guard lock(mu);
    calls.push_back(call);
    if (failing.count(call.substr(0, call.find(' ')))) return Error("netlink: Operation not permitted");
    return ok();
  }
};

class NftFirewallTest : public ::testing::Test {
 protected:
  NftFirewallTest() {
    auto sets = std::make_unique<FakeSets>();
    sets_ = sets.get();
    fw_ = std::make_unique<NftFirewall>(std::move(sets), 5s, clock_);
  }
  std::vector<std::string> log() const { return writer_.lines(); }
  std::vector<std::string> calls() {
    std::lock_guard lock(sets_->mu);
    return sets_->calls;
  }

  test::FakeClock clock_;
  RecordingWriter writer_;
  EventLogger logger_{writer_};
  FakeSets* sets_;
  std::unique_ptr<NftFirewall> fw_;
};

// A blocked scanner keeps sending: its repeats over 2 s cost two look-ups;
// this object's own unblock of the address forgets the answer at once.
TEST_F(NftFirewallTest, ProbeAnswersAreReusedForAWhile) {
  sets_->dropped = {addr("10.0.0.1")};
  for (int i = 0; i < 1000; ++i) {
    blockIP(*fw_, Unit::ipv4(addr("10.0.0.1")), logger_, std::chrono::minutes(1));
    clock_.advance(2ms);
  }
  EXPECT_EQ(log().size(), 1000u);
  EXPECT_EQ(log().back(), "IP 10.0.0.1 is already blocked\n");
  EXPECT_THAT(calls(), ElementsAre("lookup 10.0.0.1", "lookup 10.0.0.1"));
  (void)unblockIP(*fw_, Unit::ipv4(addr("10.0.0.1")), logger_);
  EXPECT_FALSE(fw_->isIPBlocked(Unit::ipv4(addr("10.0.0.1"))));
  EXPECT_FALSE(fw_->isIPBlocked(Unit::ipv4(addr("10.0.0.2"))));  // an answer of its own
  EXPECT_THAT(calls(), ElementsAre("lookup 10.0.0.1", "lookup 10.0.0.1", "remove 10.0.0.1", "lookup 10.0.0.1",
                                   "lookup 10.0.0.2"));
}

// An element that the kernel's timeout or an operator removed is seen once
// the answer is older than the reuse time.
TEST_F(NftFirewallTest, RemovalByOthersIsSeenAfterTheReuseTime) {
  sets_->dropped = {addr("10.0.0.1")};
  EXPECT_TRUE(fw_->isIPBlocked(Unit::ipv4(addr("10.0.0.1"))));
  sets_->dropped.clear();
  clock_.advance(kListingReuse - 1ms);
  EXPECT_TRUE(fw_->isIPBlocked(Unit::ipv4(addr("10.0.0.1"))));
  clock_.advance(1ms);
  EXPECT_FALSE(fw_->isIPBlocked(Unit::ipv4(addr("10.0.0.1"))));
  EXPECT_EQ(calls().size(), 2u);
}

// A look-up that overlaps this object's unblock of the same address read the
// set before the unblock: its "blocked" must not be kept, or the next probes
// would trust it for up to a second after the element is gone.
TEST_F(NftFirewallTest, AnswerReadBeforeAnUnblockIsNotKept) {
  sets_->dropped = {addr("10.0.0.1")};
  std::mutex m;
  std::condition_variable cv;
  bool inFlight = false, unblocked = false;
  sets_->beforeAnswer = [&] {
    std::unique_lock lock(m);
    if (inFlight) return;  // only the first look-up waits
    inFlight = true;
    cv.notify_all();
    cv.wait(lock, [&] { return unblocked; });
  };
  std::thread probe([&] { EXPECT_TRUE(fw_->isIPBlocked(Unit::ipv4(addr("10.0.0.1")))); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return inFlight; });
  }
  EXPECT_TRUE(fw_->unblock(Unit::ipv4(addr("10.0.0.1"))).has_value());
  {
    std::lock_guard lock(m);
    unblocked = true;
  }
  cv.notify_all();
  probe.join();
  EXPECT_FALSE(fw_->isIPBlocked(Unit::ipv4(addr("10.0.0.1"))));
}

TEST_F(NftFirewallTest, BlockAddsBothElementsUnblockRemovesTheDropOnly) {
  blockIP(*fw_, Unit::ipv4(addr("10.0.0.1")), logger_, std::chrono::minutes(1));
  (void)unblockIP(*fw_, Unit::ipv4(addr("10.0.0.1")), logger_);
  EXPECT_THAT(calls(), ElementsAre("lookup 10.0.0.1", "redirect 10.0.0.1", "drop 10.0.0.1", "remove 10.0.0.1"));
  EXPECT_THAT(log(), ElementsAre("Redirecting IP: 10.0.0.1 to port 9999 BANNER\n", "Blocking IP: 10.0.0.1\n",
                                 "Unblocking IP: 10.0.0.1\n"));
}

// Failures carry the kernel's reason into the usual lines; a look-up that
// fails counts as not blocked and is not kept.
TEST_F(NftFirewallTest, FailuresAreLoggedWithTheirReason) {
  sets_->failing = {"lookup", "redirect", "drop"};
  blockIP(*fw_, Unit::ipv4(addr("10.0.0.1")), logger_, std::chrono::minutes(1));
  (void)unblockIP(*fw_, Unit::ipv4(addr("10.0.0.1")), logger_);  // nothing to remove
  const std::string why = "netlink: Operation not permitted\n";
  EXPECT_THAT(log(), ElementsAre("Redirecting IP: 10.0.0.1 to port 9999 BANNER\n",
                                 "Error redirecting IP 10.0.0.1 to banner service: " + why,
                                 "Blocking IP: 10.0.0.1\n", "Error blocking IP 10.0.0.1: " + why,
                                 "Unblocking IP: 10.0.0.1\n",
                                 "Error unblocking IP 10.0.0.1: No such file or directory\n"));
  sets_->failing.clear();
  EXPECT_FALSE(fw_->isIPBlocked(Unit::ipv4(addr("10.0.0.1"))));
  EXPECT_EQ(calls().back(), "lookup 10.0.0.1");
}

// The table deleted under the daemon: the tick declares it again and says
// so once; while declaring fails, that is logged once, not every tick.
TEST_F(NftFirewallTest, MissingTableIsDeclaredAgainOnTheTick) {
  fw_->tick(logger_);
  EXPECT_TRUE(log().empty());
  sets_->dropped = {addr("10.0.0.1")};
  EXPECT_TRUE(fw_->isIPBlocked(Unit::ipv4(addr("10.0.0.1"))));
  sets_->haveTable = false;
  sets_->dropped.clear();
  sets_->failing = {"declare"};
  fw_->tick(logger_);
  fw_->tick(logger_);
  sets_->failing.clear();
  fw_->tick(logger_);
  sets_->haveTable = true;
  fw_->tick(logger_);
  EXPECT_THAT(log(), ElementsAre("Firewall error: failed to set up nftables table ip ternwatch: "
                                 "netlink: Operation not permitted\n",
                                 "Firewall: nftables table ip ternwatch was missing; declared it again\n"));
  // The answers held from before are gone with the old table.
  EXPECT_FALSE(fw_->isIPBlocked(Unit::ipv4(addr("10.0.0.1"))));
}

// The drop element lives as long as its own block plus the tick and the
// margin; adding it again would keep the old timeout, so a renewal replaces
// it, and forgets the probe's answer as any change does.
TEST_F(NftFirewallTest, EachDropElementTimesOutWithItsOwnBlock) {
  blockIP(*fw_, Unit::ipv4(addr("10.0.0.1")), logger_, 2h);
  EXPECT_TRUE(fw_->drop(Unit::ipv4(addr("10.0.0.2")), 30min).has_value());
  EXPECT_TRUE(fw_->isIPBlocked(Unit::ipv4(addr("10.0.0.1"))));
  EXPECT_TRUE(fw_->renewDrop(Unit::ipv4(addr("10.0.0.1")), 99999h).has_value());
  EXPECT_TRUE(fw_->renewDrop(Unit::ipv4(addr("10.0.0.3")), 1s).has_value());  // gone meanwhile: put back
  EXPECT_EQ(sets_->timeouts, (std::map<std::uint32_t, std::chrono::seconds>{{addr("10.0.0.1"), 99999h + 15s},
                                                                            {addr("10.0.0.2"), 30min + 15s},
                                                                            {addr("10.0.0.3"), 16s}}));
  EXPECT_TRUE(fw_->isIPBlocked(Unit::ipv4(addr("10.0.0.1"))));
  // Its own drops and renewals are the answer: no look-up after them.
  EXPECT_THAT(calls(), ElementsAre("lookup 10.0.0.1", "redirect 10.0.0.1", "drop 10.0.0.1", "drop 10.0.0.2",
                                   "replace 10.0.0.1", "replace 10.0.0.3"));
}

// A drop that took is kept as the answer for the reuse time, so a scanner's
// repeats right after its block ask the kernel nothing; a drop that failed,
// or one that overlapped an unblock of the same address, leaves the answer
// to the kernel.
TEST_F(NftFirewallTest, OwnDropIsTheAnswerUnlessSomethingChangedMeanwhile) {
  blockIP(*fw_, Unit::ipv4(addr("10.0.0.1")), logger_, 1min);
  EXPECT_TRUE(fw_->isIPBlocked(Unit::ipv4(addr("10.0.0.1"))));
  clock_.advance(kListingReuse);
  EXPECT_TRUE(fw_->isIPBlocked(Unit::ipv4(addr("10.0.0.1"))));  // asked again once it aged
  sets_->failing = {"drop"};
  EXPECT_FALSE(fw_->drop(Unit::ipv4(addr("10.0.0.2")), 1min).has_value());
  sets_->failing.clear();
  EXPECT_FALSE(fw_->isIPBlocked(Unit::ipv4(addr("10.0.0.2"))));
  EXPECT_THAT(calls(), ElementsAre("lookup 10.0.0.1", "redirect 10.0.0.1", "drop 10.0.0.1", "lookup 10.0.0.1",
                                   "drop 10.0.0.2", "lookup 10.0.0.2"));

  // The main thread's unblock lands between the kernel's add and the note
  // of it: the element is gone, so "blocked" must not be kept.
  std::unique_ptr<FakeSets> racing = std::make_unique<FakeSets>();
  FakeSets* sets = racing.get();
  NftFirewall fw(std::move(racing), 5s, clock_);
  bool once = false;
  sets->afterDrop = [&] {
    if (once) return;
    once = true;
    EXPECT_TRUE(fw.unblock(Unit::ipv4(addr("10.0.0.3"))).has_value());
  };
  EXPECT_TRUE(fw.drop(Unit::ipv4(addr("10.0.0.3")), 1min).has_value());
  EXPECT_FALSE(fw.isIPBlocked(Unit::ipv4(addr("10.0.0.3"))));
}

TEST(NftElementTimeout, BlockPlusTickPlusMarginInWholeSeconds) {
  struct Case {
    Duration block;
    std::chrono::seconds want;
  } cases[] = {
      {30min, 30min + 15s},
      {25h, 25h + 15s},
      {1200ms, 17s},  // rounded up: the kernel must not end a block early
      {1ns, 16s},
      {0s, 15s},
      {-5min, 15s},  // due at the next tick
      {Duration(std::numeric_limits<std::int64_t>::max()), 9223372037s + 15s},
      {Duration(std::numeric_limits<std::int64_t>::min()), 15s},
  };
  for (const Case& c : cases) EXPECT_EQ(nftElementTimeout(c.block, 5s), c.want) << c.block.count();
}

}  // namespace
}  // namespace tw
