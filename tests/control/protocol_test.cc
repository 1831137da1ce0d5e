/*
 * Checks the control protocol's text form from both ends, with tables of request lines and their
 * exact results. Accepted lines go through parseRequest, back to text through formatRequest, and
 * through parseRequest again, and the two requests must agree. Parsed addresses are then handed to
 * resolveUnit, which applies the IPv6 settings and yields a unit or an error. Refused lines and
 * resolve failures are compared by their full message, so rewording an error means changing its
 * row here. Answers make the same trip from okAnswer and errorAnswer into parseAnswer.
 */
#include "control/protocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/addr.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using Kind = Request::Kind;

struct GoodCase {
  const char* line;
  Kind kind;
  bool json;
  const char* ip;  // nullptr: none
  std::optional<Duration> duration;
};

TEST(ParseRequest, AcceptedLinesAndTheirRoundTrip) {
  const GoodCase cases[] = {
      {"status", Kind::kStatus, false, nullptr, {}},
      {"status json", Kind::kStatus, true, nullptr, {}},
      {"reload", Kind::kReload, false, nullptr, {}},
      {"metrics", Kind::kMetrics, false, nullptr, {}},
      {"unblock 198.51.100.7", Kind::kUnblock, false, "198.51.100.7", {}},
      {"unblock 0.0.0.0", Kind::kUnblock, false, "0.0.0.0", {}},
      {"block 255.255.255.255", Kind::kBlock, false, "255.255.255.255", {}},
      {"block 10.0.0.1 90m", Kind::kBlock, false, "10.0.0.1", 90min},
      {"block 10.0.0.1 1h30m", Kind::kBlock, false, "10.0.0.1", 90min},
      {"block 10.0.0.1 1ns", Kind::kBlock, false, "10.0.0.1", 1ns},
  };
  for (const GoodCase& c : cases) {
    Result<Request> r = parseRequest(c.line);
    // The text after << is evaluated only when the assertion fails, so error() is not asked of a
    // successful result. ASSERT leaves the whole test, since the lines below dereference r; the
    // remaining rows are then not run.
    ASSERT_TRUE(r.has_value()) << c.line << ": " << r.error().message();
    EXPECT_EQ(r->kind, c.kind) << c.line;
    EXPECT_EQ(r->json, c.json) << c.line;
    // With nullptr the request's ip is left unchecked, not required to be empty.
    if (c.ip != nullptr) {
      EXPECT_EQ(r->ip, Unit::ipv4(test::addr(c.ip))) << c.line;
    }
    EXPECT_EQ(r->duration, c.duration) << c.line;
    // What the client sends for it reads back as the same request.
    Result<Request> again = parseRequest(formatRequest(*r));
    ASSERT_TRUE(again.has_value()) << formatRequest(*r);
    EXPECT_EQ(again->kind, r->kind);
    EXPECT_EQ(again->json, r->json);
    EXPECT_EQ(again->ip, r->ip);
    EXPECT_EQ(again->duration, r->duration);
    // The duration's text travels as the operator wrote it, for the log.
    EXPECT_EQ(r->durationText, c.duration ? std::string(c.line).substr(std::string(c.line).rfind(' ') + 1) : "");
    EXPECT_EQ(again->durationText, r->durationText);
  }
}

// IPv6 addresses and prefixes: read in any spelling, written back in the
// canonical one, and turned into the daemon's unit by its settings.
TEST(ParseRequest, Ipv6AddressesAndPrefixes) {
  struct Case {
    const char* line;
    // A bare address parses to a /128 unit, whatever prefix the daemon is set to; widening it is
    // left to resolveUnit.
    const char* unit;  // as parsed
    const char* formatted;
  };
  const Case cases[] = {
      {"block 2001:db8:1:2::7", "2001:db8:1:2::7/128", "block 2001:db8:1:2::7"},
      {"block 2001:DB8:1:2:0:0:0:7 90m", "2001:db8:1:2::7/128", "block 2001:db8:1:2::7 90m"},
      {"unblock 2001:db8:1:2::/64", "2001:db8:1:2::/64", "unblock 2001:db8:1:2::/64"},
      {"unblock 2001:db8::7/128", "2001:db8::7/128", "unblock 2001:db8::7/128"},
      {"unblock ::ffff:10.0.0.1", "::ffff:10.0.0.1/128", "unblock ::ffff:10.0.0.1"},
  };
  for (const Case& c : cases) {
    Result<Request> r = parseRequest(c.line);
    ASSERT_TRUE(r.has_value()) << c.line << ": " << r.error().message();
    EXPECT_EQ(r->ip, test::unit(c.unit)) << c.line;
    EXPECT_EQ(formatRequest(*r), c.formatted);
    Result<Request> again = parseRequest(formatRequest(*r));
    ASSERT_TRUE(again.has_value()) << c.line;
    EXPECT_EQ(again->ip, r->ip);
    // The unit alone cannot tell a bare address from one written with /128, as both parse to /128.
    // The difference must survive the trip because it changes the result: with a prefix of 64,
    // 2001:db8:1:2::7 resolves to 2001:db8:1:2::/64, while 2001:db8:1:2::7/128 stays a single
    // address.
    EXPECT_EQ(again->bareIpv6, r->bareIpv6);
  }

  struct Resolve {
    const char* line;
    bool ipv6;
    int prefix;
    const char* want;  // the unit, or the error
  };
  // A bare IPv6 address is cut to the configured prefix: at 48, 2001:db8:1:2::7 loses its fourth
  // group and becomes 2001:db8:1::/48. A written length is not adjusted; it has to equal that
  // prefix or 128. IPv4 units come out the same under either setting.
  const Resolve resolves[] = {
      {"block 198.51.100.7", false, 64, "198.51.100.7"},
      {"block 198.51.100.7", true, 56, "198.51.100.7"},
      {"block 2001:db8:1:2::7", true, 64, "2001:db8:1:2::/64"},
      {"block 2001:db8:1:2::7", true, 48, "2001:db8:1::/48"},
      {"block 2001:db8:1:2::7", true, 128, "2001:db8:1:2::7/128"},
      {"unblock 2001:db8:1:2::/64", true, 64, "2001:db8:1:2::/64"},
      {"unblock 2001:db8:1:2::7/128", true, 64, "2001:db8:1:2::7/128"},
      {"unblock 2001:db8:1::/48", true, 64, "unblock: prefix length 48 is neither ipv6Prefix (64) nor 128"},
      {"block 2001:db8:1:2::7", false, 64, "block: IPv6 addresses need ipv6: true"},
      {"unblock 2001:db8:1:2::/64", false, 64, "unblock: IPv6 addresses need ipv6: true"},
      // A network block is lifted by its CIDR; none is made by hand.
      {"unblock 198.51.100.0/24", false, 64, "198.51.100.0/24"},
      {"block 198.51.100.0/24", false, 64, "block: a network is blocked only by networkBlocks; unblock takes one"},
  };
  for (const Resolve& c : resolves) {
    Result<Request> r = parseRequest(c.line);
    // Rows that expect an error must parse too: those refusals depend on the settings, which only
    // resolveUnit is given.
    ASSERT_TRUE(r.has_value()) << c.line;
    Result<Unit> u = resolveUnit(*r, c.ipv6, c.prefix);
    // Unit and error are compared as one string, so a row that wrongly succeeds prints the unit it
    // got.
    EXPECT_EQ(u ? unitString(*u) : u.error().message(), c.want) << c.line;
  }
  // With networkBlocks, an unblock takes an IPv6 network of its prefix.
  Result<Request> net = parseRequest("unblock 2001:db8:1::/48");
  ASSERT_TRUE(net.has_value());
  // The fourth argument is what admits this line: the same /48 is refused in the table above,
  // where the call leaves it out.
  Result<Unit> u = resolveUnit(*net, true, 64, 48);
  EXPECT_EQ(u ? unitString(*u) : u.error().message(), "2001:db8:1::/48");
}

TEST(ParseRequest, RefusedLines) {
  // The message also shows which check came first. Four words with a surplus one name it as
  // unexpected, while a fifth word, or a leading, trailing or doubled space, makes the whole line
  // malformed. Quoted input is escaped, so a tab appears as the four characters \x09.
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty request"},
      {"stats", "unknown request \"stats\""},
      {"STATUS", "unknown request \"STATUS\""},
      {"status xml", "status: unexpected argument \"xml\""},
      {"status json json", "status: unexpected argument \"json\""},
      {"status  json", "malformed request \"status  json\""},
      {" status", "malformed request \" status\""},
      {"status ", "malformed request \"status \""},
      {"reload now", "reload: unexpected argument \"now\""},
      {"unblock", "unblock: missing address"},
      // Addresses that are not canonical dotted decimal never reach a command.
      {"unblock 01.2.3.4", "unblock: invalid address \"01.2.3.4\" (not canonical dotted decimal)"},
      {"unblock 1.2.3", "unblock: invalid address \"1.2.3\" (not canonical dotted decimal)"},
      {"unblock 256.1.1.1", "unblock: invalid address \"256.1.1.1\" (not canonical dotted decimal)"},
      {"unblock 1.2.3.4/32", "unblock: invalid address \"1.2.3.4/32\" (not canonical dotted decimal)"},
      {"unblock 198.51.100.7/24", "unblock: invalid address \"198.51.100.7/24\" (not canonical dotted decimal)"},
      {"unblock -s", "unblock: invalid address \"-s\" (not canonical dotted decimal)"},
      {"block 1.2.3.4\t", "block: invalid address \"1.2.3.4\\x09\" (not canonical dotted decimal)"},
      {"unblock 1.2.3.4 5.6.7.8", "unblock: unexpected argument \"5.6.7.8\""},
      {"block 1.2.3.4 90", "block: time: missing unit in duration \"90\""},
      {"block 1.2.3.4 0s", "block: duration must be positive"},
      {"block 1.2.3.4 -5m", "block: duration must be positive"},
      {"block 1.2.3.4 5m x", "block: unexpected argument \"x\""},
      {"block 1.2.3.4 5m x y", "malformed request \"block 1.2.3.4 5m x y\""},
      // IPv6: any spelling of the address, a decimal length, no host bit.
      {"block 2001:db8::g", "block: invalid address \"2001:db8::g\" (not an IPv6 address or prefix)"},
      {"block 2001:db8:::1", "block: invalid address \"2001:db8:::1\" (not an IPv6 address or prefix)"},
      {"block 2001:db8::/129", "block: invalid address \"2001:db8::/129\" (not an IPv6 address or prefix)"},
      {"block 2001:db8::/064", "block: invalid address \"2001:db8::/064\" (not an IPv6 address or prefix)"},
      {"block 2001:db8::/", "block: invalid address \"2001:db8::/\" (not an IPv6 address or prefix)"},
      {"block fe80::1%eth0", "block: invalid address \"fe80::1%eth0\" (not an IPv6 address or prefix)"},
      {"unblock 2001:db8::1/64",
       "unblock: invalid address \"2001:db8::1/64\" (host bits set; the prefix is 2001:db8::/64)"},
  };
  for (const auto& [line, error] : cases) {
    Result<Request> r = parseRequest(line);
    ASSERT_FALSE(r.has_value()) << line;
    EXPECT_EQ(r.error().message(), error) << line;
  }
}

// The payload must come back unchanged, inner and final newlines included for an ok answer and
// none added to an error. Beginning with a known word is not enough: "ok" and "error cut short"
// are both refused, so a truncated answer is not taken for a complete one.
TEST(ParseAnswer, BothFormsAndNothingElse) {
  Result<Answer> good = parseAnswer(okAnswer("line 1\nline 2\n"));
  ASSERT_TRUE(good.has_value());
  EXPECT_TRUE(good->ok);
  EXPECT_EQ(good->text, "line 1\nline 2\n");
  Result<Answer> bad = parseAnswer(errorAnswer("refused: 10.0.0.1 is whitelisted"));
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE(bad->ok);
  EXPECT_EQ(bad->text, "refused: 10.0.0.1 is whitelisted");
  for (const char* junk : {"", "ok", "error cut short", "OK\n", "HTTP/1.1 200 OK\r\n"})
    EXPECT_FALSE(parseAnswer(junk).has_value()) << junk;
}

}  // namespace
}  // namespace tw
