/*
 * Pins the text format of block and unblock messages from both directions. Encoded messages must
 * parse back to the same values, the encoders must produce exact strings, and a table of
 * handwritten texts must each give one particular Reject. Every parse is judged against the same
 * fixed window, so the tests supply the current time themselves instead of reading a clock.
 */
#include "fleet/message.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/addr.h"

namespace tw::fleet {
namespace {

constexpr std::int64_t kNow = 1'800'000'000'000;
// In milliseconds, so an end time may lie at most 60 seconds ahead. The table below fixes both
// edges: kNow + 60000 is accepted and kNow + 60001 is too far, while kNow itself has already ended
// and kNow + 1 has not.
constexpr std::int64_t kAhead = 60'000;
const TimeWindow kWindow{kNow, kAhead};

TEST(FleetMessage, RoundTripsBothKinds) {
  const std::uint32_t ip = test::addr("198.51.100.7");
  ParseResult b = parseMessage(encodeBlock(Unit::ipv4(ip), kNow + 5000, "web-1"), kWindow);
  ASSERT_TRUE(b.ok()) << rejectName(b.reject);
  EXPECT_EQ(b.message.kind, MessageKind::kBlock);
  EXPECT_EQ(b.message.ip, Unit::ipv4(ip));
  EXPECT_EQ(b.message.endUnixMs, kNow + 5000);
  EXPECT_EQ(b.message.origin, "web-1");

  // An unblock carries no end time, so the origin directly follows the address. This origin also
  // covers the underscore and the dot.
  ParseResult u = parseMessage(encodeUnblock(Unit::ipv4(ip), "web_2.example"), kWindow);
  ASSERT_TRUE(u.ok()) << rejectName(u.reject);
  EXPECT_EQ(u.message.kind, MessageKind::kUnblock);
  EXPECT_EQ(u.message.ip, Unit::ipv4(ip));
  EXPECT_EQ(u.message.origin, "web_2.example");
}

// The wire text of a unit: an IPv4 address as dotted decimal, as it always
// was; an IPv6 prefix in canonical CIDR form.
TEST(FleetMessage, UnitsOnTheWire) {
  // Literal strings catch what a round trip cannot: encoder and parser changing together and still
  // agreeing with each other. The end time is kNow + kAhead written out.
  EXPECT_EQ(encodeBlock(Unit::ipv4(test::addr("198.51.100.7")), 1800000060000, "web-1"),
            "v1 block 198.51.100.7 1800000060000 web-1");
  EXPECT_EQ(encodeUnblock(test::unit("2001:db8:1:2::/64"), "web-1"), "v1 unblock 2001:db8:1:2::/64 web-1");
  // A single IPv6 address must keep its /128 on the wire, because the parser refuses a bare one
  // such as 2001:db8::5.
  const Unit one = test::unit("2001:db8::7/128");
  const ParseResult b = parseMessage(encodeBlock(one, kNow + 5000, "web-1"), kWindow);
  ASSERT_TRUE(b.ok()) << rejectName(b.reject);
  EXPECT_EQ(b.message.ip, one);
}

struct Case {
  std::string text;
  Reject reject;
};

// The expected Reject names the first field that fails, from left to right. A field that ends the
// text too early is blamed itself: "v1" gives kVersion, not kKind. A doubled space makes the next
// field empty, so "v1  block" gives kKind. The overlong text of 'v's shows that length is checked
// before the version.
TEST(FleetMessage, RefusesAnythingNotCanonical) {
  // Lies inside the window, so a case using it unchanged can fail only for its other fields.
  const std::string end = std::to_string(kNow + 1000);
  const std::string origin64(kMaxOriginBytes, 'a');
  const Case cases[] = {
      // The window's edges.
      {"v1 block 10.0.0.1 " + std::to_string(kNow + kAhead) + " h", Reject::kNone},
      {"v1 block 10.0.0.1 " + std::to_string(kNow + kAhead + 1) + " h", Reject::kTooFar},
      {"v1 block 10.0.0.1 " + std::to_string(kNow + 1) + " h", Reject::kNone},
      {"v1 block 10.0.0.1 " + std::to_string(kNow) + " h", Reject::kEnded},
      {"v1 block 10.0.0.1 1 h", Reject::kEnded},
      {"v1 block 10.0.0.1 9223372036854775807 h", Reject::kTooFar},
      {"v1 block 10.0.0.1 9223372036854775808 h", Reject::kEndTime},
      // Version and kind.
      {"", Reject::kVersion},
      {"v2 block 10.0.0.1 " + end + " h", Reject::kVersion},
      {"v1", Reject::kVersion},
      {"V1 block 10.0.0.1 " + end + " h", Reject::kVersion},
      {"v1 drop 10.0.0.1 " + end + " h", Reject::kKind},
      {"v1  block 10.0.0.1 " + end + " h", Reject::kKind},
      {"v1 Block 10.0.0.1 " + end + " h", Reject::kKind},
      // Addresses that other parsers would take.
      {"v1 block 010.0.0.1 " + end + " h", Reject::kAddress},
      {"v1 block 10.0.0.256 " + end + " h", Reject::kAddress},
      {"v1 block 10.0.1 " + end + " h", Reject::kAddress},
      {"v1 block 0x0a.0.0.1 " + end + " h", Reject::kAddress},
      {"v1 block 167772161 " + end + " h", Reject::kAddress},
      {"v1 block  10.0.0.1 " + end + " h", Reject::kAddress},
      {"v1 block 10.0.0.1", Reject::kAddress},
      {"v1 unblock 10.0.0.1", Reject::kAddress},
      // IPv6 prefixes: canonical CIDR text from /48 to /128, nothing else;
      // no IPv4 network.
      {"v1 block 2001:db8:1:2::/64 " + end + " h", Reject::kNone},
      {"v1 unblock 2001:db8::5/128 h", Reject::kNone},
      {"v1 unblock 2001:db8:1::/48 h", Reject::kNone},
      {"v1 unblock 2001:db8::/47 h", Reject::kAddress},
      {"v1 unblock ::/0 h", Reject::kAddress},
      {"v1 unblock 2001:db8::5 h", Reject::kAddress},
      {"v1 unblock 2001:DB8:1:2::/64 h", Reject::kAddress},
      {"v1 unblock 2001:db8:1:2:0:0:0:0/64 h", Reject::kAddress},
      {"v1 unblock 2001:db8:1:2::1/64 h", Reject::kAddress},
      {"v1 unblock 2001:db8:1:2::/064 h", Reject::kAddress},
      {"v1 unblock ::ffff:10.0.0.1/128 h", Reject::kNone},
      {"v1 unblock 10.0.0.0/24 h", Reject::kAddress},
      {"v1 unblock 10.0.0.1/32 h", Reject::kAddress},
      // End times.
      {"v1 block 10.0.0.1 0" + end + " h", Reject::kEndTime},
      {"v1 block 10.0.0.1 +" + end + " h", Reject::kEndTime},
      {"v1 block 10.0.0.1 " + end + ".5 h", Reject::kEndTime},
      {"v1 block 10.0.0.1 " + end, Reject::kEndTime},
      {"v1 block 10.0.0.1 -5 h", Reject::kEndTime},
      // Origins.
      {"v1 block 10.0.0.1 " + end + " ", Reject::kOrigin},
      {"v1 block 10.0.0.1 " + end + " h\n", Reject::kOrigin},
      {"v1 block 10.0.0.1 " + end + " h;rm", Reject::kOrigin},
      {"v1 unblock 10.0.0.1 " + origin64, Reject::kNone},
      {"v1 unblock 10.0.0.1 " + origin64 + "a", Reject::kOrigin},
      // Unknown fields.
      {"v1 block 10.0.0.1 " + end + " h extra", Reject::kExtraField},
      {"v1 block 10.0.0.1 " + end + " h ", Reject::kExtraField},
      {"v1 unblock 10.0.0.1 h " + end, Reject::kExtraField},
      {std::string(kMaxMessageBytes + 1, 'v'), Reject::kTooLong},
  };
  for (const Case& c : cases) {
    // Comparing names makes a failure readable, but two Reject values sharing a name would pass as
    // equal. EXPECT lets the remaining cases run after a mismatch.
    EXPECT_EQ(rejectName(parseMessage(c.text, kWindow).reject), std::string(rejectName(c.reject))) << c.text;
  }
}

}  // namespace
}  // namespace tw::fleet
