#include "detect/policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/ipv4_text.h"
#include "common/unit.h"
#include "common/whitelist.h"
#include "tests/support/fake_clock.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kScanner = 0xc6336402;  // 198.51.100.2

// The defaults qualify under settings(), so a case that overrides one argument shows the effect of
// that argument alone.
DecodedPacket attempt(std::uint32_t src = kScanner, std::uint16_t port = 8080,
                      std::uint8_t flags = tcpflag::kSyn) {
  DecodedPacket p;
  p.hasIpv4 = true;
  p.hasTcp = true;
  p.ipv4Src = src;
  p.tcpDstPort = port;
  p.tcpFlags = flags;
  return p;
}

AppConfig settings() {
  AppConfig c;
  // An attempt is over the limit when its count exceeds this: counts 1 and 2 are tolerated, 3 is
  // not.
  c.MaxScanAttempts = 2;
  c.BlockDuration = 10min;
  c.IgnoredPorts = {22, 65535, -1, 70000};  // out-of-range ports can never match
  // Compared as written: "010.0.0.1" is not 10.0.0.1, and "::1" no IPv4 source.
  c.WhitelistedIPs = {"198.51.100.9", "010.0.0.1", "::1", "0.0.0.0"};
  return c;
}

// One rule, asked by address or by address text: only canonical entries
// match, and only canonical text names an address.
TEST(Whitelist, MatchesCanonicalEntriesOnly) {
  const Whitelist w(std::set<std::string>{"198.51.100.9", "010.0.0.1", " 10.0.0.2", "10.0.0.3 ", "::1", "",
                                          "0.0.0.0", "255.255.255.255", "1.2.3"});
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"198.51.100.9", true},   {"0.0.0.0", true},    {"255.255.255.255", true},
      {"198.51.100.90", false}, {"10.0.0.1", false},  {"010.0.0.1", false},
      {"10.0.0.2", false},      {" 10.0.0.2", false}, {"10.0.0.3", false},
      {"::1", false},           {"", false},          {"1.2.3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(w.contains(std::string_view(c.text)), c.want);
  }
  EXPECT_TRUE(w.contains(std::uint32_t{0xc6336409}));
  EXPECT_FALSE(w.contains(std::uint32_t{0x0a000001}));
  // Of the nine entries three name an address, and they come out in ascending numeric order.
  EXPECT_EQ(std::vector<std::uint32_t>(w.addresses().begin(), w.addresses().end()),
            (std::vector<std::uint32_t>{0, 0xc6336409, 0xffffffff}));
}

std::set<IpNetwork> networks(std::initializer_list<const char*> texts) {
  std::set<IpNetwork> out;
  for (const char* t : texts) out.insert(parseIpNetwork(t).value());
  return out;
}

// Networks and exact entries together: inside, outside, the edges of each
// network, nested and overlapping networks, adjacent ones, and the ends of
// the address space.
TEST(Whitelist, NetworksAndEntriesMakeOneRule) {
  const Whitelist w(std::set<std::string>{"198.51.100.9", "10.1.2.3", "203.0.113.255"},
                    networks({"10.0.0.0/8", "10.1.0.0/16", "10.1.2.0/24",          // nested
                              "192.0.2.0/25", "192.0.2.128/25",                    // adjacent halves
                              "172.16.0.0/12", "172.31.255.255/32",                // an address on the edge
                              "203.0.113.0/31", "0.0.0.0/32", "255.255.255.0/24",  // the space's ends
                              "2001:db8::/32", "::/0"}));                          // IPv6: kept, not used
  struct Case {
    const char* address;
    bool want;
  } cases[] = {
      {"10.0.0.0", true},       {"10.255.255.255", true}, {"10.1.2.3", true},      {"9.255.255.255", false},
      {"11.0.0.0", false},      {"192.0.2.0", true},      {"192.0.2.127", true},   {"192.0.2.128", true},
      {"192.0.2.255", true},    {"192.0.1.255", false},   {"192.0.3.0", false},    {"172.16.0.0", true},
      {"172.31.255.255", true}, {"172.15.255.255", false}, {"172.32.0.0", false},  {"203.0.113.0", true},
      {"203.0.113.1", true},    {"203.0.113.2", false},   {"203.0.113.255", true}, {"203.0.113.254", false},
      {"0.0.0.0", true},        {"0.0.0.1", false},       {"255.255.255.255", true}, {"255.255.254.255", false},
      {"198.51.100.9", true},   {"198.51.100.8", false},  {"198.51.100.10", false}, {"127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    std::uint32_t a = 0;
    ASSERT_TRUE(parseIpv4Text(c.address, a));
    EXPECT_EQ(w.contains(a), c.want);
    EXPECT_EQ(w.contains(std::string_view(c.address)), c.want);
  }
  // The refusal's name: the entry itself, else the narrowest network.
  EXPECT_TRUE(w.listsAddress(0x0a010203));
  EXPECT_FALSE(w.listsAddress(0x0a010204));
  ASSERT_NE(w.networkOf(0x0a010204), nullptr);
  EXPECT_EQ(w.networkOf(0x0a010204)->text(), "10.1.2.0/24");
  EXPECT_EQ(w.networkOf(0x0a020000)->text(), "10.0.0.0/8");
  EXPECT_EQ(w.networkOf(0xac1fffff)->text(), "172.31.255.255/32");
  EXPECT_EQ(w.networkOf(0xc6336409), nullptr);
  // The kernel filter's terms: nothing inside something else.
  std::vector<std::string> terms;
  for (const IpNetwork& n : w.networks()) terms.push_back(n.text());
  EXPECT_EQ(terms, (std::vector<std::string>{"0.0.0.0/32", "10.0.0.0/8", "172.16.0.0/12", "192.0.2.0/25",
                                             "192.0.2.128/25", "203.0.113.0/31", "255.255.255.0/24"}));
  EXPECT_EQ(std::vector<std::uint32_t>(w.addresses().begin(), w.addresses().end()),
            (std::vector<std::uint32_t>{0xc6336409, 0xcb0071ff}));
}

// The look-up against a plain scan of every network, over many random
// sets of networks (nested, overlapping and adjacent by chance) and every
// edge of each.
TEST(Whitelist, SearchAgreesWithAScanOfEveryNetwork) {
  std::mt19937 rng(28);
  for (int round = 0; round < 300; ++round) {
    std::set<IpNetwork> nets;
    const int count = static_cast<int>(rng() % 120);
    for (int i = 0; i < count; ++i) {
      // Few distinct top bytes, so networks meet and nest often; mostly
      // long prefixes, so there are enough ranges for the /16 table.
      const std::uint32_t base = (rng() % 4) << 24 | (rng() & 0x00ffffffu);
      const int length = round % 10 == 0 ? static_cast<int>(rng() % 33) : 8 + static_cast<int>(rng() % 25);
      const std::uint32_t mask = length == 0 ? 0u : 0xffffffffu << (32 - length);
      Ipv4TextBuffer buf;
      nets.insert(parseIpNetwork(std::string(ipv4Text(base & mask, buf)) + "/" + std::to_string(length)).value());
    }
    const Whitelist w({}, nets);
    std::vector<std::uint32_t> probes = {0, 0xffffffffu};
    for (const IpNetwork& n : nets) {
      for (std::uint32_t e : {n.ipv4First(), n.ipv4Last()}) {
        probes.push_back(e);
        probes.push_back(e - 1);
        probes.push_back(e + 1);
      }
    }
    for (int i = 0; i < 50; ++i) probes.push_back((rng() % 5) << 24 | (rng() & 0x00ffffffu));
    for (std::uint32_t p : probes) {
      bool want = false;
      for (const IpNetwork& n : nets) want = want || n.containsIpv4(p);
      ASSERT_EQ(w.contains(p), want) << "round " << round << ", address " << p;
    }
  }
}

Ipv6Bytes v6(const char* text) {
  Ipv6Bytes b{};
  EXPECT_TRUE(parseIpv6Address(text, b)) << text;
  return b;
}

Unit prefix(const char* text) {
  Unit u;
  EXPECT_TRUE(parseUnitText(text, u)) << text;
  return u;
}

// IPv6 entries match only in canonical text, networks by range, and a
// prefix is touched when it holds an entry, lies in a network or holds one.
TEST(Whitelist, Ipv6AddressesAndPrefixes) {
  const Whitelist w(std::set<std::string>{"2001:db8::1", "2001:DB8::2", "2001:db8:0:0::3", "2001:db8:9::1",
                                          "2001:db8:a::5", "198.51.100.9", "::ffff:198.51.100.1"},
                    networks({"2001:db8:1::/48", "2001:db8:1:5::/64",  // nested
                              "2001:db8:a::/64",                       // holds an entry
                              "2001:db8:ff::7/128", "fe80::/10", "10.0.0.0/8"}));
  struct Case {
    const char* address;
    bool want;
  } addresses[] = {
      {"2001:db8::1", true},          {"2001:db8::2", false},  // the entry was not canonical
      {"2001:db8::3", false},         {"2001:db8::4", false},         {"2001:db8:9::1", true},
      {"2001:db8:1::", true},         {"2001:db8:1:ffff:ffff:ffff:ffff:ffff", true},
      {"2001:db8:0:ffff:ffff:ffff:ffff:ffff", false},                 {"2001:db8:2::", false},
      {"2001:db8:ff::7", true},       {"2001:db8:ff::6", false},      {"2001:db8:ff::8", false},
      {"fe80::1", true},              {"febf:ffff::", true},          {"fec0::", false},
      {"::ffff:198.51.100.1", true},  {"::ffff:198.51.100.9", false},  // an IPv4 entry is no IPv6 one
      {"::", false},                  {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
  };
  for (const Case& c : addresses) EXPECT_EQ(w.contains(v6(c.address)), c.want) << c.address;

  struct PrefixCase {
    const char* prefix;
    bool want;
  } prefixes[] = {
      {"2001:db8::/64", true},            // holds the entry ::1
      {"2001:db8:0:1::/64", false},       // its neighbour holds nothing
      {"2001:db8:9::/64", true},          // the entry :9::1
      {"2001:db8:1:5::/64", true},        // inside a network
      {"2001:db8:1::/56", true},          // inside the /48
      {"2001:db8::/32", true},            // holds all of them
      {"2001:db8:2::/48", false},         // next to the /48
      {"2001:db8:ff::/64", true},         // holds the /128 network
      {"2001:db8:ff::6/128", false},      // beside it
      {"2001:db8:ff::7/128", true},
      {"fe80::/64", true},                // the link-local range
      {"::/0", true},
      {"2001:db8:ffff::/48", false},
      {"ffff:ffff:ffff:ffff::/64", false},  // the end of the space
  };
  for (const PrefixCase& c : prefixes) EXPECT_EQ(w.touches(prefix(c.prefix)), c.want) << c.prefix;
  EXPECT_FALSE(w.touches(Unit::ipv4Network(0x0a000000, 8)));  // IPv4 units are never asked here

  EXPECT_TRUE(w.listsAddress(v6("2001:db8::1")));
  EXPECT_FALSE(w.listsAddress(v6("2001:db8::2")));
  ASSERT_NE(w.networkOf(v6("2001:db8:1:5::9")), nullptr);
  EXPECT_EQ(w.networkOf(v6("2001:db8:1:5::9"))->text(), "2001:db8:1:5::/64");
  EXPECT_EQ(w.networkOf(v6("2001:db8:1:6::9"))->text(), "2001:db8:1::/48");
  EXPECT_EQ(w.networkOf(v6("2001:db8::1")), nullptr);
  // The kernel filter's IPv6 terms: nothing inside something else.
  std::vector<std::string> terms;
  for (const IpNetwork& n : w.ipv6Networks()) terms.push_back(n.text());
  EXPECT_EQ(terms, (std::vector<std::string>{"2001:db8:1::/48", "2001:db8:a::/64", "2001:db8:ff::7/128", "fe80::/10"}));
  std::vector<std::string> listed;
  for (const Ipv6Bytes& a : w.ipv6Addresses()) {
    UnitTextBuffer buf;
    listed.emplace_back(ipv6AddressText(a, buf));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"::ffff:198.51.100.1", "2001:db8::1", "2001:db8:9::1"}));
  // The IPv4 rule is untouched by the IPv6 entries.
  EXPECT_TRUE(w.contains(0xc6336409));
  EXPECT_FALSE(w.contains(0xc6336401));
  EXPECT_FALSE(Whitelist(std::set<std::string>{"198.51.100.9"}).hasIpv6());
}

// The prefix look-up against a plain scan of every range, over random sets
// of IPv6 networks and entries clustered so that they nest and meet.
TEST(Whitelist, Ipv6SearchAgreesWithAScan) {
  std::mt19937_64 rng(29);
  auto randomIn = [&](std::uint8_t top) {
    Ipv6Bytes b{};
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    b[0] = 0x20;
    b[1] = top;
    b[2] = static_cast<std::uint8_t>(rng() % 2);
    return b;
  };
  for (int round = 0; round < 200; ++round) {
    std::set<IpNetwork> nets;
    std::set<std::string> entries;
    std::vector<Unit> units;
    for (int i = 0, n = static_cast<int>(rng() % 40); i < n; ++i) {
      const Unit u = Unit::ipv6(randomIn(static_cast<std::uint8_t>(rng() % 3)), 16 + static_cast<int>(rng() % 113));
      nets.insert(u.network());
      units.push_back(u);
    }
    for (int i = 0, n = static_cast<int>(rng() % 40); i < n; ++i) {
      const Unit a = Unit::ipv6(randomIn(static_cast<std::uint8_t>(rng() % 3)), 128);
      UnitTextBuffer buf;
      entries.emplace(ipv6AddressText(a.ipv6Bytes(), buf));
      units.push_back(a);
    }
    const Whitelist w(entries, nets);
    for (int i = 0; i < 300; ++i) {
      const Ipv6Bytes probe = i % 3 == 0 && !units.empty() ? units[rng() % units.size()].ipv6Bytes()
                                                           : randomIn(static_cast<std::uint8_t>(rng() % 3));
      const Unit p = Unit::ipv6(probe, i % 2 == 0 ? 128 : 8 + static_cast<int>(rng() % 121));
      bool touched = false;
      bool holds = false;
      for (const Unit& u : units) {
        touched = touched || u.contains(p) || p.contains(u);
        holds = holds || u.contains(Unit::ipv6(probe, 128));
      }
      ASSERT_EQ(w.touches(p), touched) << "round " << round << ", " << unitString(p);
      ASSERT_EQ(w.contains(probe), holds) << "round " << round << ", " << unitString(p);
    }
  }
}

TEST(DetectionPolicy, WhatQualifies) {
  const DetectionPolicy policy(settings());
  // The TCP port and flags stay filled in, so the layer flag alone must cause the refusal.
  DecodedPacket noTcp = attempt();
  noTcp.hasTcp = false;
  DecodedPacket v6 = attempt();
  v6.hasIpv4 = false;
  v6.hasIpv6 = true;
  struct Case {
    const char* name;
    DecodedPacket packet;
    bool want;
  } cases[] = {
      {"SYN", attempt(), true},
      {"SYN+FIN", attempt(kScanner, 8080, tcpflag::kSyn | tcpflag::kFin), true},
      {"SYN+RST+PSH+URG+ECE+CWR",
       attempt(kScanner, 8080,
               tcpflag::kSyn | tcpflag::kRst | tcpflag::kPsh | tcpflag::kUrg | tcpflag::kEce | tcpflag::kCwr),
       true},
      {"SYN-ACK", attempt(kScanner, 8080, tcpflag::kSyn | tcpflag::kAck), false},
      {"ACK", attempt(kScanner, 8080, tcpflag::kAck), false},
      {"RST", attempt(kScanner, 8080, tcpflag::kRst), false},
      {"no TCP layer", noTcp, false},
      {"over IPv6", v6, false},
      {"whitelisted source", attempt(0xc6336409), false},
      {"whitelisted 0.0.0.0", attempt(0), false},
      {"not whitelisted: the list says 010.0.0.1", attempt(0x0a000001), true},
      {"ignored port", attempt(kScanner, 22), false},
      {"ignored port 65535", attempt(kScanner, 65535), false},
      {"port 0", attempt(kScanner, 0), true},
  };
  for (const Case& c : cases) EXPECT_EQ(policy.qualifies(c.packet), c.want) << c.name;
}

// A reload's rules replace the whitelist and the ignored ports together,
// and the limit; the old ones stop applying at once.
TEST(DetectionPolicy, ReloadedRulesApplyFromTheNextCheck) {
  DetectionPolicy policy(settings());
  const std::uint32_t white = 0xc6336409;  // 198.51.100.9
  // Both old rules are seen to refuse first; otherwise the later acceptances would prove nothing.
  ASSERT_FALSE(policy.qualifies(attempt(white)));
  ASSERT_FALSE(policy.qualifies(attempt(kScanner, 22)));
  AppConfig next = settings();
  next.WhitelistedIPs = {"198.51.100.2"};
  next.IgnoredPorts = {8080};
  next.MaxScanAttempts = 0;
  policy.setRules(next);
  policy.setMaxScanAttempts(next.MaxScanAttempts);
  EXPECT_TRUE(policy.qualifies(attempt(white, 80)));
  // Either old rule would have refused this packet, so both must be gone.
  EXPECT_TRUE(policy.qualifies(attempt(white, 22)));
  // Port 22 is open again, so this refusal comes from the new whitelist; the next comes from the
  // new port list.
  EXPECT_FALSE(policy.qualifies(attempt(kScanner, 22)));
  EXPECT_FALSE(policy.qualifies(attempt(white, 8080)));
  EXPECT_TRUE(policy.whitelist().contains(kScanner));
  ScanTracker tracker(10min);
  // count() takes a bare address and the first attempt gives 1, which exceeds the new limit of 0.
  EXPECT_EQ(policy.count(white, tracker).outcome, Outcome::kOverLimit);
}

TEST(DetectionPolicy, CountsUntilOverTheLimit) {
  // The tracker reads this clock on later calls, so the clock is declared first and outlives it.
  test::FakeClock clock;
  ScanTracker tracker(10min, clock);
  const DetectionPolicy policy(settings());
  const Outcome want[] = {Outcome::kCounted, Outcome::kCounted, Outcome::kOverLimit, Outcome::kOverLimit};
  for (int i = 0; i < 4; ++i) {
    const Verdict v = policy.judge(attempt(), tracker);
    EXPECT_EQ(v.outcome, want[i]) << i;
    EXPECT_EQ(v.count, i + 1);
  }
  // Ignored packets leave no count.
  EXPECT_EQ(policy.judge(attempt(kScanner, 22), tracker).outcome, Outcome::kIgnored);
  // Still 4: the attempt on port 22 was refused before counting.
  EXPECT_EQ(tracker.GetCount(kScanner), 4);
  // Another source starts at one; the window restarts a quiet source.
  EXPECT_EQ(policy.judge(attempt(0xc6336403), tracker).count, 1);
  // One second past the window restarts the count at 1. Without the restart it would be 5, over
  // the limit.
  clock.advance(10min + 1s);
  EXPECT_EQ(policy.judge(attempt(), tracker).outcome, Outcome::kCounted);
}

TEST(DetectionPolicy, ZeroLimitBlocksTheFirstAttempt) {
  AppConfig c = settings();
  c.MaxScanAttempts = 0;
  test::FakeClock clock;
  ScanTracker tracker(c.BlockDuration, clock);
  EXPECT_EQ(DetectionPolicy(c).judge(attempt(), tracker).outcome, Outcome::kOverLimit);
}

}  // namespace
}  // namespace tw

namespace tw {
namespace {

DecodedPacket attempt6(const char* src, std::uint16_t port = 8080, std::uint8_t flags = tcpflag::kSyn) {
  DecodedPacket p;
  p.hasIpv6 = true;
  p.hasTcp = true;
  p.ipv6Src = v6(src);
  p.tcpDstPort = port;
  p.tcpFlags = flags;
  return p;
}

AppConfig settings6() {
  AppConfig c = settings();
  c.Ipv6 = true;
  c.WhitelistedIPs.insert("2001:db8:5::9");
  c.WhitelistedNetworks = networks({"2001:db8:7::/48"});
  return c;
}

TEST(DetectionPolicy, WhatQualifiesOverIpv6) {
  const DetectionPolicy on(settings6());
  const DetectionPolicy off([] {
    AppConfig c = settings6();
    c.Ipv6 = false;
    return c;
  }());
  DecodedPacket noTcp = attempt6("2001:db8:1::1");
  noTcp.hasTcp = false;
  struct Case {
    const char* name;
    DecodedPacket packet;
    bool want;
  } cases[] = {
      {"SYN", attempt6("2001:db8:1::1"), true},
      {"SYN+FIN", attempt6("2001:db8:1::1", 8080, tcpflag::kSyn | tcpflag::kFin), true},
      {"SYN-ACK", attempt6("2001:db8:1::1", 8080, tcpflag::kSyn | tcpflag::kAck), false},
      {"no TCP layer", noTcp, false},
      {"whitelisted address", attempt6("2001:db8:5::9"), false},
      {"its neighbour", attempt6("2001:db8:5::8"), true},
      {"inside a whitelisted network", attempt6("2001:db8:7:1::1"), false},
      {"ignored port", attempt6("2001:db8:1::1", 22), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(on.qualifies(c.packet), c.want) << c.name;
    EXPECT_FALSE(off.qualifies(c.packet)) << c.name << ": ipv6 off";
    EXPECT_EQ(DetectionPolicy::isConnectionAttempt(c.packet), false) << c.name;
  }
  EXPECT_TRUE(DetectionPolicy::isConnectionAttempt(attempt6("2001:db8:1::1"), true));
  EXPECT_FALSE(DetectionPolicy::isConnectionAttempt(attempt6("2001:db8:1::1"), false));
  EXPECT_TRUE(DetectionPolicy::isConnectionAttempt(attempt(), false));
  // Off, nothing is counted even when asked.
  ScanTracker tracker(10min, systemClock(), ScanTracker::kCapacity, true);
  Unit unit;
  EXPECT_EQ(off.count(v6("2001:db8:1::1"), tracker, unit).outcome, Outcome::kIgnored);
  EXPECT_EQ(off.judge(attempt6("2001:db8:1::1"), tracker).outcome, Outcome::kIgnored);
  EXPECT_EQ(tracker.size(), 0u);
}

// The unit is the source's prefix, unless that prefix holds a whitelisted
// address or meets a whitelisted network: then the source's own /128.
TEST(DetectionPolicy, Ipv6SourcesCountAsTheirPrefixOrPerAddress) {
  struct Case {
    const char* src;
    int prefixLength;
    const char* unit;
    bool perAddress;
  } cases[] = {
      {"2001:db8:1:2::1", 64, "2001:db8:1:2::/64", false},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 64, "2001:db8:1:2::/64", false},
      {"2001:db8:1:2::1", 48, "2001:db8:1::/48", false},
      {"2001:db8:1:2::1", 128, "2001:db8:1:2::1/128", false},
      {"2001:db8:5::1", 64, "2001:db8:5::1/128", true},      // the /64 holds 2001:db8:5::9
      {"2001:db8:5:1::1", 64, "2001:db8:5:1::/64", false},   // the next /64 does not
      {"2001:db8:5:1::1", 48, "2001:db8:5:1::1/128", true},  // the /48 does
      {"2001:db8:6::1", 48, "2001:db8:6::/48", false},
      {"2001:db8:6::1", 47, "2001:db8:6::1/128", true},      // a /47 meets 2001:db8:7::/48
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.src) + " /" + std::to_string(c.prefixLength));
    AppConfig config = settings6();
    config.Ipv6Prefix = c.prefixLength;
    config.MaxScanAttempts = 1;
    const DetectionPolicy policy(config);
    test::FakeClock clock;
    ScanTracker tracker(config.BlockDuration, clock, ScanTracker::kCapacity, true);
    Unit unit;
    const Verdict first = policy.judge(attempt6(c.src), tracker, unit);
    EXPECT_EQ(unitString(unit), c.unit);
    EXPECT_EQ(first.perAddress, c.perAddress);
    EXPECT_EQ(first.outcome, Outcome::kCounted);
    bool perAddress = !c.perAddress;
    EXPECT_EQ(policy.unitOf(v6(c.src), perAddress), unit);
    EXPECT_EQ(perAddress, c.perAddress);
    Unit again;
    const Verdict second = policy.count(v6(c.src), tracker, again);
    EXPECT_EQ(again, unit);
    EXPECT_EQ(second.outcome, Outcome::kOverLimit);
    EXPECT_EQ(second.count, 2);
    EXPECT_EQ(tracker.GetCount(unit), 2);
  }
  // An IPv4 attempt's unit is its address.
  ScanTracker tracker(10min);
  Unit unit;
  const Verdict v4 = DetectionPolicy(settings6()).judge(attempt(), tracker, unit);
  EXPECT_EQ(unit, Unit::ipv4(kScanner));
  EXPECT_FALSE(v4.perAddress);
  EXPECT_EQ(v4.count, 1);
}

// A host that walks its own /64 stays one source: 100,000 random addresses
// inside one /64 leave one tracker entry, with every attempt counted.
TEST(DetectionPolicy, RandomSourcesInsideOneSlash64AreOneEntry) {
  const DetectionPolicy policy(settings6());
  test::FakeClock clock;
  ScanTracker tracker(10min, clock, ScanTracker::kCapacity, true);
  std::mt19937_64 rng(64);
  Ipv6Bytes src = v6("2001:db8:1:2::");
  Verdict last;
  Unit unit;
  for (int i = 0; i < 100'000; ++i) {
    for (std::size_t b = 8; b < 16; ++b) src[b] = static_cast<std::uint8_t>(rng());
    last = policy.count(src, tracker, unit);
  }
  EXPECT_EQ(tracker.size(), 1u);
  EXPECT_EQ(last.count, 100'000);
  EXPECT_EQ(unitString(unit), "2001:db8:1:2::/64");
}

}  // namespace
}  // namespace tw
