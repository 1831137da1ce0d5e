#include "enforce/firewall.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "enforce/block_step.h"
#include "enforce/iptables_networks.h"
#include "tests/support/addr.h"
#include "tests/enforce/test_support.h"
#include "tests/support/fake_clock.h"

namespace tw {
namespace {

using test::addr;
using test::FakeSudo;
using test::RecordingWriter;
using test::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kProbe = "sudo\tiptables\t-L\t-n";
std::string redirectCall(const std::string& ip) {
  return "sudo\tiptables\t-t\tnat\t-A\tPREROUTING\t-s\t" + ip +
         "\t-p\ttcp\t--dport\t1:65535\t-j\tREDIRECT\t--to-port\t9999";
}
std::string dropCall(const std::string& ip) {
  return "sudo\tiptables\t-A\tINPUT\t-s\t" + ip + "\t-j\tDROP";
}
std::string undropCall(const std::string& ip) {
  return "sudo\tiptables\t-D\tINPUT\t-s\t" + ip + "\t-j\tDROP";
}

// A filter-table listing shaped like `iptables -L -n` output.
std::string listingWith(const std::string& source) {
  return "Chain INPUT (policy ACCEPT)\n"
         "target     prot opt source               destination         \n"
         "DROP       all  --  " + source + "         0.0.0.0/0           \n"
         "\n"
         "Chain FORWARD (policy ACCEPT)\n"
         "target     prot opt source               destination         \n";
}

class FirewallTest : public ::testing::Test {
 protected:
  std::vector<std::string> log() const { return writer_.lines(); }

  FakeSudo sudo_;
  RecordingWriter writer_;
  EventLogger logger_{writer_};
  test::FakeClock clock_;
  SudoIptables fw_{clock_};
};

// ---- Whole-address probe ------------------------------------------------------

TEST(ListedAddresses, MatchWholeAddressesOnly) {
  struct Case {
    const char* listing;
    bool want;
  } cases[] = {
      {"DROP all -- 10.0.0.1 0.0.0.0/0\n", true},
      {"DROP all -- 10.0.0.10 0.0.0.0/0\n", false},
      {"DROP all -- 110.0.0.1 0.0.0.0/0\n", false},
      {"DROP all -- 10.0.0.1.5 0.0.0.0/0\n", false},
      {"DROP all -- 210.0.0.12 10.0.0.1/24\n", true},  // later occurrence after a false one
      {"10.0.0.1", true},                              // the very end, no line feed
      {"DROP all -- 0.0.0.0/0 10.0.0.1\n", true},      // the very end, with a line feed
      {"DROP all -- 0.0.0.0/0 10.0.0.10", false},
      {"/* 10.0.0.1 */", true},  // comments count too
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(listedAddresses(c.listing).count(addr("10.0.0.1")) != 0, c.want) << c.listing;
}

TEST_F(FirewallTest, ProbeUsesTheListing) {
  struct Case {
    std::string listing;
    bool want;
  } cases[] = {
      {listingWith("10.0.0.1"), true},
      {listingWith("10.0.0.10"), false},
      {listingWith("110.0.0.1"), false},
      {"Chain INPUT (policy ACCEPT)\nDROP all -- 0.0.0.0/0 10.0.0.1", true},
  };
  for (const Case& c : cases) {
    sudo_.setListing(c.listing);
    EXPECT_EQ(fw_.isIPBlocked(Unit::ipv4(addr("10.0.0.1"))), c.want) << c.listing;
    clock_.advance(kListingReuse);
  }
  EXPECT_THAT(sudo_.calls(), ElementsAre(kProbe, kProbe, kProbe, kProbe));
  EXPECT_THAT(log(), IsEmpty());
}

TEST_F(FirewallTest, FailedProbeMeansNotBlockedAndIsNotLogged) {
  sudo_.setListing(listingWith("10.0.0.1"));  // printed, but the probe then fails
  sudo_.failWith(1);
  EXPECT_FALSE(fw_.isIPBlocked(Unit::ipv4(addr("10.0.0.1"))));
  EXPECT_THAT(log(), IsEmpty());
}

// ---- One listing answers the probes for a while ------------------------------

// A blocked scanner keeps sending: 1,000 repeats over 2 s cost two
// listings, and every repeat still logs that the address is blocked.
TEST_F(FirewallTest, RepeatsOfABlockedScannerShareOneListing) {
  sudo_.setListing(listingWith("10.0.0.1"));
  for (int i = 0; i < 1000; ++i) {
    blockIP(fw_, Unit::ipv4(addr("10.0.0.1")), logger_, std::chrono::minutes(1));
    clock_.advance(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(log().size(), 1000u);
  EXPECT_EQ(log().back(), "IP 10.0.0.1 is already blocked\n");
  EXPECT_EQ(sudo_.calls().size(), 2u);
  EXPECT_THAT(sudo_.calls(), ::testing::Each(kProbe));
}

// A drop rule the operator deletes by hand is seen once the listing is
// older than the reuse time, not before.
TEST_F(FirewallTest, RuleRemovedByHandIsSeenAfterTheReuseTime) {
  sudo_.setListing(listingWith("10.0.0.1"));
  EXPECT_TRUE(fw_.isIPBlocked(Unit::ipv4(addr("10.0.0.1"))));
  sudo_.setListing(listingWith("10.0.0.99"));
  clock_.advance(kListingReuse - std::chrono::milliseconds(1));
  EXPECT_TRUE(fw_.isIPBlocked(Unit::ipv4(addr("10.0.0.1"))));
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(fw_.isIPBlocked(Unit::ipv4(addr("10.0.0.1"))));
  EXPECT_TRUE(fw_.isIPBlocked(Unit::ipv4(addr("10.0.0.99"))));
  EXPECT_THAT(sudo_.calls(), ElementsAre(kProbe, kProbe));
}

// This object's own block and unblock drop the listing: the next probe
// lists again at once, whatever the clock says.
// This object's own changes are seen at once: a drop it appended joins the
// listing held (so the next new address needs no listing of its own), and
// an unblock or a failed drop makes the next probe list again.
TEST_F(FirewallTest, OwnRuleChangesAreSeenAtOnce) {
  sudo_.setListing(listingWith("10.0.0.99"));
  blockIP(fw_, Unit::ipv4(addr("10.0.0.1")), logger_, std::chrono::minutes(1));  // not listed: redirect and drop
  blockIP(fw_, Unit::ipv4(addr("10.0.0.1")), logger_, std::chrono::minutes(1));  // its own drop is known: already blocked
  blockIP(fw_, Unit::ipv4(addr("10.0.0.2")), logger_, std::chrono::minutes(1));  // answered from the same listing
  EXPECT_THAT(sudo_.calls(), ElementsAre(kProbe, redirectCall("10.0.0.1"), dropCall("10.0.0.1"),
                                         redirectCall("10.0.0.2"), dropCall("10.0.0.2")));
  EXPECT_THAT(log(), ElementsAre("Redirecting IP: 10.0.0.1 to port 9999 BANNER\n", "Blocking IP: 10.0.0.1\n",
                                 "IP 10.0.0.1 is already blocked\n",
                                 "Redirecting IP: 10.0.0.2 to port 9999 BANNER\n", "Blocking IP: 10.0.0.2\n"));

  (void)unblockIP(fw_, Unit::ipv4(addr("10.0.0.1")), logger_);
  sudo_.setListing(listingWith("10.0.0.2"));
  EXPECT_FALSE(fw_.isIPBlocked(Unit::ipv4(addr("10.0.0.1"))));  // listed again after the unblock
  sudo_.failWith(1, "-A");
  blockIP(fw_, Unit::ipv4(addr("10.0.0.3")), logger_, std::chrono::minutes(1));  // the drop fails
  EXPECT_FALSE(fw_.isIPBlocked(Unit::ipv4(addr("10.0.0.3"))));  // listed again: nothing was added
  auto probes = [&] {
    const std::vector<std::string> calls = sudo_.calls();
    return std::count(calls.begin(), calls.end(), kProbe);
  };
  EXPECT_EQ(probes(), 3);

  // The listing keeps its age: a drop added to it does not make it younger.
  clock_.advance(kListingReuse);
  EXPECT_TRUE(fw_.isIPBlocked(Unit::ipv4(addr("10.0.0.2"))));
  EXPECT_EQ(probes(), 4);
}

TEST(ListedAddresses, AreTheWholeAddressesOfTheListing) {
  const auto set = listedAddresses("DROP all -- 10.0.0.10 0.0.0.0/0\nx 110.0.0.1/32 1.2.3\n010.0.0.1 9.9.9.9");
  EXPECT_EQ(set, (std::unordered_set<std::uint32_t>{0x0a00000a, 0, 0x6e000001, 0x09090909}));
}

// ---- Block and unblock ---------------------------------------------------------

TEST_F(FirewallTest, BlockAddsRedirectThenDrop) {
  sudo_.setListing(listingWith("10.0.0.10"));  // a longer address does not hide 10.0.0.1
  blockIP(fw_, Unit::ipv4(addr("10.0.0.1")), logger_, std::chrono::minutes(1));
  EXPECT_THAT(sudo_.calls(), ElementsAre(kProbe, redirectCall("10.0.0.1"), dropCall("10.0.0.1")));
  EXPECT_THAT(log(), ElementsAre("Redirecting IP: 10.0.0.1 to port 9999 BANNER\n",
                                 "Blocking IP: 10.0.0.1\n"));
}

TEST_F(FirewallTest, AlreadyBlockedRunsOnlyTheProbe) {
  sudo_.setListing(listingWith("10.0.0.1"));
  blockIP(fw_, Unit::ipv4(addr("10.0.0.1")), logger_, std::chrono::minutes(1));
  EXPECT_THAT(sudo_.calls(), ElementsAre(kProbe));
  EXPECT_THAT(log(), ElementsAre("IP 10.0.0.1 is already blocked\n"));
}

TEST_F(FirewallTest, FailedRedirectStillDrops) {
  sudo_.failWith(4, "PREROUTING");
  blockIP(fw_, Unit::ipv4(addr("10.0.0.1")), logger_, std::chrono::minutes(1));
  EXPECT_THAT(sudo_.calls(), ElementsAre(kProbe, redirectCall("10.0.0.1"), dropCall("10.0.0.1")));
  EXPECT_THAT(log(), ElementsAre("Redirecting IP: 10.0.0.1 to port 9999 BANNER\n",
                                 "Error redirecting IP 10.0.0.1 to banner service: exit status 4\n",
                                 "Blocking IP: 10.0.0.1\n"));
}

TEST_F(FirewallTest, FailedDropIsLogged) {
  ScopedEnv sig("FAKE_SUDO_SIGNAL", "9");
  ScopedEnv on("FAKE_SUDO_FAIL_ON", "INPUT");
  blockIP(fw_, Unit::ipv4(addr("10.0.0.1")), logger_, std::chrono::minutes(1));
  EXPECT_THAT(log(), ElementsAre("Redirecting IP: 10.0.0.1 to port 9999 BANNER\n",
                                 "Blocking IP: 10.0.0.1\n",
                                 "Error blocking IP 10.0.0.1: signal: killed\n"));
}

TEST_F(FirewallTest, UnblockDeletesTheDropRule) {
  (void)unblockIP(fw_, Unit::ipv4(addr("10.0.0.1")), logger_);
  EXPECT_THAT(sudo_.calls(), ElementsAre(undropCall("10.0.0.1")));
  EXPECT_THAT(log(), ElementsAre("Unblocking IP: 10.0.0.1\n"));
}

TEST_F(FirewallTest, UnblockOfMissingRuleLogsTheStatus) {
  sudo_.failWith(1);
  (void)unblockIP(fw_, Unit::ipv4(addr("10.0.0.1")), logger_);
  EXPECT_THAT(sudo_.calls(), ElementsAre(undropCall("10.0.0.1")));
  EXPECT_THAT(log(), ElementsAre("Unblocking IP: 10.0.0.1\n",
                                 "Error unblocking IP 10.0.0.1: exit status 1\n"));
}

// With sudo missing from PATH the probe fails silently (the address counts
// as not blocked) and every command logs the not-found text.
TEST_F(FirewallTest, SudoMissingFromPath) {
  ScopedEnv path("PATH", (sudo_.dir() / "nowhere").string());
  blockIP(fw_, Unit::ipv4(addr("10.0.0.1")), logger_, std::chrono::minutes(1));
  (void)unblockIP(fw_, Unit::ipv4(addr("10.0.0.1")), logger_);
  const std::string nf = "exec: \"sudo\": executable file not found in $PATH\n";
  EXPECT_THAT(log(), ElementsAre("Redirecting IP: 10.0.0.1 to port 9999 BANNER\n",
                                 "Error redirecting IP 10.0.0.1 to banner service: " + nf,
                                 "Blocking IP: 10.0.0.1\n",
                                 "Error blocking IP 10.0.0.1: " + nf,
                                 "Unblocking IP: 10.0.0.1\n",
                                 "Error unblocking IP 10.0.0.1: " + nf));
  EXPECT_THAT(sudo_.calls(), IsEmpty());
}

// The status's orphan listing reads only the drop rule of the block step,
// as "iptables -S" prints it; other rules, masks and targets are not ours.
TEST(InputDropRules, OnlyTheBlockStepsRule) {
  const std::string rules =
      "-P INPUT ACCEPT\n"
      "-A INPUT -s 198.51.100.7/32 -j DROP\n"
      "-A INPUT -s 198.51.100.0/24 -j DROP\n"
      "-A INPUT -s 198.51.100.8/32 -j ACCEPT\n"
      "-A INPUT -s 198.51.100.9/32 -p tcp -j DROP\n"
      "-A FORWARD -s 198.51.100.10/32 -j DROP\n"
      "-A INPUT -s 010.0.0.1/32 -j DROP\n"
      "-A INPUT -s 203.0.113.4/32 -j DROP\r\n"
      "-A INPUT -s 198.51.100.7/32 -j DROP";
  EXPECT_THAT(inputDropRules(rules), ::testing::ElementsAre(test::addr("198.51.100.7"), test::addr("203.0.113.4"),
                                                            test::addr("198.51.100.7")));
  EXPECT_THAT(inputDropRules(""), ::testing::IsEmpty());
}

// A unit this backend of IPv4 addresses cannot apply fails every operation
// with an error naming why, and runs no command: the block step logs the
// errors as for any failed operation.
TEST_F(FirewallTest, Ipv6PrefixIsRefusedWithoutACommand) {
  struct Case {
    Unit unit;
    const char* error;
  };
  const Case cases[] = {
      {test::unit("2001:db8:1:2::/64"), "IPv6 blocks need ipv6: true"},
      {test::unit("2001:db8::7/128"), "IPv6 blocks need ipv6: true"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(fw_.isIPBlocked(c.unit));
    for (const Status& st : {fw_.redirect(c.unit), fw_.drop(c.unit, std::chrono::minutes(1)), fw_.unblock(c.unit)}) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  EXPECT_THAT(sudo_.calls(), IsEmpty());
  blockIP(fw_, test::unit("2001:db8:1:2::/64"), logger_, std::chrono::minutes(1));
  EXPECT_THAT(log(), ElementsAre("Redirecting IP: 2001:db8:1:2::/64 to port 9999 BANNER\n",
                                 "Error redirecting IP 2001:db8:1:2::/64 to banner service: IPv6 blocks need ipv6: true\n",
                                 "Blocking IP: 2001:db8:1:2::/64\n",
                                 "Error blocking IP 2001:db8:1:2::/64: IPv6 blocks need ipv6: true\n"));
  EXPECT_EQ(ipv4AddressOf(Unit::ipv4(addr("10.0.0.1"))).value(), addr("10.0.0.1"));
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

// A network block (networkBlocks) is one CIDR rule in each chain, probed by
// asking iptables for its own drop rule; the listing of address rules is
// not asked for, and the network's rules are listed as the network.
TEST_F(FirewallTest, NetworkBlocksAreCidrRules) {
  const Unit net = test::unit("198.51.100.0/24");
  const std::string check = "sudo\tiptables\t-C\tINPUT\t-s\t198.51.100.0/24\t-j\tDROP";
  sudo_.failWith(1, "-C");  // no such rule
  EXPECT_FALSE(fw_.isIPBlocked(net));
  blockIP(fw_, net, logger_, std::chrono::minutes(1));
  EXPECT_TRUE(fw_.unblock(net));
  EXPECT_THAT(sudo_.calls(), ElementsAre(check, check, redirectCall("198.51.100.0/24"), dropCall("198.51.100.0/24"),
                                         undropCall("198.51.100.0/24")));
  EXPECT_THAT(log(), ElementsAre("Redirecting IP: 198.51.100.0/24 to port 9999 BANNER\n",
                                 "Blocking IP: 198.51.100.0/24\n"));
  ::unsetenv("FAKE_SUDO_FAIL_ON");
  ::unsetenv("FAKE_SUDO_EXIT");
  EXPECT_TRUE(fw_.isIPBlocked(net));

  EXPECT_THAT(iptables_networks::inputDropNetworks("-P INPUT ACCEPT\n"
                                                   "-A INPUT -s 198.51.100.7/32 -j DROP\n"
                                                   "-A INPUT -s 203.0.113.0/24 -j DROP\n"
                                                   "-A INPUT -s 203.0.113.5/24 -j DROP\n"  // host bits
                                                   "-A INPUT -s 10.0.0.0/8 -j ACCEPT\n"
                                                   "-A INPUT -s 10.0.0.0/8 -j DROP\r\n"),
              ElementsAre(test::unit("203.0.113.0/24"), test::unit("10.0.0.0/8")));
}

}  // namespace
}  // namespace tw
