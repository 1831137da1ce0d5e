// The fleet unit against a real redis-server on a unix socket: hosts in one
// process, each with its own Blocker over a FakeFirewall, its own log and
// its own connections.
#include "fleet/fleet.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/fleet/fleet_host.h"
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

// A member whose Redis is the test's server; `tune` may change the rest.
struct Host : test::FleetHost {
  Host(const std::string& name, const std::string& socket, std::function<void(AppConfig&, FleetSettings&)> tune)
      : FleetHost([&](AppConfig& c, FleetSettings& s) {
          s.redis.unixPath = socket;
          s.name = name;
          if (tune) tune(c, s);
        }) {}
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

  EXPECT_EQ(a->blocker->block(Unit::ipv4(test::addr("198.51.100.7"))), BlockOutcome::kBlocked);
  ASSERT_TRUE(waitFor([&] { return b->dropped("198.51.100.7") && c->dropped("198.51.100.7"); }));
  EXPECT_TRUE(b->logged("Fleet host web-1 blocked IP 198.51.100.7; applying it here for 600 s"));
  EXPECT_TRUE(b->logged("Blocking IP: 198.51.100.7"));
  // B's and C's applied blocks are not published again: A blocks once.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a->fw.blocked().size(), 1u);
  EXPECT_EQ(b->fw.blocked().size(), 1u);

  ASSERT_TRUE(a->blocker->unblockNow(Unit::ipv4(test::addr("198.51.100.7"))).wasPending);
  ASSERT_TRUE(waitFor([&] { return !b->blocker->blocks(Unit::ipv4(test::addr("198.51.100.7"))) && !c->blocker->blocks(Unit::ipv4(test::addr("198.51.100.7"))); }));
  EXPECT_THAT(b->fw.unblocked(), Contains("198.51.100.7"));
  EXPECT_TRUE(b->logged("Fleet host web-1 unblocked IP 198.51.100.7"));
  test::RedisProbe probe(server_.socket());
  EXPECT_EQ(probe.run({"HEXISTS", "ternwatch:blocks", "198.51.100.7"}), "0");

  // An operator's block is shared too, for at most blockDuration (the
  // longest the others accept), however long it lasts here.
  ASSERT_TRUE(a->blocker->blockByOperator(Unit::ipv4(test::addr("198.51.100.8")), 1h));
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
  for (int i = 1; i <= 4; ++i) a->blocker->block(Unit::ipv4(test::addr("198.51.100." + std::to_string(i))));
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

// IPv6 prefixes travel in CIDR form: a host with ipv6 on applies them, one
// with it off refuses them as addresses it cannot parse, and counts them.
TEST_F(FleetTest, Ipv6PrefixesReachOnlyHostsThatBlockIpv6) {
  auto a = host("a", [](AppConfig& c, FleetSettings& s) { c.Ipv6 = s.ipv6 = true; });
  auto six = host("six", [](AppConfig& c, FleetSettings& s) { c.Ipv6 = s.ipv6 = true; });
  auto four = host("four");
  connected(*a), connected(*six), connected(*four);
  const Unit prefix = test::unit("2001:db8:1:2::/64");
  EXPECT_EQ(a->blocker->block(prefix), BlockOutcome::kBlocked);
  ASSERT_TRUE(waitFor([&] { return six->dropped("2001:db8:1:2::/64"); }));
  EXPECT_TRUE(six->logged("Fleet host a blocked IP 2001:db8:1:2::/64; applying it here for 600 s"));
  ASSERT_TRUE(waitFor([&] { return four->fleet->counters().refused == 1; }));
  EXPECT_TRUE(four->fw.blocked().empty());
  four->fleet->reportTick();
  EXPECT_TRUE(four->logged("Fleet messages refused since the last tick: 1 (address 1)"));
  test::RedisProbe probe(server_.socket());
  EXPECT_EQ(probe.run({"HEXISTS", "ternwatch:blocks", "2001:db8:1:2::/64"}), "1");

  ASSERT_TRUE(a->blocker->unblockNow(prefix).wasPending);
  ASSERT_TRUE(waitFor([&] { return !six->blocker->blocks(prefix); }));
  EXPECT_TRUE(six->logged("Fleet host a unblocked IP 2001:db8:1:2::/64"));
}

// Redis out of reach at start: the host blocks alone, says so once however
// many attempts fail, says once when it is connected, and then publishes
// what it blocked meanwhile.
TEST_F(FleetTest, UnreachableAtStartThenConnects) {
  server_.stop();
  auto a = host("a");
  EXPECT_EQ(a->blocker->block(Unit::ipv4(test::addr("192.0.2.5"))), BlockOutcome::kBlocked);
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
  a->blocker->block(Unit::ipv4(test::addr("198.51.100.20")));
  b->blocker->block(Unit::ipv4(test::addr("198.51.100.21")));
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
  EXPECT_EQ(a->blocker->block(Unit::ipv4(test::addr("192.0.2.9"))), BlockOutcome::kBlocked);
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
  a->fleet->counted(Unit::ipv4(src));
  b->fleet->counted(Unit::ipv4(src));
  test::RedisProbe probe(server_.socket());
  ASSERT_TRUE(waitFor([&] { return probe.run({"SCARD", "ternwatch:seen:240.0.0.77"}) == "2"; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(a->fw.blocked().empty() && b->fw.blocked().empty());  // two hosts is not more than two

  c->fleet->counted(Unit::ipv4(src));
  ASSERT_TRUE(waitFor([&] { return a->dropped("240.0.0.77") && b->dropped("240.0.0.77") && c->dropped("240.0.0.77"); }));
  EXPECT_TRUE(c->logged("IP 240.0.0.77 was seen by 3 hosts of the fleet (more than 2), blocking it on every host"));
  const std::string ttl = probe.run({"TTL", "ternwatch:seen:240.0.0.77"});
  EXPECT_GT(std::stoll(ttl), 590);
  EXPECT_LE(std::stoll(ttl), 600);
}

// --- A hostile member, or a server that answers oddly -------------------------

// A server that drops the subscription right after each connect (here a
// client kill every 20 ms for 3 s) gets one join per backoff step: the
// backoff is kept until a connection has lasted one health-check period,
// and every loss is followed by a pause. Without that it was over 100 joins,
// each publishing this host's blocks and reading the table again.
TEST_F(FleetTest, ConnectionsKilledAtOnceAreRetriedWithBackoff) {
  auto a = host("a", [](AppConfig&, FleetSettings& s) {
    s.firstBackoff = 100ms;
    s.maxBackoff = 5s;
    s.healthCheck = 1s;
  });
  connected(*a);
  test::RedisProbe probe(server_.socket());
  const std::uint64_t before = a->fleet->counters().connects;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    probe.run({"CLIENT", "KILL", "TYPE", "pubsub"});
    std::this_thread::sleep_for(20ms);
  }
  const std::uint64_t joins = a->fleet->counters().connects - before;
  EXPECT_GE(joins, 1u);  // the kills did reach the host
  EXPECT_LE(joins, 10u);
  EXPECT_LE(a->writer.count("Connected to redis at "), joins + 2);
  std::printf("joins while every connection was killed at once for 3 s: %llu\n", static_cast<unsigned long long>(joins));
  // Left alone, it is subscribed again (the backoff may be near 3 s now).
  ASSERT_TRUE(waitFor([&] { return probe.run({"PUBSUB", "NUMSUB", "ternwatch:events"}) == "ternwatch:events\n1"; }));
}

// A string stored at one source's counting key costs that source's count
// only: the others of its batch are counted, and the connection holds.
TEST_F(FleetTest, PoisonedCountingKeyLeavesTheRestOfTheBatchCounted) {
  auto tune = [](AppConfig&, FleetSettings& s) { s.maxHosts = 1; };
  auto a = host("a", tune), b = host("b", tune);
  connected(*a), connected(*b);
  test::RedisProbe probe(server_.socket());
  probe.run({"SET", "ternwatch:seen:240.0.0.5", "poison"});
  const std::vector<std::uint32_t> batch = {test::addr("240.0.0.4"), test::addr("240.0.0.5"), test::addr("240.0.0.6")};
  for (Host* h : {a.get(), b.get()})
    for (std::uint32_t ip : batch) h->fleet->counted(Unit::ipv4(ip));
  ASSERT_TRUE(waitFor([&] {
    return a->dropped("240.0.0.4") && a->dropped("240.0.0.6") && b->dropped("240.0.0.4") && b->dropped("240.0.0.6");
  }));
  EXPECT_FALSE(a->dropped("240.0.0.5") || b->dropped("240.0.0.5"));
  EXPECT_EQ(probe.run({"GET", "ternwatch:seen:240.0.0.5"}), "poison");
  for (Host* h : {a.get(), b.get()}) {
    EXPECT_EQ(h->fleet->counters().connects, 1u);
    EXPECT_EQ(h->fleet->counters().failedReports, 0u);
    EXPECT_EQ(h->writer.count("Cannot reach redis at "), 0u);
  }
}

// An error reply to the counting script (here a user not allowed EVAL) is a
// failed batch: counted, logged once per tick with the server's text, and
// the connection stays, so blocks are still shared.
TEST_F(FleetTest, CountingErrorIsAFailedBatchNotALostConnection) {
  server_.stop();
  test::RedisServer guarded(dir_, {"user default off", "user fleet on >pw ~* &* +@all -eval"});
  guarded.start();
  auto tune = [](AppConfig&, FleetSettings& s) {
    s.user = "fleet";
    s.password = "pw";
    s.maxHosts = 1;
  };
  auto a = std::make_unique<Host>("a", guarded.socket(), tune);
  auto b = std::make_unique<Host>("b", guarded.socket(), tune);
  a->fleet->start();
  b->fleet->start();
  connected(*a), connected(*b);
  a->fleet->counted(Unit::ipv4(test::addr("240.0.0.8")));
  ASSERT_TRUE(waitFor([&] { return a->fleet->counters().failedReports == 1; }));
  a->fleet->counted(Unit::ipv4(test::addr("240.0.0.9")));
  ASSERT_TRUE(waitFor([&] { return a->fleet->counters().failedReports == 2; }));
  a->fleet->reportTick();
  a->fleet->reportTick();  // nothing new: no second line
  EXPECT_EQ(a->writer.count("Fleet counting failed since the last tick: 2 batches (last error: NOPERM "), 1u);
  EXPECT_EQ(a->writer.count("Fleet counting failed"), 1u);
  EXPECT_EQ(a->writer.count("Cannot reach redis at "), 0u);
  EXPECT_EQ(a->fleet->counters().connects, 1u);
  a->blocker->block(Unit::ipv4(test::addr("198.51.100.50")));
  EXPECT_TRUE(waitFor([&] { return b->dropped("198.51.100.50"); }));
}

// A member that stores something other than a hash at the table's key
// makes every table read and write fail: a host joining later could never
// catch up, so each error reply is counted and logged once per tick with
// the server's text, and the connection stays.
TEST_F(FleetTest, TableErrorRepliesAreCountedAndLogged) {
  test::RedisProbe probe(server_.socket());
  probe.run({"SET", "ternwatch:blocks", "x"});
  auto a = host("a"), b = host("b");
  connected(*a), connected(*b);
  EXPECT_EQ(a->fleet->counters().failedTableRequests, 1u);  // the join's read
  a->blocker->block(Unit::ipv4(test::addr("198.51.100.70")));
  ASSERT_TRUE(waitFor([&] { return b->dropped("198.51.100.70"); }));  // the channel still works
  ASSERT_TRUE(waitFor([&] { return a->fleet->counters().failedTableRequests == 2; }));  // the HSET
  a->fleet->reportTick();
  a->fleet->reportTick();  // nothing new: no second line
  EXPECT_EQ(a->writer.count("Fleet table failed since the last tick: 2 requests (last error: WRONGTYPE "), 1u);
  EXPECT_EQ(a->writer.count("Fleet table failed"), 1u);
  EXPECT_EQ(a->writer.count("Cannot reach redis at "), 0u);
  EXPECT_EQ(a->fleet->counters().connects, 1u);
  // With the table sound again, a tick logs nothing.
  probe.run({"DEL", "ternwatch:blocks"});
  a->blocker->block(Unit::ipv4(test::addr("198.51.100.71")));
  ASSERT_TRUE(waitFor([&] { return probe.run({"HEXISTS", "ternwatch:blocks", "198.51.100.71"}) == "1"; }));
  a->fleet->reportTick();
  EXPECT_EQ(a->writer.count("Fleet table failed"), 1u);
}

// An error reply to the health check's PING (here a user not allowed it;
// a server still loading answers -LOADING) is a lost connection: the
// outage line, then a join again after the backoff.
TEST_F(FleetTest, HealthCheckErrorReplyIsALostConnection) {
  server_.stop();
  test::RedisServer guarded(dir_, {"user default off", "user fleet on >pw ~* &* +@all -ping"});
  guarded.start();
  auto a = std::make_unique<Host>("a", guarded.socket(), [](AppConfig&, FleetSettings& s) {
    s.user = "fleet";
    s.password = "pw";
  });
  a->fleet->start();
  ASSERT_TRUE(waitFor([&] { return a->fleet->counters().connects >= 2; }));
  EXPECT_TRUE(a->logged("Cannot reach redis at " + guarded.socket() + ": health check answered: NOPERM "));
  EXPECT_EQ(a->writer.count("Cannot reach redis at "), 1u);
}

// Peak resident memory of a child process that starts one host against the
// table as it is, waits for the join, and counts what it applied.
struct JoinFigures {
  long peakKiB = 0;
  std::uint64_t applied = 0;
};
// Whether a test measures peak memory: a sanitizer keeps freed memory
// aside, so a peak would measure that instead (and the thread sanitizer
// starts no threads after a fork).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPeakMemoryMeasured = false;
#else
constexpr bool kPeakMemoryMeasured = true;
#endif

// Runs `run` in a child process and hands back the plain record it made
// (what a child measures of its own memory is not mixed with this one's).
template <typename Figures, typename Run>
Figures inChildProcess(Run run) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const Figures out = run();
    (void)!::write(fds[1], &out, sizeof out);
    ::_exit(0);
  }
  ::close(fds[1]);
  Figures got;
  if (::read(fds[0], &got, sizeof got) != sizeof got) got = {};
  ::close(fds[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return got;
}

// This process's peak resident memory (VmHWM), in KiB.
long peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

JoinFigures joinInChild(const std::string& socket) {
  return inChildProcess<JoinFigures>([&socket] {
    JoinFigures out;
    {
      Host h("rss", socket, [](AppConfig& c, FleetSettings&) { c.MaxActiveBlocks = 100; });
      h.fleet->start();
      waitFor([&] { return h.fleet->counters().connects > 0; });
      out.applied = h.fleet->counters().applied;
      out.peakKiB = peakResidentKiB();
    }
    return out;
  });
}

// Writes `n` active entries (10.x.y.z) and `ended` ended ones (11.x.y.z)
// into the table, server side, so the test process itself stays small.
void fillTable(test::RedisProbe& probe, int n, int ended) {
  const char* script =
      "local function fill(first, count, endMs) "
      "for i = 0, count - 1 do "
      "local ip = string.format('%d.%d.%d.%d', first, math.floor(i / 65536), math.floor(i / 256) % 256, i % 256) "
      "redis.call('HSET', KEYS[1], ip, 'v1 block ' .. ip .. ' ' .. endMs .. ' far') end end "
      "fill(10, tonumber(ARGV[1]), ARGV[3]) fill(11, tonumber(ARGV[2]), ARGV[4]) return 1";
  probe.run({"EVAL", script, "1", "ternwatch:blocks", std::to_string(n), std::to_string(ended),
             std::to_string(nowMs() + 60'000), std::to_string(nowMs() - 1)});
}

// A table of 100,000 entries is read a page at a time: the bound of 100 is
// filled and no more, one origin line is written per block applied and none
// for the refused, the ended entries are deleted on the way, and the join
// holds about as much memory as with an empty table (with the whole table
// read in one reply it held the reply's 200,000 strings at once).
TEST_F(FleetTest, LargeTableIsReadInPagesWithinTheBound) {
  test::RedisProbe probe(server_.socket());
  const bool measure = kPeakMemoryMeasured;
  JoinFigures empty;
  if (measure) empty = joinInChild(server_.socket());
  fillTable(probe, 100'000, 2'000);
  ASSERT_EQ(probe.run({"HLEN", "ternwatch:blocks"}), "102000");

  auto a = host("a", [](AppConfig& c, FleetSettings&) { c.MaxActiveBlocks = 100; });
  connected(*a);
  EXPECT_EQ(a->fleet->counters().applied, 100u);
  EXPECT_EQ(a->fw.blocked().size(), 100u);
  EXPECT_EQ(a->writer.count("Fleet host far blocked IP 10."), 100u);
  // Each applied block: its origin line, redirect, drop and unblock time;
  // and the connected line.
  EXPECT_LE(a->writer.messages().size(), 4u * 100u + 1u);
  EXPECT_EQ(probe.run({"HLEN", "ternwatch:blocks"}), "100000");
  a->blocker->reportTick();
  EXPECT_TRUE(a->logged("Block limit reached: 99900 blocks refused since the last tick (100 addresses blocked, limit 100)"));

  if (!measure) return;
  const JoinFigures full = joinInChild(server_.socket());
  ASSERT_GT(empty.peakKiB, 0);
  EXPECT_EQ(empty.applied, 0u);
  EXPECT_EQ(full.applied, 100u);
  EXPECT_LT(full.peakKiB, 2 * empty.peakKiB) << "empty table " << empty.peakKiB << " KiB, full " << full.peakKiB
                                             << " KiB";
  std::printf("peak RSS of a join: empty table %ld KiB, 100,000 entries %ld KiB\n", empty.peakKiB, full.peakKiB);
}

// A member may store values of any size (up to the server's 512 MiB) in
// the table and publish messages as long: a message is at most
// kMaxMessageBytes, so a longer one is refused without being held. Eight
// 16 MiB values (128 MiB) beside one valid entry keep the join's peak
// within twice an empty table's, and the valid entry is still applied.
TEST_F(FleetTest, OversizedTableValuesAreNotHeld) {
  test::RedisProbe probe(server_.socket());
  const bool measure = kPeakMemoryMeasured;
  JoinFigures empty;
  if (measure) empty = joinInChild(server_.socket());
  probe.run({"EVAL",
             "for i = 1, 8 do redis.call('HSET', KEYS[1], '10.9.9.' .. i, string.rep('v', 16 * 1024 * 1024)) end "
             "return 1",
             "1", "ternwatch:blocks"});
  const std::string ok = "v1 block 10.9.8.1 " + std::to_string(nowMs() + 60'000) + " far";
  probe.run({"HSET", "ternwatch:blocks", "10.9.8.1", ok});
  auto a = host("a");
  connected(*a);
  EXPECT_TRUE(a->dropped("10.9.8.1"));
  EXPECT_EQ(a->fleet->counters().refused, 8u);
  if (!measure) return;
  const JoinFigures full = joinInChild(server_.socket());
  ASSERT_GT(empty.peakKiB, 0);
  EXPECT_LT(full.peakKiB, 2 * empty.peakKiB) << "empty table " << empty.peakKiB << " KiB, with 128 MiB of values "
                                             << full.peakKiB << " KiB";
}

// A message on the channel is at most kMaxMessageBytes: one of 8 MiB is not
// gathered whole (each host would hold it, and the server lets a member send
// up to its output limit, 32 MiB by default). The subscription is dropped
// once a reply has grown past 64 KiB, and the host joins again.
TEST_F(FleetTest, OversizedChannelMessageEndsTheSubscription) {
  auto a = host("a");
  connected(*a);
  test::RedisProbe probe(server_.socket());
  probe.run({"PUBLISH", "ternwatch:events", std::string(8 << 20, 'v')});
  ASSERT_TRUE(waitFor([&] { return a->fleet->counters().connects >= 2; }));
  EXPECT_TRUE(a->logged("a reply of more than 65536 bytes on the subscription; retrying"));
}

// Origins are not authenticated: an unblock in any name lifts only what
// this host applied for the fleet, never what it detected itself or what
// its operator asked for.
TEST_F(FleetTest, ForgedUnblockLiftsOnlyBlocksAppliedForTheFleet) {
  auto a = host("a"), b = host("b");
  connected(*a), connected(*b);
  const std::uint32_t detected = test::addr("198.51.100.60"), byOperator = test::addr("198.51.100.61"),
                      shared = test::addr("198.51.100.62");
  b->blocker->block(Unit::ipv4(detected));
  ASSERT_TRUE(b->blocker->blockByOperator(Unit::ipv4(byOperator), 1h));
  a->blocker->block(Unit::ipv4(shared));
  ASSERT_TRUE(waitFor([&] {
    return b->blocker->blocks(Unit::ipv4(shared)) && a->blocker->blocks(Unit::ipv4(detected)) && a->blocker->blocks(Unit::ipv4(byOperator));
  }));
  test::RedisProbe probe(server_.socket());
  for (const char* ip : {"198.51.100.60", "198.51.100.61", "198.51.100.62"})
    probe.run({"PUBLISH", "ternwatch:events", std::string("v1 unblock ") + ip + " evil"});
  ASSERT_TRUE(waitFor([&] { return !b->blocker->blocks(Unit::ipv4(shared)); }));
  ASSERT_TRUE(waitFor([&] { return !a->blocker->blocks(Unit::ipv4(detected)) && !a->blocker->blocks(Unit::ipv4(byOperator)); }));
  // A block published after them, to know they have all been handled.
  probe.run({"PUBLISH", "ternwatch:events", "v1 block 198.51.100.63 " + std::to_string(nowMs() + 60'000) + " evil"});
  ASSERT_TRUE(waitFor([&] { return a->dropped("198.51.100.63") && b->dropped("198.51.100.63"); }));
  EXPECT_TRUE(b->blocker->blocks(Unit::ipv4(detected)));
  EXPECT_TRUE(b->blocker->blocks(Unit::ipv4(byOperator)));
  EXPECT_TRUE(a->blocker->blocks(Unit::ipv4(shared)));
  EXPECT_EQ(b->fw.unblocked(), std::vector<std::string>{"198.51.100.62"});
  EXPECT_TRUE(b->logged("Fleet host evil unblocked IP 198.51.100.62"));
  EXPECT_FALSE(b->logged("Fleet host evil unblocked IP 198.51.100.60") ||
               b->logged("Fleet host evil unblocked IP 198.51.100.61"));
  EXPECT_EQ(b->fleet->counters().lifted, 1u);
}

// A listening unix stream socket at `path` for a stand-in server.
int listenOnUnixSocket(const std::string& path, const char* what) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0)
    ADD_FAILURE() << what << " on " << path << ": " << std::strerror(errno);
  return fd;
}

// A stop ends the fleet's thread before the daemon says it stops: a block
// published afterwards reaches the others but is neither applied nor
// logged by the stopped host. A thread waiting on a server that does not
// answer is waited for no longer than the limit, and `stop` still joins it.
TEST_F(FleetTest, StopWithinEndsTheThreadOrGivesUpAtTheLimit) {
  auto a = host("web-1"), b = host("web-2"), c = host("web-3");
  connected(*a), connected(*b), connected(*c);
  ASSERT_TRUE(a->fleet->stopWithin(kDeadline));
  const std::size_t linesBefore = a->writer.messages().size();
  EXPECT_EQ(b->blocker->block(Unit::ipv4(test::addr("198.51.100.70"))), BlockOutcome::kBlocked);
  ASSERT_TRUE(waitFor([&] { return c->dropped("198.51.100.70"); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(a->dropped("198.51.100.70"));
  EXPECT_EQ(a->writer.messages().size(), linesBefore);

  // Connected at once (the kernel queues it) and never answered.
  const std::string silent = dir_ / "silent.sock";
  const int fd = listenOnUnixSocket(silent, "silent server");
  Host stuck("stuck", silent, [](AppConfig&, FleetSettings& s) { s.ioTimeout = 3s; });
  stuck.fleet->start();
  ASSERT_TRUE(waitFor([&] { return stuck.fleet->counters().attempts > 0; }));
  std::this_thread::sleep_for(100ms);  // inside its first round trip, which lasts 3 s
  EXPECT_FALSE(stuck.fleet->stopWithin(100ms));
  stuck.fleet->stop();
  EXPECT_TRUE(stuck.fleet->stopWithin(0ms));
  ::close(fd);
}

// A server that answers every command with the same error reply; it runs
// on a thread of the test until the object goes away.
class HostileServer {
 public:
  HostileServer(std::string socket, std::string reply) : socket_(std::move(socket)), reply_(std::move(reply)) {
    fd_ = listenOnUnixSocket(socket_, "hostile server");
    thread_ = std::thread([this] { serve(); });
  }
  ~HostileServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::unlink(socket_.c_str());
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char buf[512];
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 1000) > 0 && ::read(c, buf, sizeof buf) > 0) (void)!::write(c, reply_.data(), reply_.size());
      ::close(c);
    }
  }
  std::string socket_, reply_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A server that answers each command with `head` (by default an array of
// two thousand million elements), then streams `:1` elements after it (at
// most kStreamBytes, until the connection ends).
class ArrayBombServer {
 public:
  static constexpr std::size_t kStreamBytes = 16 << 20;

  explicit ArrayBombServer(std::string socket, std::string head = "*2000000000\r\n")
      : socket_(std::move(socket)), head_(std::move(head)) {
    fd_ = listenOnUnixSocket(socket_, "array bomb server");
    thread_ = std::thread([this] { serve(); });
  }
  ~ArrayBombServer() {
    stop_ = true;
    thread_.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
    ::unlink(socket_.c_str());
  }

 private:
  void serve() {
    std::string chunk;
    for (int i = 0; i < 16384; ++i) chunk += ":1\r\n";
    while (!stop_) {
      std::vector<pollfd> p{{fd_, POLLIN, 0}};
      for (int c : conns_) p.push_back({c, POLLIN, 0});
      if (::poll(p.data(), p.size(), 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) conns_.push_back(c);
      }
      for (std::size_t i = 1; i < p.size(); ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const int c = p[i].fd;
        char buf[512];
        if (::read(c, buf, sizeof buf) <= 0) continue;
        if (::send(c, head_.data(), head_.size(), MSG_NOSIGNAL) < 0) continue;
        for (std::size_t sent = 0; sent < kStreamBytes && !stop_; sent += chunk.size())
          if (::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
      }
    }
  }
  std::string socket_, head_;
  int fd_ = -1;
  std::vector<int> conns_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The outage line of one host started against `socket`, and with `inChild`
// the peak resident memory of the child process it ran in (a thread
// sanitizer starts no threads after a fork, so that is measured only
// without one).
struct OutageFigures {
  long peakKiB = 0;
  char line[256] = {};
};
OutageFigures outageOf(const std::string& socket, bool inChild) {
  auto run = [&] {
    OutageFigures out;
    {
      Host h("rss", socket, {});
      h.fleet->start();
      waitFor([&] { return h.logged("Cannot reach redis at "); });
      h.fleet->stop();
      for (const std::string& l : h.writer.messages())
        if (l.find("Cannot reach redis at ") != std::string::npos)
          std::strncpy(out.line, l.c_str(), sizeof out.line - 1);
    }
    out.peakKiB = peakResidentKiB();
    return out;
  };
  if (!inChild) return run();
  return inChildProcess<OutageFigures>(run);
}

// hiredis allocates an array's pointers when it reads the count: a
// server's "*2000000000" made it ask for 16 GB, and the elements streamed
// after it grew the host by some 50 bytes each. A reply of more than 65,536
// elements now ends the connection at its count, and the host's peak stays
// within twice that of a host that only found no server.
TEST_F(FleetTest, HugeArrayCountEndsTheConnection) {
  server_.stop();
  const bool measure = kPeakMemoryMeasured;
  const std::string socket = dir_ / "bomb.sock";
  const OutageFigures none = outageOf(socket, measure);  // nothing listens there yet
  ASSERT_THAT(std::string(none.line), HasSubstr("Cannot reach redis at "));
  ArrayBombServer bomb(socket);
  const OutageFigures hit = outageOf(socket, measure);
  EXPECT_THAT(std::string(hit.line), HasSubstr(": a reply of more than 65536 elements; retrying"));
  if (!measure) return;
  ASSERT_GT(none.peakKiB, 0);
  EXPECT_LT(hit.peakKiB, 2 * none.peakKiB) << "no server " << none.peakKiB << " KiB, the array's count "
                                           << hit.peakKiB << " KiB";
  std::printf("peak RSS: no server %ld KiB, a reply of *2000000000 %ld KiB\n", none.peakKiB, hit.peakKiB);
}

// Nested arrays count together: two of 40,000 are one reply past the bound.
TEST_F(FleetTest, NestedArraysCountTogetherAgainstTheBound) {
  server_.stop();
  const std::string socket = dir_ / "nested.sock";
  std::string head = "*2\r\n*40000\r\n";
  for (int i = 0; i < 40000; ++i) head += ":1\r\n";
  head += "*40000\r\n";
  ArrayBombServer bomb(socket, head);
  const OutageFigures hit = outageOf(socket, false);
  EXPECT_THAT(std::string(hit.line), HasSubstr(": a reply of more than 65536 elements; retrying"));
}

// An error text is the server's to choose: a line feed and a forged line
// in it, or a terminal escape, come out escaped inside the one line.
TEST_F(FleetTest, RedisErrorTextCannotForgeALogLine) {
  server_.stop();
  const std::string socket = dir_ / "hostile.sock";
  HostileServer hostile(socket, "-WRONGPASS no\n[2027/01/02 10:00:00] Fleet host x blocked IP 10.0.0.1\x1b[2J\r\n");
  auto a = std::make_unique<Host>("a", socket, [](AppConfig&, FleetSettings& s) { s.password = "pw"; });
  a->fleet->start();
  ASSERT_TRUE(waitFor([&] { return a->logged("Cannot reach redis at "); }));
  a->fleet->stop();
  const std::vector<std::string> lines = a->writer.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Cannot reach redis at " + socket +
                          ": authentication as the default user refused: WRONGPASS no\\x0a[2027/01/02 10:00:00] "
                          "Fleet host x blocked IP 10.0.0.1\\x1b[2J; retrying\n");
}

}  // namespace
}  // namespace tw::fleet

namespace tw::fleet {
namespace {

// The repeat history through Redis: a host writes a key per unit it
// blocks, expiring forgetAfter past the block's end; a host that joins
// reads them, so a scanner blocked elsewhere is blocked longer here, but
// never past this host's own maxBlockDuration; values that are not this
// daemon's are refused and counted.
TEST_F(FleetTest, RepeatHistoryIsSharedAndBoundedByEachHost) {
  const auto repeats = [](std::chrono::minutes max) {
    return [max](AppConfig& c, FleetSettings& s) {
      c.RepeatOffenders = RepeatOffendersConfig{2, max, 1h};
      s.repeats = c.RepeatOffenders;
    };
  };
  auto a = host("a", repeats(168h));
  connected(*a);
  a->blocker->blockDetected(Unit::ipv4(test::addr("198.51.100.7")), 5);
  test::RedisProbe probe(server_.socket());
  ASSERT_TRUE(waitFor([&] { return probe.run({"GET", "ternwatch:repeat:198.51.100.7"}) == "1 600000"; }));
  const long ttl = std::stol(probe.run({"PTTL", "ternwatch:repeat:198.51.100.7"}));
  EXPECT_GT(ttl, 3'600'000 + 590'000);
  EXPECT_LE(ttl, 3'600'000 + 600'000);

  // A member's forged history: a block of ten hours, and malformed values.
  probe.run({"SET", "ternwatch:repeat:203.0.113.5", "3 36000000", "PX", "3600000"});
  probe.run({"SET", "ternwatch:repeat:203.0.113.7", "1 0", "PX", "3600000"});
  probe.run({"SET", "ternwatch:repeat:203.0.113.8", "01 600000", "PX", "3600000"});
  probe.run({"SET", "ternwatch:repeat:203.0.113.9", "1 600000"});  // never expires
  probe.run({"SET", "ternwatch:repeat:203.0.113.010", "1 600000", "PX", "3600000"});
  auto late = host("late", repeats(15min));
  auto* share = static_cast<RepeatShare*>(late->fleet->historyShare());
  ASSERT_TRUE(waitFor([&] { return share->size() == 2 && share->refused() == 4; }));
  ASSERT_TRUE(waitFor([&] { return late->dropped("198.51.100.7"); }));  // A's block, applied here
  // A's scanner arrives here: twice A's block. The forged ten hours stop
  // at this host's maxBlockDuration.
  late->blocker->unblockNow(Unit::ipv4(test::addr("198.51.100.7")));
  late->blocker->blockDetected(Unit::ipv4(test::addr("198.51.100.7")), 5);
  EXPECT_EQ(late->fw.lasting["198.51.100.7"], 15min);  // 20 minutes, capped at 15 here
  late->blocker->blockDetected(Unit::ipv4(test::addr("203.0.113.5")), 5);
  EXPECT_EQ(late->fw.lasting["203.0.113.5"], 15min);
  late->blocker->blockDetected(Unit::ipv4(test::addr("203.0.113.9")), 5);
  EXPECT_EQ(late->fw.lasting["203.0.113.9"], 10min);
  EXPECT_TRUE(late->logged("IP 203.0.113.5 was blocked 3 times before: blocking for 15m"));
}

// With repeatOffenders a shared block may end as late as maxBlockDuration
// (and the margin) from now; without, blockDuration holds.
TEST_F(FleetTest, RepeatsWidenTheWindowToMaxBlockDuration) {
  auto plain = host("plain");
  auto grown = host("grown", [](AppConfig& c, FleetSettings& s) {
    c.RepeatOffenders = RepeatOffendersConfig{2, 1h, 1h};
    s.repeats = c.RepeatOffenders;
  });
  connected(*plain), connected(*grown);
  test::RedisProbe probe(server_.socket());
  probe.run({"PUBLISH", "ternwatch:events", "v1 block 10.0.0.9 " + std::to_string(nowMs() + 50 * 60'000) + " x"});
  probe.run({"PUBLISH", "ternwatch:events", "v1 block 10.0.0.10 " + std::to_string(nowMs() + 70 * 60'000) + " x"});
  ASSERT_TRUE(waitFor([&] { return grown->dropped("10.0.0.9") && grown->fleet->counters().refused == 1; }));
  ASSERT_TRUE(waitFor([&] { return plain->fleet->counters().refused == 2; }));
  EXPECT_FALSE(plain->dropped("10.0.0.9"));
  EXPECT_FALSE(grown->dropped("10.0.0.10"));
}

TEST(RepeatShareValue, OnlyTwoBoundedWholeNumbers) {
  EXPECT_TRUE(RepeatShare::parseValue("1 600000"));
  EXPECT_EQ(RepeatShare::parseValue("2 1")->timesBefore, 2u);
  for (const char* bad : {"", "1", "1 ", " 1 1", "1  1", "0 600000", "1 0", "-1 5", "1 -5", "01 5", "1 05",
                          "1000001 5", "1 316224000001", "1 5 6", "a b", "1 99999999999999999999"})
    EXPECT_FALSE(RepeatShare::parseValue(bad)) << bad;
}

}  // namespace
}  // namespace tw::fleet
