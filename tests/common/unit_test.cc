/*
 * Checks that a Unit, which holds an IPv4 address, an IPv4 network or an IPv6 prefix, has one
 * canonical form. The makers drop the bits past the prefix, unitText writes the result, and
 * parseUnitText must read that text back to an equal unit. Ordering, hashing and containment are
 * then tried on units made the same way.
 */
#include "common/unit.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace tw {
namespace {

// EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
// value. A bad literal is named in the failure and the test runs on.
Ipv6Bytes v6(const char* text) {
  Ipv6Bytes bytes{};
  EXPECT_TRUE(parseIpv6Address(text, bytes)) << text;
  return bytes;
}

// What each way of making a unit keeps, and the text it shows; the text
// always parses back to the same unit.
TEST(UnitTest, KeepsThePrefixAndShowsCanonicalText) {
  struct Case {
    Unit unit;
    const char* text;
    bool address;
  } cases[] = {
      {Unit::ipv4(0xc6336407u), "198.51.100.7", true},
      {Unit::ipv4(0), "0.0.0.0", true},
      {Unit::ipv4Network(0xc6336407u, 24), "198.51.100.0/24", false},
      {Unit::ipv4Network(0xffffffffu, 0), "0.0.0.0/0", false},
      {Unit::ipv6(v6("2001:db8:1:2:aaaa:bbbb:cccc:dddd"), 64), "2001:db8:1:2::/64", false},
      {Unit::ipv6(v6("2001:DB8:0:0:0:0:0:5"), 128), "2001:db8::5/128", true},
      {Unit::ipv6(v6("2001:db8:1:2ff::"), 48), "2001:db8:1::/48", false},
      {Unit::ipv6(v6("2001:db8::1:0:0:1"), 127), "2001:db8:0:0:1::/127", false},  // the longer zero run
      {Unit::ipv6(v6("2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"), 65), "2001:db8:ffff:ffff:8000::/65", false},
      {Unit::ipv6(v6("::ffff:198.51.100.7"), 128), "::ffff:198.51.100.7/128", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    UnitTextBuffer buf;
    EXPECT_EQ(unitText(c.unit, buf), c.text);
    EXPECT_EQ(c.unit.isAddress(), c.address);
    Unit back;
    ASSERT_TRUE(parseUnitText(c.text, back));
    EXPECT_EQ(back, c.unit);
    EXPECT_EQ(Unit::fromNetwork(c.unit.network()), c.unit);
  }
}

TEST(UnitTest, ParsesOnlyWhatItWrites) {
  for (const char* text : {"", "10.0.0.1/32", "010.0.0.1", "2001:db8::5", "2001:DB8::/32", "2001:db8::1/64",
                           "198.51.100.1/24", "2001:db8::/129", "10.0.0.0/8 ", "::/00"}) {
    SCOPED_TRACE(text);
    Unit unit;
    EXPECT_FALSE(parseUnitText(text, unit));
  }
  Ipv6Bytes bytes{};
  EXPECT_FALSE(parseIpv6Address("2001:db8::1/64", bytes));
  EXPECT_FALSE(parseIpv6Address("198.51.100.1", bytes));
  // The length of 4 takes in the NUL; "::1" alone would be a good address.
  EXPECT_FALSE(parseIpv6Address(std::string_view("::1\0", 4), bytes));
}

// An IPv4 address and the IPv6 prefix with the same words, or two prefixes
// of one address with different lengths, are different units.
TEST(UnitTest, FamilyAndLengthTellUnitsApart) {
  const Unit a = Unit::ipv4(7);
  const Unit b = Unit::ipv6(v6("::7"), 128);
  const Unit wide = Unit::ipv6(v6("2001:db8::"), 32);
  const Unit narrow = Unit::ipv6(v6("2001:db8::"), 64);
  EXPECT_NE(a, b);
  EXPECT_NE(wide, narrow);
  EXPECT_LT(a, b);
  EXPECT_LT(wide, narrow);
  // Five units go in, but the second Unit::ipv4(7) equals the first, so four remain.
  std::unordered_set<Unit, UnitHash> set{a, b, wide, narrow, Unit::ipv4(7)};
  EXPECT_EQ(set.size(), 4u);
}

TEST(UnitTest, ContainsChecksFamilyLengthAndBits) {
  const Unit net64 = Unit::ipv6(v6("2001:db8:1:2::"), 64);
  EXPECT_TRUE(net64.contains(Unit::ipv6(v6("2001:db8:1:2::99"), 128)));
  EXPECT_TRUE(net64.contains(net64));
  EXPECT_FALSE(net64.contains(Unit::ipv6(v6("2001:db8:1:3::1"), 128)));
  EXPECT_FALSE(net64.contains(Unit::ipv6(v6("2001:db8::"), 32)));  // wider
  EXPECT_TRUE(Unit::ipv6(v6("::"), 0).contains(net64));
  const Unit net24 = Unit::ipv4Network(0xc6336400u, 24);
  EXPECT_TRUE(net24.contains(Unit::ipv4(0xc63364ffu)));
  EXPECT_FALSE(net24.contains(Unit::ipv4(0xc6336500u)));
  EXPECT_FALSE(net24.contains(Unit::ipv6(v6("::c633:6401"), 128)));
  EXPECT_TRUE(Unit::ipv6(v6("2001:db8::1:0:0:1"), 127).contains(Unit::ipv6(v6("2001:db8::1:0:0:1"), 128)));
}

}  // namespace
}  // namespace tw
