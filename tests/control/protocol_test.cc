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
    ASSERT_TRUE(r.has_value()) << c.line << ": " << r.error().message();
    EXPECT_EQ(r->kind, c.kind) << c.line;
    EXPECT_EQ(r->json, c.json) << c.line;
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

TEST(ParseRequest, RefusedLines) {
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
      {"unblock -s", "unblock: invalid address \"-s\" (not canonical dotted decimal)"},
      {"block 1.2.3.4\t", "block: invalid address \"1.2.3.4\\x09\" (not canonical dotted decimal)"},
      {"unblock 1.2.3.4 5.6.7.8", "unblock: unexpected argument \"5.6.7.8\""},
      {"block 1.2.3.4 90", "block: time: missing unit in duration \"90\""},
      {"block 1.2.3.4 0s", "block: duration must be positive"},
      {"block 1.2.3.4 -5m", "block: duration must be positive"},
      {"block 1.2.3.4 5m x", "block: unexpected argument \"x\""},
      {"block 1.2.3.4 5m x y", "malformed request \"block 1.2.3.4 5m x y\""},
  };
  for (const auto& [line, error] : cases) {
    Result<Request> r = parseRequest(line);
    ASSERT_FALSE(r.has_value()) << line;
    EXPECT_EQ(r.error().message(), error) << line;
  }
}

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
