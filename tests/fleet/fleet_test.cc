// The fleet unit against a real redis-server on a unix socket: hosts in one
// process, each with its own Blocker over a FakeFirewall, its own log and
// its own connections.
#include "fleet/fleet.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fleet/redis_server.h"
#include "tests/support/addr.h"
#include "tests/support/fake_firewall.h"
#include "tests/support/recording_writer.h"
#include "tests/support/scratch_dir.h"

namespace tw::fleet {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

// Generous: CI may run this on two cores under a sanitizer.
constexpr auto kDeadline = 15s;

bool waitFor(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Host {
  Host(const std::string& name, const std::string& socket, std::function<void(AppConfig&, FleetSettings&)> tune) {
    config.BlockDuration = 10min;
    config.MaxActiveBlocks = 100;
    settings.redis.unixPath = socket;
    settings.name = name;
    settings.blockDuration = config.BlockDuration;
    settings.firstBackoff = 10ms;
    settings.maxBackoff = 50ms;
    settings.healthCheck = 200ms;
    if (tune) tune(config, settings);
    blocker = std::make_unique<Blocker>(fw, logger, config);
    fleet = std::make_unique<Fleet>(settings, *blocker, logger);
    blocker->setListener(fleet.get());
  }
  ~Host() { fleet->stop(); }

  bool dropped(const std::string& ip) const {
    const auto b = fw.blocked();
    return std::find(b.begin(), b.end(), ip) != b.end();
  }
  bool logged(const std::string& part) const {
    for (const std::string& m : writer.messages())
      if (m.find(part) != std::string::npos) return true;
    return false;
  }

  AppConfig config;
  FleetSettings settings;
  test::FakeFirewall fw;
  test::RecordingWriter writer;
  EventLogger logger{writer};
  std::unique_ptr<Blocker> blocker;
  std::unique_ptr<Fleet> fleet;
};

class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::redisServerAvailable()) GTEST_SKIP() << "redis-server not installed";
    server_.start();
  }
  std::unique_ptr<Host> host(const std::string& name,
                             std::function<void(AppConfig&, FleetSettings&)> tune = {}) {
    auto h = std::make_unique<Host>(name, server_.socket(), std::move(tune));
    h->fleet->start();
    return h;
  }
  // Waits until the host's subscription is on (it logs once it is).
  static void connected(const Host& h) {
    ASSERT_TRUE(waitFor([&] { return h.fleet->counters().connects > 0; }));
  }

  test::ScratchDir dir_;
  test::RedisServer server_{dir_};
};

// A block on one host reaches the others through their own block step, with
// one line naming the origin, and is not sent back; the operator's unblock
// follows it; the block's expiry on the origin is not an unblock for the
// others.
TEST_F(FleetTest, BlocksAndOperatorUnblocksReachEveryOtherHost) {
  auto a = host("web-1"), b = host("web-2"), c = host("web-3");
  connected(*a), connected(*b), connected(*c);

  EXPECT_EQ(a->blocker->block(test::addr("198.51.100.7")), BlockOutcome::kBlocked);
  ASSERT_TRUE(waitFor([&] { return b->dropped("198.51.100.7") && c->dropped("198.51.100.7"); }));
  EXPECT_TRUE(b->logged("Fleet host web-1 blocked IP 198.51.100.7; applying it here for 600 s"));
  EXPECT_TRUE(b->logged("Blocking IP: 198.51.100.7"));
  // B's and C's applied blocks are not published again: A blocks once.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a->fw.blocked().size(), 1u);
  EXPECT_EQ(b->fw.blocked().size(), 1u);

  ASSERT_TRUE(a->blocker->unblockNow(test::addr("198.51.100.7")).wasPending);
  ASSERT_TRUE(waitFor([&] { return !b->blocker->blocks(test::addr("198.51.100.7")) && !c->blocker->blocks(test::addr("198.51.100.7")); }));
  EXPECT_THAT(b->fw.unblocked(), Contains("198.51.100.7"));
  EXPECT_TRUE(b->logged("Fleet host web-1 unblocked IP 198.51.100.7"));
  test::RedisProbe probe(server_.socket());
  EXPECT_EQ(probe.run({"HEXISTS", "ternwatch:blocks", "198.51.100.7"}), "0");

  // An operator's block is shared too, for at most blockDuration (the
  // longest the others accept), however long it lasts here.
  ASSERT_TRUE(a->blocker->blockByOperator(test::addr("198.51.100.8"), 1h));
  ASSERT_TRUE(waitFor([&] { return b->dropped("198.51.100.8"); }));
  EXPECT_TRUE(b->logged("Fleet host web-1 blocked IP 198.51.100.8; applying it here for 600 s"));
}

// No member can make another block one of its whitelisted addresses or go
// past its bound; the bound's refusals are counted as local ones.
TEST_F(FleetTest, SharedBlocksKeepTheWhitelistAndTheBound) {
  auto a = host("a");
  auto b = host("b", [](AppConfig& c, FleetSettings&) {
    c.WhitelistedIPs = {"198.51.100.1"};
    c.MaxActiveBlocks = 2;
  });
  connected(*a), connected(*b);
  for (int i = 1; i <= 4; ++i) a->blocker->block(test::addr("198.51.100." + std::to_string(i)));
  ASSERT_TRUE(waitFor([&] { return a->fleet->counters().published == 4 && b->fw.blocked().size() == 2; }));
  // Give the last message time to arrive: it must still be refused.
  ASSERT_TRUE(waitFor([&] { return b->fleet->counters().whitelisted == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_THAT(b->fw.blocked(), ::testing::ElementsAre("198.51.100.2", "198.51.100.3"));
  b->blocker->reportTick();
  b->fleet->reportTick();
  EXPECT_TRUE(b->logged("Block limit reached: 1 blocks refused since the last tick (2 addresses blocked, limit 2)"));
  EXPECT_TRUE(b->logged("Fleet blocks of whitelisted addresses refused since the last tick: 1"));
}

// A host that joins late, and one that reconnects, applies the fleet's
// active blocks that have not ended; ended ones are cleared from the table.
TEST_F(FleetTest, LateHostAppliesActiveBlocksOnly) {
  test::RedisProbe probe(server_.socket());
  probe.run({"HSET", "ternwatch:blocks", "203.0.113.9", "v1 block 203.0.113.9 " + std::to_string(nowMs() + 60'000) + " old"});
  probe.run({"HSET", "ternwatch:blocks", "203.0.113.10", "v1 block 203.0.113.10 " + std::to_string(nowMs() - 1) + " old"});
  // A value that does not match its field is not applied.
  probe.run({"HSET", "ternwatch:blocks", "203.0.113.11", "v1 block 203.0.113.12 " + std::to_string(nowMs() + 60'000) + " old"});
  auto late = host("late");
  ASSERT_TRUE(waitFor([&] { return late->dropped("203.0.113.9"); }));
  ASSERT_TRUE(waitFor([&] { return probe.run({"HEXISTS", "ternwatch:blocks", "203.0.113.10"}) == "0"; }));
  EXPECT_FALSE(late->dropped("203.0.113.10"));
  EXPECT_FALSE(late->dropped("203.0.113.12"));
  EXPECT_EQ(late->fleet->counters().refused, 1u);
  EXPECT_TRUE(late->logged("applying it here for 60 s") || late->logged("applying it here for 59 s"));
}

// Whatever a member publishes, only canonical messages in the window become
// commands; the rest are counted by reason. Messages in its own name are
// ignored.
TEST_F(FleetTest, ForgedAndMalformedMessagesAreRefusedAndCounted) {
  auto b = host("b");
  connected(*b);
  test::RedisProbe probe(server_.socket());
  const std::string end = std::to_string(nowMs() + 60'000);
  const std::vector<std::string> bad = {
      "v1 block 010.0.0.1 " + end + " x",
      "v1 block 10.0.0.1 " + std::to_string(nowMs() - 1000) + " x",
      "v1 block 10.0.0.1 " + std::to_string(nowMs() + 3'600'000) + " x",
      "v1 block 10.0.0.1 " + end + " x evil",
      "v1 block 10.0.0.1 " + end + " x\r\nv1 block 10.0.0.2 " + end + " x",
      "v9 flush",
      std::string(1000, 'A'),
  };
  for (const std::string& m : bad) probe.run({"PUBLISH", "ternwatch:events", m});
  probe.run({"PUBLISH", "ternwatch:events", "v1 block 10.0.0.3 " + end + " b"});  // its own name
  probe.run({"PUBLISH", "ternwatch:events", "v1 block 10.0.0.4 " + end + " x"});  // a good one, last
  ASSERT_TRUE(waitFor([&] { return b->dropped("10.0.0.4"); }));
  EXPECT_EQ(b->fw.blocked(), std::vector<std::string>{"10.0.0.4"});
  EXPECT_EQ(b->fleet->counters().refused, bad.size());
  b->fleet->reportTick();
  EXPECT_TRUE(b->logged("Fleet messages refused since the last tick: 7 (too long 1, version 1, address 1, ended 1, "
                        "too far ahead 1, origin 1, extra field 1)"));
}

// Redis out of reach at start: the host blocks alone, says so once however
// many attempts fail, says once when it is connected, and then publishes
// what it blocked meanwhile.
TEST_F(FleetTest, UnreachableAtStartThenConnects) {
  server_.stop();
  auto a = host("a");
  EXPECT_EQ(a->blocker->block(test::addr("192.0.2.5")), BlockOutcome::kBlocked);
  EXPECT_TRUE(a->dropped("192.0.2.5"));
  // The backoff doubles from 10 ms and stops at 50 ms: 1 s holds about 22
  // attempts; left to double it would hold 7. An attempt at a missing
  // socket fails at once, so a slow machine makes no fewer.
  std::this_thread::sleep_for(1s);
  EXPECT_GE(a->fleet->counters().attempts, 12u);
  EXPECT_EQ(a->writer.count("Cannot reach redis at "), 1u);
  EXPECT_TRUE(a->logged("Cannot reach redis at " + server_.socket() + ": "));
  EXPECT_TRUE(a->logged("; retrying"));

  server_.start();
  test::RedisProbe probe(server_.socket());
  ASSERT_TRUE(waitFor([&] { return probe.run({"HEXISTS", "ternwatch:blocks", "192.0.2.5"}) == "1"; }));
  EXPECT_EQ(a->writer.count("Connected to redis at "), 1u);
  EXPECT_EQ(a->writer.count("Cannot reach redis at "), 1u);
}

// Redis killed and restarted empty: each host publishes its active blocks
// again, so a host that arrives afterwards still learns them; one outage
// line and one more connected line per host.
TEST_F(FleetTest, RedisRestartedEmptyGetsTheActiveBlocksBack) {
  auto a = host("a"), b = host("b");
  connected(*a), connected(*b);
  a->blocker->block(test::addr("198.51.100.20"));
  b->blocker->block(test::addr("198.51.100.21"));
  ASSERT_TRUE(waitFor([&] { return a->dropped("198.51.100.21") && b->dropped("198.51.100.20"); }));

  server_.stop();
  ASSERT_TRUE(waitFor([&] { return a->writer.count("Cannot reach redis at ") == 1; }));
  server_.start();
  test::RedisProbe probe(server_.socket());
  ASSERT_TRUE(waitFor([&] {
    return probe.run({"HEXISTS", "ternwatch:blocks", "198.51.100.20"}) == "1" &&
           probe.run({"HEXISTS", "ternwatch:blocks", "198.51.100.21"}) == "1";
  }));
  auto c = host("c");
  ASSERT_TRUE(waitFor([&] { return c->dropped("198.51.100.20") && c->dropped("198.51.100.21"); }));
  EXPECT_EQ(a->writer.count("Connected to redis at "), 2u);
  EXPECT_EQ(a->writer.count("Cannot reach redis at "), 1u);
  // What a and b applied for each other is not theirs to publish.
  EXPECT_THAT(probe.run({"HGET", "ternwatch:blocks", "198.51.100.20"}), ::testing::EndsWith(" a"));
}

// A wrong password: a clear error that names the user and never the
// password, retried with the rest of the outage; the host blocks alone.
TEST_F(FleetTest, WrongPasswordIsAClearErrorAndTheHostGoesOn) {
  server_.stop();
  test::RedisServer guarded(dir_, {"user default off", "user fleet on >right-secret ~* &* +@all"});
  guarded.start();
  auto a = std::make_unique<Host>("a", guarded.socket(), [](AppConfig&, FleetSettings& s) {
    s.user = "fleet";
    s.password = "wrong-secret";
  });
  a->fleet->start();
  ASSERT_TRUE(waitFor([&] { return a->logged("Cannot reach redis at "); }));
  EXPECT_TRUE(a->logged("authentication as user fleet refused: WRONGPASS"));
  for (const std::string& m : a->writer.messages()) EXPECT_THAT(m, ::testing::Not(HasSubstr("secret")));
  EXPECT_EQ(a->blocker->block(test::addr("192.0.2.9")), BlockOutcome::kBlocked);
  EXPECT_EQ(a->fleet->counters().connects, 0u);

  auto right = std::make_unique<Host>("b", guarded.socket(), [](AppConfig&, FleetSettings& s) {
    s.user = "fleet";
    s.password = "right-secret";
  });
  right->fleet->start();
  ASSERT_TRUE(waitFor([&] { return right->fleet->counters().connects == 1; }));
}

// Fleet-wide counting: a source that reached more than maxHosts hosts is
// blocked on all of them, logged with the count, though no host alone saw
// it over its limit.
TEST_F(FleetTest, SourceSeenByMoreThanMaxHostsIsBlockedEverywhere) {
  auto tune = [](AppConfig&, FleetSettings& s) { s.maxHosts = 2; };
  auto a = host("a", tune), b = host("b", tune), c = host("c", tune);
  connected(*a), connected(*b), connected(*c);
  const std::uint32_t src = test::addr("240.0.0.77");
  a->fleet->counted(src);
  b->fleet->counted(src);
  test::RedisProbe probe(server_.socket());
  ASSERT_TRUE(waitFor([&] { return probe.run({"SCARD", "ternwatch:seen:240.0.0.77"}) == "2"; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(a->fw.blocked().empty() && b->fw.blocked().empty());  // two hosts is not more than two

  c->fleet->counted(src);
  ASSERT_TRUE(waitFor([&] { return a->dropped("240.0.0.77") && b->dropped("240.0.0.77") && c->dropped("240.0.0.77"); }));
  EXPECT_TRUE(c->logged("IP 240.0.0.77 was seen by 3 hosts of the fleet (more than 2), blocking it on every host"));
  const std::string ttl = probe.run({"TTL", "ternwatch:seen:240.0.0.77"});
  EXPECT_GT(std::stoll(ttl), 590);
  EXPECT_LE(std::stoll(ttl), 600);
}

}  // namespace
}  // namespace tw::fleet
