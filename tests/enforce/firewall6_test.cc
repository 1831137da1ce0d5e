// The IPv6 backends without a kernel: the ip6tables commands against the
// stand-in sudo and the reading of what ip6tables prints, and the sets
// backend's answer cache, timeouts and tick over a table in memory.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "enforce/ip6tables_firewall.h"
#include "enforce/nft_firewall6.h"
#include "tests/enforce/test_support.h"
#include "tests/support/fake_clock.h"
#include "tests/support/recording_writer.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using test::FakeSudo;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

IpNetwork net(const char* text) {
  Result<IpNetwork> n = parseIpNetwork(text);
  EXPECT_TRUE(n.has_value()) << text;
  return n ? *n : IpNetwork{};
}

// ---- ip6tables commands -----------------------------------------------------

const std::string kProbe = "sudo\tip6tables\t-L\t-n";

// Shaped like `ip6tables -L -n`: a /64 with its length, a /128 without.
const std::string kListing =
    "Chain INPUT (policy ACCEPT)\n"
    "target     prot opt source               destination         \n"
    "DROP       0    --  2001:db8:1:2::/64    ::/0                \n"
    "DROP       0    --  2001:db8::1          ::/0                \n";

class Ip6tablesTest : public ::testing::Test {
 protected:
  FakeSudo sudo_;
  test::FakeClock clock_;
  Ip6tablesFirewall fw_{clock_};
};

// The IPv4 rules' shapes, through ip6tables, the source in CIDR text.
TEST_F(Ip6tablesTest, RulesAreTheIpv4ShapesWithThePrefix) {
  for (const char* p : {"2001:db8:1:2::/64", "2001:db8::1/128"}) {
    ASSERT_TRUE(fw_.redirect(net(p)));
    ASSERT_TRUE(fw_.drop(net(p), 60s));
    ASSERT_TRUE(fw_.unblock(net(p)));
  }
  const std::string s64 = "2001:db8:1:2::/64", s128 = "2001:db8::1/128";
  auto redirect = [](const std::string& s) {
    return "sudo\tip6tables\t-t\tnat\t-A\tPREROUTING\t-s\t" + s +
           "\t-p\ttcp\t--dport\t1:65535\t-j\tREDIRECT\t--to-port\t9999";
  };
  EXPECT_THAT(sudo_.calls(),
              ElementsAre(redirect(s64), "sudo\tip6tables\t-A\tINPUT\t-s\t" + s64 + "\t-j\tDROP",
                          "sudo\tip6tables\t-D\tINPUT\t-s\t" + s64 + "\t-j\tDROP", redirect(s128),
                          "sudo\tip6tables\t-A\tINPUT\t-s\t" + s128 + "\t-j\tDROP",
                          "sudo\tip6tables\t-D\tINPUT\t-s\t" + s128 + "\t-j\tDROP"));
}

// One listing serves the probes for a second; this object's own drop is
// seen at once and its unblock makes the next probe list again.
TEST_F(Ip6tablesTest, ProbeReadsTheListingAndReusesIt) {
  sudo_.setListing(kListing);
  EXPECT_TRUE(fw_.isBlocked(net("2001:db8:1:2::/64")));
  EXPECT_TRUE(fw_.isBlocked(net("2001:db8::1/128")));
  EXPECT_FALSE(fw_.isBlocked(net("2001:db8:1:2::1/128"))) << "an address inside a listed /64 is not its rule";
  EXPECT_FALSE(fw_.isBlocked(net("2001:db8::/64")));
  EXPECT_THAT(sudo_.calls(), ElementsAre(kProbe));
  ASSERT_TRUE(fw_.drop(net("2001:db8:9::/64"), 60s));
  EXPECT_TRUE(fw_.isBlocked(net("2001:db8:9::/64")));
  EXPECT_EQ(sudo_.calls().size(), 2u);
  ASSERT_TRUE(fw_.unblock(net("2001:db8:9::/64")));
  EXPECT_FALSE(fw_.isBlocked(net("2001:db8:9::/64")));  // the stand-in's listing has no such rule
  EXPECT_EQ(sudo_.calls().back(), kProbe);
  clock_.advance(1s);
  sudo_.setListing("");
  EXPECT_FALSE(fw_.isBlocked(net("2001:db8:1:2::/64"))) << "a rule removed by hand is seen after the reuse time";
}

TEST_F(Ip6tablesTest, FailedProbeMeansNotBlockedAndKeepsNothing) {
  sudo_.setListing(kListing);
  sudo_.failWith(1);
  EXPECT_FALSE(fw_.isBlocked(net("2001:db8:1:2::/64")));
  EXPECT_FALSE(fw_.isBlocked(net("2001:db8:1:2::/64")));
  EXPECT_THAT(sudo_.calls(), ElementsAre(kProbe, kProbe));
  const Result<std::vector<IpNetwork>> listed = fw_.droppedPrefixes();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "ip6tables -S INPUT: exit status 1");
}

// What ip6tables prints is outside text: only whole, canonical IPv6
// networks are taken from it.
TEST(ListedNetworks6, TakeWholeCanonicalNetworksOnly) {
  struct Case {
    const char* listing;
    std::vector<const char*> want;
  } cases[] = {
      {"DROP 0 -- 2001:db8:1:2::/64 ::/0\n", {"2001:db8:1:2::/64", "::/0"}},
      {"DROP 0 -- 2001:db8::1 ::/0", {"2001:db8::1/128", "::/0"}},  // -L prints a /128 bare; no line feed
      {"2001:db8::1/128", {"2001:db8::1/128"}},
      {"2001:0db8::1 2001:DB8::1 2001:db8:0:0::1", {}},    // not canonical
      {"2001:db8:1:2::1/64", {}},                          // host bits set
      {"a2001:db8::1 2001:db8::1g", {}},                   // part of a longer word: a run of hex before it
      {"dpt:22 tcp 198.51.100.7 10.0.0.0/8", {}},          // IPv4 and port texts
      {"::ffff:198.51.100.7", {"::ffff:198.51.100.7/128"}},
      {"2001:db8::1/1280 2001:db8::1/", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    IpNetworkSet want;
    for (const char* t : c.want) want.insert(net(t));
    EXPECT_EQ(listedNetworks6(c.listing), want) << c.listing;
  }
  // A run as long as a whole listing is passed over, not parsed.
  const std::string flood(1 << 20, ':');
  EXPECT_TRUE(listedNetworks6(flood + " 2001:db8::1").count(net("2001:db8::1/128")));
  EXPECT_EQ(listedNetworks6(flood).size(), 0u);
}

TEST(InputDropRules6, AreExactlyTheBlockStepsRules) {
  const std::vector<IpNetwork> got = inputDropRules6(
      "-P INPUT ACCEPT\n"
      "-A INPUT -s 2001:db8:1:2::/64 -j DROP\n"
      "-A INPUT -s 2001:db8::1/128 -j DROP\r\n"
      "-A INPUT -s 2001:db8::2 -j DROP\n"               // no length: not how -S prints
      "-A INPUT -s 2001:db8::3/128 -p tcp -j DROP\n"    // another rule
      "-A INPUT -s 2001:db8::4/128 -j ACCEPT\n"
      "-A INPUT -s 2001:DB8::5/128 -j DROP\n"           // not canonical
      "-A INPUT -s 198.51.100.7/32 -j DROP\n"
      "-A INPUT -s 2001:db8::6/128 -j DROP");
  EXPECT_EQ(got, (std::vector<IpNetwork>{net("2001:db8:1:2::/64"), net("2001:db8::1/128"), net("2001:db8::6/128")}));
}

// ---- The sets backend over a table in memory ---------------------------------

class FakeSets6 final : public NftSets6 {
 public:
  Status declareTable() override {
    calls.push_back("declare");
    if (declareFails) return Error("Could not process rule: Operation not permitted");
    tableThere = true;
    return ok();
  }
  Result<bool> isDropped(const IpNetwork& p) override {
    calls.push_back("lookup " + p.text());
    return dropped.count(p) != 0;
  }
  Status addRedirected(const IpNetwork& p) override { return calls.push_back("redirect " + p.text()), ok(); }
  Status addDropped(const IpNetwork& p, std::chrono::seconds timeout) override {
    calls.push_back("drop " + p.text() + " " + std::to_string(timeout.count()));
    dropped.insert(p);
    return ok();
  }
  Status replaceDropped(const IpNetwork& p, std::chrono::seconds timeout) override {
    calls.push_back("replace " + p.text() + " " + std::to_string(timeout.count()));
    dropped.insert(p);
    return ok();
  }
  Status removeDropped(const IpNetwork& p) override {
    calls.push_back("remove " + p.text());
    dropped.erase(p);
    return ok();
  }
  Result<bool> tableExists() override { return tableThere; }
  Result<std::vector<IpNetwork>> droppedElements() override {
    return std::vector<IpNetwork>(dropped.begin(), dropped.end());
  }

  std::vector<std::string> calls;
  std::set<IpNetwork> dropped;
  bool tableThere = true;
  bool declareFails = false;
};

class NftFirewall6Test : public ::testing::Test {
 protected:
  NftFirewall6Test() {
    auto sets = std::make_unique<FakeSets6>();
    sets_ = sets.get();
    fw_ = std::make_unique<NftFirewall6>(std::move(sets), 5s, clock_);
  }
  test::FakeClock clock_;
  FakeSets6* sets_ = nullptr;
  std::unique_ptr<NftFirewall6> fw_;
};

// The timeout is the IPv4 table's: block + tick + margin, whole seconds.
TEST_F(NftFirewall6Test, DropsTimeOutAsTheIpv4SetsDo) {
  const IpNetwork p = net("2001:db8:1:2::/64");
  ASSERT_TRUE(fw_->drop(p, 3600s));
  ASSERT_TRUE(fw_->renewDrop(p, 1500ms));
  EXPECT_THAT(sets_->calls, ElementsAre("drop 2001:db8:1:2::/64 3615", "replace 2001:db8:1:2::/64 17"));
}

TEST_F(NftFirewall6Test, AnswersAreReusedAndOwnChangesSeenAtOnce) {
  const IpNetwork p = net("2001:db8:1:2::/64"), q = net("2001:db8::1/128");
  EXPECT_FALSE(fw_->isBlocked(q));
  EXPECT_FALSE(fw_->isBlocked(q));
  ASSERT_TRUE(fw_->drop(p, 60s));
  EXPECT_TRUE(fw_->isBlocked(p));
  EXPECT_THAT(sets_->calls, ElementsAre("lookup 2001:db8::1/128", "drop 2001:db8:1:2::/64 75"));
  ASSERT_TRUE(fw_->unblock(p));
  EXPECT_FALSE(fw_->isBlocked(p));
  EXPECT_EQ(sets_->calls.back(), "lookup 2001:db8:1:2::/64");
  sets_->dropped.insert(q);  // added behind the firewall's back
  clock_.advance(1s);
  EXPECT_TRUE(fw_->isBlocked(q));
}

TEST_F(NftFirewall6Test, RedirectAndDropTellsTheRedirectAndKeepsTheDropAsTheAnswer) {
  struct Notice final : Firewall::RedirectNotice {
    void redirected(const Status& st) override { heard.push_back(st ? "ok" : st.error().message()); }
    std::vector<std::string> heard;
  } notice;
  ASSERT_TRUE(fw_->redirectAndDrop(net("2001:db8:1:2::/64"), 60s, notice));
  EXPECT_TRUE(fw_->isBlocked(net("2001:db8:1:2::/64")));
  EXPECT_THAT(notice.heard, ElementsAre("ok"));
  EXPECT_THAT(sets_->calls, ElementsAre("redirect 2001:db8:1:2::/64", "drop 2001:db8:1:2::/64 75"));
}

TEST_F(NftFirewall6Test, MissingTableIsDeclaredAgainAndAFailureLoggedOnce) {
  test::RecordingWriter writer;
  EventLogger logger(writer);
  fw_->tick(logger);
  EXPECT_THAT(writer.lines(), IsEmpty());
  sets_->tableThere = false;
  sets_->declareFails = true;
  fw_->tick(logger);
  fw_->tick(logger);
  sets_->declareFails = false;
  fw_->tick(logger);
  EXPECT_THAT(writer.messages(),
              ElementsAre("Firewall error: failed to set up nftables table ip6 ternwatch: Could not process rule: "
                          "Operation not permitted",
                          "Firewall: nftables table ip6 ternwatch was missing; declared it again"));
}

}  // namespace
}  // namespace tw
