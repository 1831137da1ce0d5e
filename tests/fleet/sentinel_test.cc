// Finding the primary through sentinels, against stand-ins for the
// sentinels and the primaries (tests/fleet/fake_resp_server.h): what a
// sentinel says is checked before it is used, a replica is passed over,
// and +switch-master moves the host at once, while a forged or garbled one
// moves nothing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fleet/fleet.h"
#include "tests/fleet/fake_resp_server.h"
#include "tests/fleet/fleet_host.h"

namespace tw::fleet {
namespace {

using namespace std::chrono_literals;
using test::FakeRespServer;

bool waitFor(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// A primary (or, with replica set, a replica) that takes whatever the
// fleet sends it and holds an empty table.
std::string serverReply(const std::vector<std::string>& a, const std::atomic<bool>& replica) {
  if (a.empty()) return "-ERR empty\r\n";
  if (a[0] == "ROLE") return replica ? FakeRespServer::array({"slave"}) : FakeRespServer::array({"master"});
  if (a[0] == "SUBSCRIBE") return "*3\r\n" + FakeRespServer::bulk("subscribe") + FakeRespServer::bulk(a[1]) + ":1\r\n";
  if (a[0] == "HSCAN") return "*2\r\n" + FakeRespServer::bulk("0") + "*0\r\n";
  if (a[0] == "PING") return "+PONG\r\n";
  return ":1\r\n";
}

struct Primary {
  std::atomic<bool> replica{false};
  FakeRespServer server{[this](const std::vector<std::string>& a) { return serverReply(a, replica); }};
};

// A sentinel that names whatever the test last told it to.
struct Sentinel {
  std::mutex mu;
  std::string host = "127.0.0.1";
  std::string port;
  void names(std::string h, int p) {
    std::lock_guard<std::mutex> lock(mu);
    host = std::move(h);
    port = std::to_string(p);
  }
  FakeRespServer server{[this](const std::vector<std::string>& a) -> std::string {
    if (!a.empty() && a[0] == "SENTINEL") {
      std::lock_guard<std::mutex> lock(mu);
      return FakeRespServer::array({host, port});
    }
    if (!a.empty() && a[0] == "SUBSCRIBE")
      return "*3\r\n" + FakeRespServer::bulk("subscribe") + FakeRespServer::bulk(a[1]) + ":1\r\n";
    return "-ERR unknown command\r\n";
  }};
  void switchMaster(const std::string& payload) {
    server.push(FakeRespServer::array({"message", "+switch-master", payload}));
  }
};

// A member that finds its primary through `sentinels`, started.
struct Host : test::FleetHost {
  explicit Host(const std::vector<const Sentinel*>& sentinels)
      : FleetHost([&](AppConfig&, FleetSettings& s) {
          for (const Sentinel* sentinel : sentinels) s.sentinels.push_back({"127.0.0.1", sentinel->server.port(), ""});
          s.master = "tw";
          s.name = "h1";
        }) {
    fleet->start();
  }
};

std::string at(int port) { return "127.0.0.1:" + std::to_string(port); }

TEST(FleetSentinel, HostileAnswersAndReplicasArePassedOver) {
  Primary replica, primary;
  replica.replica = true;
  Sentinel garbled, liar, honest;
  garbled.names("evil\nHost", 6379);
  liar.names("127.0.0.1", replica.server.port());
  honest.names("127.0.0.1", primary.server.port());
  Host h({&garbled, &liar, &honest});
  ASSERT_TRUE(waitFor([&] { return h.logged("Connected to redis at " + at(primary.server.port())); }));
  EXPECT_TRUE(h.logged("fleet: sentinel " + liar.server.address() + " names " + at(replica.server.port()) + ": " +
                       at(replica.server.port()) + " answers as a replica; using " + at(primary.server.port()) +
                       " from sentinel " + honest.server.address()));
  for (const std::string& m : h.writer.messages()) EXPECT_EQ(m.find('\n'), std::string::npos) << m;

  // Nobody names a primary that holds: one outage line says what each said,
  // escaped, and the host keeps trying.
  honest.names("evil\nHost", 1);
  primary.replica = true;
  h.fleet->stop();
  Host again({&garbled, &liar, &honest});
  ASSERT_TRUE(waitFor([&] { return again.fleet->counters().attempts >= 3; }));
  EXPECT_EQ(again.count("Cannot reach redis at the primary for tw: no sentinel named a primary for tw that answers ("),
            1u);
  EXPECT_TRUE(again.logged("no address: \"evil\\x0aHost:6379\""));
  EXPECT_EQ(again.fleet->counters().connects, 0u);
}

TEST(FleetSentinel, SwitchMasterMovesTheHostAtOnceAndForgeriesDoNot) {
  Primary first, second;
  Sentinel s;
  s.names("127.0.0.1", first.server.port());
  Host h({&s});
  ASSERT_TRUE(waitFor([&] { return h.logged("Connected to redis at " + at(first.server.port())); }));
  // The watch is on by now: the host subscribes to the sentinel before it
  // logs that it connected.
  const std::string from = "127.0.0.1 " + std::to_string(first.server.port()) + " ";
  s.switchMaster("other " + from + "127.0.0.1 " + std::to_string(second.server.port()));  // another master
  s.switchMaster("tw " + from + "127.0.0.1 99999");                                       // no port
  s.switchMaster("tw " + from + "evil\nhost 6379");                                       // no address
  s.switchMaster("tw " + from);                                                           // short
  // Time for the forgeries to be read (a slow run only makes this check
  // weaker, never wrong).
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(h.logged("moved"));
  EXPECT_EQ(h.fleet->counters().connects, 1u);

  s.names("127.0.0.1", second.server.port());
  s.switchMaster("tw " + from + "127.0.0.1 " + std::to_string(second.server.port()));
  ASSERT_TRUE(waitFor([&] { return h.logged("Connected to redis at " + at(second.server.port())); }));
  EXPECT_EQ(h.count("fleet: redis primary for tw moved from " + at(first.server.port()) + " to " +
                    at(second.server.port())),
            1u);
  // A move is not an outage.
  EXPECT_FALSE(h.logged("Cannot reach redis"));
}

}  // namespace
}  // namespace tw::fleet
