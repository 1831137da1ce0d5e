// The Blocker over each backend as the daemon builds it with ipv6 on: an
// IPv6 prefix reaches the IPv6 firewall (ip6tables through the stand-in
// sudo, or the ip6 table's sets) and an IPv4 address the IPv4 one, for
// every operation of a block's life; and with ipv6 off an IPv6 unit is
// still refused by the IPv4 backend and nothing of IPv6 runs.
#include "enforce/dual_stack_firewall.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "enforce/blocker.h"
#include "enforce/ip6tables_firewall.h"
#include "enforce/nft_firewall.h"
#include "enforce/nft_firewall6.h"
#include "tests/enforce/test_support.h"
#include "tests/support/addr.h"
#include "tests/support/fake_clock.h"
#include "tests/support/recording_writer.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const Unit kV4 = test::unit("198.51.100.7");
const Unit kV6 = test::unit("2001:db8:1:2::/64");

class BlockerFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  BlockerFixture() { config_.BlockDuration = 1min; }
  std::vector<std::string> lines() const { return writer_.lines(); }
  // Both units blocked and then lifted by the sweep.
  void blockAndSweep(Firewall& fw) {
    Blocker blocker(fw, logger_, config_, clock_);
    EXPECT_EQ(blocker.block(kV6), BlockOutcome::kBlocked);
    EXPECT_EQ(blocker.block(kV4), BlockOutcome::kBlocked);
    clock_.advance(1min);
    blocker.unblockExpiredIPs();
    EXPECT_EQ(blocker.counters().firewallErrors, 0u);
  }

  AppConfig config_;
  test::FakeClock clock_;
  test::RecordingWriter writer_;
  EventLogger logger_{writer_};
};

// ---- iptables ---------------------------------------------------------------

std::vector<std::string> callsOf(const std::vector<std::string>& calls, const std::string& tool) {
  std::vector<std::string> out;
  for (const std::string& c : calls)
    if (c.starts_with("sudo\t" + tool + "\t")) out.push_back(c.substr(5 + tool.size() + 1));
  return out;
}

TEST_F(BlockerFixture, IptablesSendsEachFamilyToItsOwnTool) {
  test::FakeSudo sudo;
  DualStackFirewall fw(std::make_unique<SudoIptables>(clock_), std::make_unique<Ip6tablesFirewall>(clock_));
  blockAndSweep(fw);
  const std::vector<std::string> calls = sudo.calls();
  const std::string redirect = "-p\ttcp\t--dport\t1:65535\t-j\tREDIRECT\t--to-port\t9999";
  EXPECT_THAT(callsOf(calls, "ip6tables"),
              ElementsAre("-L\t-n", "-t\tnat\t-A\tPREROUTING\t-s\t2001:db8:1:2::/64\t" + redirect,
                          "-A\tINPUT\t-s\t2001:db8:1:2::/64\t-j\tDROP", "-D\tINPUT\t-s\t2001:db8:1:2::/64\t-j\tDROP"));
  EXPECT_THAT(callsOf(calls, "iptables"),
              ElementsAre("-L\t-n", "-t\tnat\t-A\tPREROUTING\t-s\t198.51.100.7\t" + redirect,
                          "-A\tINPUT\t-s\t198.51.100.7\t-j\tDROP", "-D\tINPUT\t-s\t198.51.100.7\t-j\tDROP"));
  EXPECT_EQ(calls.size(), 8u);
}

// Without ipv6 the daemon hands the Blocker the IPv4 backend alone: an
// IPv6 unit fails with its message and runs no command at all.
TEST_F(BlockerFixture, WithoutIpv6AnIpv6UnitIsRefusedAndNoIp6tablesRuns) {
  test::FakeSudo sudo;
  SudoIptables fw(clock_);
  Blocker blocker(fw, logger_, config_, clock_);
  blocker.block(kV6);
  EXPECT_THAT(sudo.calls(), IsEmpty());
  EXPECT_THAT(lines(), Contains(HasSubstr("IPv6 blocks need ipv6: true")));
  EXPECT_GT(blocker.counters().firewallErrors, 0u);
}

// ---- nftables sets ----------------------------------------------------------

// The two tables in memory, writing to one log in call order.
struct SetsLog {
  std::vector<std::string> calls;
  bool table6There = true;
};

class FakeSets4 final : public NftSets {
 public:
  explicit FakeSets4(SetsLog& log) : log_(log) {}
  Status declareTable() override { return note("declare"), ok(); }
  Result<bool> isDropped(const Unit& u) override { return note("lookup " + unitString(u)), dropped_.count(u) != 0; }
  Status addRedirected(const Unit& u) override { return note("redirect " + unitString(u)), ok(); }
  Status addDropped(const Unit& u, std::chrono::seconds) override {
    note("drop " + unitString(u));
    dropped_.insert(u);
    return ok();
  }
  Status replaceDropped(const Unit& u, std::chrono::seconds) override { return note("replace " + unitString(u)), ok(); }
  Status removeDropped(const Unit& u) override {
    note("remove " + unitString(u));
    dropped_.erase(u);
    return ok();
  }
  Result<bool> tableExists() override { return note("exists"), true; }
  Result<std::vector<Unit>> droppedElements() override { return std::vector<Unit>(dropped_.begin(), dropped_.end()); }

 private:
  void note(const std::string& s) { log_.calls.push_back("ip " + s); }
  SetsLog& log_;
  std::set<Unit> dropped_;
};

class FakeSets6 final : public NftSets6 {
 public:
  explicit FakeSets6(SetsLog& log) : log_(log) {}
  Status declareTable() override {
    note("declare");
    log_.table6There = true;
    return ok();
  }
  Result<bool> isDropped(const IpNetwork& p) override { return note("lookup " + p.text()), dropped_.count(p) != 0; }
  Status addRedirected(const IpNetwork& p) override { return note("redirect " + p.text()), ok(); }
  Status addDropped(const IpNetwork& p, std::chrono::seconds) override {
    note("drop " + p.text());
    dropped_.insert(p);
    return ok();
  }
  Status replaceDropped(const IpNetwork& p, std::chrono::seconds) override { return note("replace " + p.text()), ok(); }
  Status removeDropped(const IpNetwork& p) override {
    note("remove " + p.text());
    dropped_.erase(p);
    return ok();
  }
  Result<bool> tableExists() override { return note("exists"), log_.table6There; }
  Result<std::vector<IpNetwork>> droppedElements() override {
    return std::vector<IpNetwork>(dropped_.begin(), dropped_.end());
  }

 private:
  void note(const std::string& s) { log_.calls.push_back("ip6 " + s); }
  SetsLog& log_;
  std::set<IpNetwork> dropped_;
};

class SetsFixture : public BlockerFixture {
 protected:
  SetsFixture()
      : fw_(std::make_unique<NftFirewall>(std::make_unique<FakeSets4>(log_), 5s, clock_),
            std::make_unique<NftFirewall6>(std::make_unique<FakeSets6>(log_), 5s, clock_)) {}
  std::vector<std::string> callsOf(const std::string& family) const {
    std::vector<std::string> out;
    for (const std::string& c : log_.calls)
      if (c.starts_with(family + " ")) out.push_back(c.substr(family.size() + 1));
    return out;
  }
  SetsLog log_;
  DualStackFirewall fw_;
};

TEST_F(SetsFixture, EachFamilyGoesToItsOwnTable) {
  Blocker blocker(fw_, logger_, config_, clock_);
  ASSERT_EQ(blocker.block(kV6), BlockOutcome::kBlocked);
  ASSERT_EQ(blocker.block(kV4), BlockOutcome::kBlocked);
  // Both listed, each family from its own table.
  Result<std::vector<Unit>> listed = blocker.droppedAddresses();
  ASSERT_TRUE(listed);
  EXPECT_THAT(*listed, ElementsAre(kV4, kV6));
  // An operator's new duration on blocks in place renews each drop in its table.
  ASSERT_TRUE(blocker.blockByOperator(kV6, 5min));
  ASSERT_TRUE(blocker.blockByOperator(kV4, 5min));
  clock_.advance(5min);
  blocker.unblockExpiredIPs();
  EXPECT_THAT(callsOf("ip6"), ElementsAre("lookup 2001:db8:1:2::/64", "redirect 2001:db8:1:2::/64",
                                          "drop 2001:db8:1:2::/64", "replace 2001:db8:1:2::/64",
                                          "remove 2001:db8:1:2::/64"));
  EXPECT_THAT(callsOf("ip"), ElementsAre("lookup 198.51.100.7", "redirect 198.51.100.7", "drop 198.51.100.7",
                                         "replace 198.51.100.7", "remove 198.51.100.7"));
  EXPECT_EQ(blocker.counters().firewallErrors, 0u);
  Result<std::vector<Unit>> after = blocker.droppedAddresses();
  ASSERT_TRUE(after);
  EXPECT_THAT(*after, IsEmpty());
}

// The tick checks both tables; only the missing one is declared again,
// named in its line.
TEST_F(SetsFixture, TickChecksBothTablesAndDeclaresTheMissingOne) {
  Blocker blocker(fw_, logger_, config_, clock_);
  log_.table6There = false;
  blocker.reportTick();
  EXPECT_THAT(log_.calls, ElementsAre("ip exists", "ip6 exists", "ip6 declare"));
  EXPECT_THAT(lines(), ElementsAre(HasSubstr("Firewall: nftables table ip6 ternwatch was missing; declared it again")));
}

}  // namespace
}  // namespace tw
