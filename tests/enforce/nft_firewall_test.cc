#include "enforce/nft_firewall.h"

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/enforce/test_support.h"
#include "tests/support/fake_clock.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using test::FakeSudo;
using test::RecordingWriter;
using test::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string probeCall(const std::string& ip) {
  return "sudo\tnft\t--check\tdelete\telement\tip\tternwatch\tdropped\t{\t" + ip + "\t}";
}
std::string blockCall(const std::string& ip) {
  return "sudo\tnft\tadd\telement\tip\tternwatch\tredirected\t{\t" + ip + "\t}\t;"
         "\tadd\telement\tip\tternwatch\tdropped\t{\t" + ip + "\ttimeout\t0d0h30m15s\t}";
}
std::string unblockCall(const std::string& ip) {
  return "sudo\tnft\tdelete\telement\tip\tternwatch\tdropped\t{\t" + ip + "\t}";
}

class NftFirewallTest : public ::testing::Test {
 protected:
  std::vector<std::string> log() const { return writer_.lines(); }
  // nft's answer to a look-up of an element that is not in the set.
  void probeFindsNothing() { sudo_.failWith(1, "--check"); }

  FakeSudo sudo_;
  RecordingWriter writer_;
  EventLogger logger_{writer_};
  test::FakeClock clock_;
  SudoNftables fw_{nftElementTimeout(30min, 5s), clock_};
};

// A blocked scanner keeps sending: its repeats over 2 s cost two probes;
// this object's own unblock of the address forgets the answer at once.
TEST_F(NftFirewallTest, ProbeAnswersAreReusedForAWhile) {
  for (int i = 0; i < 1000; ++i) {
    fw_.blockIP("10.0.0.1", logger_);
    clock_.advance(2ms);
  }
  EXPECT_EQ(log().size(), 1000u);
  EXPECT_EQ(log().back(), "IP 10.0.0.1 is already blocked\n");
  EXPECT_THAT(sudo_.calls(), ElementsAre(probeCall("10.0.0.1"), probeCall("10.0.0.1")));
  fw_.unblockIP("10.0.0.1", logger_);
  probeFindsNothing();
  EXPECT_FALSE(fw_.isIPBlocked("10.0.0.1"));
  // Another address has an answer of its own.
  EXPECT_FALSE(fw_.isIPBlocked("10.0.0.2"));
  EXPECT_THAT(sudo_.calls(), ElementsAre(probeCall("10.0.0.1"), probeCall("10.0.0.1"), unblockCall("10.0.0.1"),
                                         probeCall("10.0.0.1"), probeCall("10.0.0.2")));
}

// An element that the kernel's timeout or an operator removed is seen once
// the answer is older than the reuse time.
TEST_F(NftFirewallTest, RemovalByOthersIsSeenAfterTheReuseTime) {
  EXPECT_TRUE(fw_.isIPBlocked("10.0.0.1"));
  probeFindsNothing();
  clock_.advance(kListingReuse - 1ms);
  EXPECT_TRUE(fw_.isIPBlocked("10.0.0.1"));
  clock_.advance(1ms);
  EXPECT_FALSE(fw_.isIPBlocked("10.0.0.1"));
  EXPECT_EQ(sudo_.calls().size(), 2u);
}

TEST(NftElementTimeout, BlockPlusTickPlusMarginInWholeSeconds) {
  struct Case {
    Duration block;
    const char* want;
  } cases[] = {
      {30min, "0d0h30m15s"},
      {25h, "1d1h0m15s"},
      {1200ms, "0d0h0m17s"},  // rounded up: the kernel must not end a block early
      {1ns, "0d0h0m16s"},
      {0s, "0d0h0m15s"},
      {-5min, "0d0h0m15s"},  // due at the next tick
      {Duration(std::numeric_limits<std::int64_t>::max()), "106751d23h47m32s"},
      {Duration(std::numeric_limits<std::int64_t>::min()), "0d0h0m15s"},
  };
  for (const Case& c : cases) EXPECT_EQ(nftElementTimeout(c.block, 5s), c.want) << c.block.count();
}

TEST_F(NftFirewallTest, DeclaresTheTableInOneTransaction) {
  ASSERT_TRUE(fw_.ensureTable().has_value());
  EXPECT_THAT(sudo_.calls(),
              ElementsAre("sudo\tnft\tadd\ttable\tip\tternwatch\t;"
                          "\tadd\tset\tip\tternwatch\tdropped\t{\ttype\tipv4_addr\t;\tflags\ttimeout\t;\t}\t;"
                          "\tadd\tset\tip\tternwatch\tredirected\t{\ttype\tipv4_addr\t;\t}\t;"
                          "\tadd\tchain\tip\tternwatch\tinput\t{\ttype\tfilter\thook\tinput"
                          "\tpriority\tfilter\t-\t10\t;\tpolicy\taccept\t;\t}\t;"
                          "\tadd\tchain\tip\tternwatch\tprerouting\t{\ttype\tnat\thook\tprerouting"
                          "\tpriority\tdstnat\t-\t10\t;\tpolicy\taccept\t;\t}\t;"
                          "\tflush\tchain\tip\tternwatch\tinput\t;"
                          "\tflush\tchain\tip\tternwatch\tprerouting\t;"
                          "\tadd\trule\tip\tternwatch\tinput\tip\tsaddr\t@dropped\tdrop\t;"
                          "\tadd\trule\tip\tternwatch\tprerouting\tip\tsaddr\t@redirected"
                          "\ttcp\tdport\t1-65535\tredirect\tto\t:\t9999"));
  sudo_.failWith(1);
  EXPECT_EQ(fw_.ensureTable().error().message(), "exit status 1");
}

TEST_F(NftFirewallTest, ProbeIsOneElementLookUp) {
  EXPECT_TRUE(fw_.isIPBlocked("10.0.0.1"));
  probeFindsNothing();
  clock_.advance(kListingReuse);
  EXPECT_FALSE(fw_.isIPBlocked("10.0.0.1"));
  EXPECT_THAT(sudo_.calls(), ElementsAre(probeCall("10.0.0.1"), probeCall("10.0.0.1")));
  EXPECT_THAT(log(), IsEmpty());
}

TEST_F(NftFirewallTest, BlockAddsBothElementsInOneCommand) {
  probeFindsNothing();
  fw_.blockIP("10.0.0.1", logger_);
  EXPECT_THAT(sudo_.calls(), ElementsAre(probeCall("10.0.0.1"), blockCall("10.0.0.1")));
  EXPECT_THAT(log(), ElementsAre("Redirecting IP: 10.0.0.1 to port 9999 BANNER\n",
                                 "Blocking IP: 10.0.0.1\n"));
}

TEST_F(NftFirewallTest, AlreadyBlockedRunsOnlyTheProbe) {
  fw_.blockIP("10.0.0.1", logger_);
  EXPECT_THAT(sudo_.calls(), ElementsAre(probeCall("10.0.0.1")));
  EXPECT_THAT(log(), ElementsAre("IP 10.0.0.1 is already blocked\n"));
}

TEST_F(NftFirewallTest, UnblockDeletesTheDropElementOnly) {
  fw_.unblockIP("10.0.0.1", logger_);
  EXPECT_THAT(sudo_.calls(), ElementsAre(unblockCall("10.0.0.1")));
  EXPECT_THAT(log(), ElementsAre("Unblocking IP: 10.0.0.1\n"));
}

// ---- Failures: the iptables backend's lines, the runner's texts ---------------

TEST_F(NftFirewallTest, FailedTransactionLogsBothLines) {
  sudo_.failWith(3);  // the probe fails too, so the address counts as not blocked
  fw_.blockIP("10.0.0.1", logger_);
  fw_.unblockIP("10.0.0.1", logger_);
  EXPECT_THAT(log(), ElementsAre("Redirecting IP: 10.0.0.1 to port 9999 BANNER\n",
                                 "Error redirecting IP 10.0.0.1 to banner service: exit status 3\n",
                                 "Blocking IP: 10.0.0.1\n",
                                 "Error blocking IP 10.0.0.1: exit status 3\n",
                                 "Unblocking IP: 10.0.0.1\n",
                                 "Error unblocking IP 10.0.0.1: exit status 3\n"));
}

TEST_F(NftFirewallTest, KilledCommand) {
  ScopedEnv sig("FAKE_SUDO_SIGNAL", "15");
  ScopedEnv on("FAKE_SUDO_FAIL_ON", "delete");
  fw_.unblockIP("10.0.0.1", logger_);
  EXPECT_THAT(log(), ElementsAre("Unblocking IP: 10.0.0.1\n",
                                 "Error unblocking IP 10.0.0.1: signal: terminated\n"));
}

TEST_F(NftFirewallTest, TextThatIsNoAddressNeverReachesNft) {
  const std::string bad = "10.0.0.1 } ; flush ruleset ; add element ip ternwatch dropped { 10.0.0.2";
  EXPECT_FALSE(fw_.isIPBlocked(bad));
  fw_.blockIP(bad, logger_);
  fw_.unblockIP(bad, logger_);
  const std::string why = "not a dotted-decimal IPv4 address\n";
  EXPECT_THAT(log(), ElementsAre("Redirecting IP: " + bad + " to port 9999 BANNER\n",
                                 "Error redirecting IP " + bad + " to banner service: " + why,
                                 "Blocking IP: " + bad + "\n",
                                 "Error blocking IP " + bad + ": " + why,
                                 "Unblocking IP: " + bad + "\n",
                                 "Error unblocking IP " + bad + ": " + why));
  EXPECT_THAT(sudo_.calls(), IsEmpty());
}

}  // namespace
}  // namespace tw
