#include "detect/policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/ipv4_text.h"
#include "common/whitelist.h"
#include "tests/support/fake_clock.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kScanner = 0xc6336402;  // 198.51.100.2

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

TEST(DetectionPolicy, WhatQualifies) {
  const DetectionPolicy policy(settings());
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
  ASSERT_FALSE(policy.qualifies(attempt(white)));
  ASSERT_FALSE(policy.qualifies(attempt(kScanner, 22)));
  AppConfig next = settings();
  next.WhitelistedIPs = {"198.51.100.2"};
  next.IgnoredPorts = {8080};
  next.MaxScanAttempts = 0;
  policy.setRules(next);
  policy.setMaxScanAttempts(next.MaxScanAttempts);
  EXPECT_TRUE(policy.qualifies(attempt(white, 80)));
  EXPECT_TRUE(policy.qualifies(attempt(white, 22)));
  EXPECT_FALSE(policy.qualifies(attempt(kScanner, 22)));
  EXPECT_FALSE(policy.qualifies(attempt(white, 8080)));
  EXPECT_TRUE(policy.whitelist().contains(kScanner));
  ScanTracker tracker(10min);
  EXPECT_EQ(policy.count(white, tracker).outcome, Outcome::kOverLimit);
}

TEST(DetectionPolicy, CountsUntilOverTheLimit) {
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
  EXPECT_EQ(tracker.GetCount(kScanner), 4);
  // Another source starts at one; the window restarts a quiet source.
  EXPECT_EQ(policy.judge(attempt(0xc6336403), tracker).count, 1);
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
