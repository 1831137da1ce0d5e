#include "enforce/firewall.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/enforce/test_support.h"

namespace tw {
namespace {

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
  SudoIptables fw_;
};

// ---- Whole-address probe ------------------------------------------------------

TEST(ListsAddress, MatchesWholeAddressesOnly) {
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
  for (const Case& c : cases) EXPECT_EQ(listsAddress(c.listing, "10.0.0.1"), c.want) << c.listing;
  EXPECT_FALSE(listsAddress("anything", ""));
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
    EXPECT_EQ(fw_.isIPBlocked("10.0.0.1"), c.want) << c.listing;
  }
  EXPECT_THAT(sudo_.calls(), ElementsAre(kProbe, kProbe, kProbe, kProbe));
  EXPECT_THAT(log(), IsEmpty());
}

TEST_F(FirewallTest, FailedProbeMeansNotBlockedAndIsNotLogged) {
  sudo_.setListing(listingWith("10.0.0.1"));  // printed, but the probe then fails
  sudo_.failWith(1);
  EXPECT_FALSE(fw_.isIPBlocked("10.0.0.1"));
  EXPECT_THAT(log(), IsEmpty());
}

// ---- Block and unblock ---------------------------------------------------------

TEST_F(FirewallTest, BlockAddsRedirectThenDrop) {
  sudo_.setListing(listingWith("10.0.0.10"));  // a longer address does not hide 10.0.0.1
  fw_.blockIP("10.0.0.1", logger_);
  EXPECT_THAT(sudo_.calls(), ElementsAre(kProbe, redirectCall("10.0.0.1"), dropCall("10.0.0.1")));
  EXPECT_THAT(log(), ElementsAre("Redirecting IP: 10.0.0.1 to port 9999 BANNER\n",
                                 "Blocking IP: 10.0.0.1\n"));
}

TEST_F(FirewallTest, AlreadyBlockedRunsOnlyTheProbe) {
  sudo_.setListing(listingWith("10.0.0.1"));
  fw_.blockIP("10.0.0.1", logger_);
  EXPECT_THAT(sudo_.calls(), ElementsAre(kProbe));
  EXPECT_THAT(log(), ElementsAre("IP 10.0.0.1 is already blocked\n"));
}

TEST_F(FirewallTest, FailedRedirectStillDrops) {
  sudo_.failWith(4, "PREROUTING");
  fw_.blockIP("10.0.0.1", logger_);
  EXPECT_THAT(sudo_.calls(), ElementsAre(kProbe, redirectCall("10.0.0.1"), dropCall("10.0.0.1")));
  EXPECT_THAT(log(), ElementsAre("Redirecting IP: 10.0.0.1 to port 9999 BANNER\n",
                                 "Error redirecting IP 10.0.0.1 to banner service: exit status 4\n",
                                 "Blocking IP: 10.0.0.1\n"));
}

TEST_F(FirewallTest, FailedDropIsLogged) {
  ScopedEnv sig("FAKE_SUDO_SIGNAL", "9");
  ScopedEnv on("FAKE_SUDO_FAIL_ON", "INPUT");
  fw_.blockIP("10.0.0.1", logger_);
  EXPECT_THAT(log(), ElementsAre("Redirecting IP: 10.0.0.1 to port 9999 BANNER\n",
                                 "Blocking IP: 10.0.0.1\n",
                                 "Error blocking IP 10.0.0.1: signal: killed\n"));
}

TEST_F(FirewallTest, UnblockDeletesTheDropRule) {
  fw_.unblockIP("10.0.0.1", logger_);
  EXPECT_THAT(sudo_.calls(), ElementsAre(undropCall("10.0.0.1")));
  EXPECT_THAT(log(), ElementsAre("Unblocking IP: 10.0.0.1\n"));
}

TEST_F(FirewallTest, UnblockOfMissingRuleLogsTheStatus) {
  sudo_.failWith(1);
  fw_.unblockIP("10.0.0.1", logger_);
  EXPECT_THAT(sudo_.calls(), ElementsAre(undropCall("10.0.0.1")));
  EXPECT_THAT(log(), ElementsAre("Unblocking IP: 10.0.0.1\n",
                                 "Error unblocking IP 10.0.0.1: exit status 1\n"));
}

TEST_F(FirewallTest, SudoMissingFromPath) {
  ScopedEnv path("PATH", (sudo_.dir() / "nowhere").string());
  fw_.blockIP("10.0.0.1", logger_);
  fw_.unblockIP("10.0.0.1", logger_);
  const std::string nf = "exec: \"sudo\": executable file not found in $PATH\n";
  EXPECT_THAT(log(), ElementsAre("Redirecting IP: 10.0.0.1 to port 9999 BANNER\n",
                                 "Error redirecting IP 10.0.0.1 to banner service: " + nf,
                                 "Blocking IP: 10.0.0.1\n",
                                 "Error blocking IP 10.0.0.1: " + nf,
                                 "Unblocking IP: 10.0.0.1\n",
                                 "Error unblocking IP 10.0.0.1: " + nf));
  EXPECT_THAT(sudo_.calls(), IsEmpty());
}

}  // namespace
}  // namespace tw
