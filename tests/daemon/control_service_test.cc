// The control service behind a real control socket, served by a loop thread
// that stands in for the daemon's main loop, over a firewall whose drop
// waits until the test lets it go: an operator's block or unblock is slow, and the
// loop must keep answering meanwhile; the block's answer comes when its
// work is done, however long that took.
#include "daemon/control_service.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <fstream>
#include <string>
#include <thread>

#include "common/unique_fd.h"
#include "control/server.h"
#include "daemon/sniffer.h"
#include "detect/tracker.h"
#include "enforce/blocker.h"
#include "tests/support/recording_writer.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/serve_loop.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

// Generous: CI may run this on two loaded cores under a sanitizer.
constexpr auto kPatience = 20s;

// A firewall whose drop and unblock wait at a gate until the test opens it.
class GatedFirewall final : public Firewall {
 public:
  bool isIPBlocked(const Unit&) override { return false; }
  Status redirect(const Unit&) override { return ok(); }
  Status drop(const Unit&, Duration) override { return waitAtGate(); }
  Status unblock(const Unit&) override { return waitAtGate(); }

  // Until a command waits at the gate.
  bool waitInCommand() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kPatience, [this] { return waiting_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // The gate shut again, for the next command.
  void close() {
    std::lock_guard lock(mu_);
    open_ = false;
    waiting_ = false;
  }

 private:
  Status waitAtGate() {
    std::unique_lock lock(mu_);
    waiting_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    return ok();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  bool waiting_ = false;
  bool open_ = false;
};

// Everything the server sends for `request` until it closes.
std::string talk(const std::string& path, const std::string& request) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return "<no connection>";
  (void)!::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

class ControlServiceTest : public ::testing::Test {
 protected:
  static AppConfig testConfig() {
    AppConfig config;
    config.BlockDuration = 10min;
    config.WhitelistedIPs = {"198.51.100.9"};
    return config;
  }
  ~ControlServiceTest() override {
    fw_.open();  // the worker ends with the job in hand
    loop_.stop();
  }

  // The daemon's loop: the server's round, then the work done collected.
  void startLoop(ControlServerOptions options = {}) {
    auto opened = ControlServer::open(path_, options);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    server_ = std::move(opened).value();
    loop_.start(*server_, service_, [this] { service_.collectDone(); });
  }

  AppConfig config_ = testConfig();
  GatedFirewall fw_;
  test::RecordingWriter writer_;
  EventLogger logger_{writer_};
  ScanTracker tracker_{config_.BlockDuration};
  Blocker blocker_{fw_, logger_, config_};
  Sniffer sniffer_{tracker_, config_, logger_, blocker_};
  std::unique_ptr<RotatingLogger> noFile_;
  ControlService service_{{blocker_, tracker_, sniffer_, logger_, noFile_}, config_, "config.yaml",
                          systemClock().now()};
  // Under /run: the server refuses a socket below a directory others may write.
  test::ScratchDir dir_{"/run/"};
  const std::string path_ = dir_.path() + "/control.sock";
  std::unique_ptr<ControlServer> server_;
  test::ServeLoop loop_;
};

// A status is answered while an operator's block or unblock waits in its
// firewall command; the request's own answer comes once the command is done.
TEST_F(ControlServiceTest, StatusAnsweredWhileFirewallWorkRuns) {
  struct Case {
    const char* request;
    const char* answer;
  };
  const Case cases[] = {
      {"block 198.51.100.7\n", "ok\nblocked 198.51.100.7 until "},
      {"unblock 198.51.100.7\n", "ok\nunblocked 198.51.100.7\n"},
  };
  startLoop();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    fw_.close();
    auto working = std::async(std::launch::async, [&] { return talk(path_, c.request); });
    ASSERT_TRUE(fw_.waitInCommand());

    EXPECT_THAT(talk(path_, "status\n"), StartsWith("ok\n"));
    EXPECT_EQ(working.wait_for(0s), std::future_status::timeout);

    fw_.open();
    EXPECT_THAT(working.get(), StartsWith(c.answer));
  }
  EXPECT_EQ(writer_.count("IP 198.51.100.7 blocked by an operator for 10 minutes"), 1u);
}

// Work in hand is not cut short by the client's time limit, as an answer
// worked out on the loop never was: the block answers whenever it is done.
TEST_F(ControlServiceTest, SlowWorkOutlastsTheClientTimeLimit) {
  ControlServerOptions options;
  options.clientTimeLimit = 50ms;
  startLoop(options);
  auto blocking = std::async(std::launch::async, [this] { return talk(path_, "block 198.51.100.8\n"); });
  ASSERT_TRUE(fw_.waitInCommand());
  std::this_thread::sleep_for(4 * options.clientTimeLimit);  // well past the client's time
  fw_.open();
  EXPECT_THAT(blocking.get(), StartsWith("ok\nblocked 198.51.100.8 until "));
}

// A refusal, which the Blocker works out by its one whitelist rule, is
// answered as before.
TEST_F(ControlServiceTest, RefusalsAnsweredAsBefore) {
  startLoop();
  EXPECT_EQ(talk(path_, "block 198.51.100.9\n"),
            "error refused: 198.51.100.9 is whitelisted (whitelistedIPs in config.yaml)\n");
}

// An IPv6 address is refused while ipv6 is off, and taken as its prefix of
// ipv6Prefix bits once it is on; a prefix of another length is refused.
TEST_F(ControlServiceTest, Ipv6AddressesFollowTheSettings) {
  startLoop();
  EXPECT_EQ(talk(path_, "block 2001:db8::7\n"), "error block: IPv6 addresses need ipv6: true\n");
  EXPECT_EQ(talk(path_, "unblock 2001:db8::/64\n"), "error unblock: IPv6 addresses need ipv6: true\n");

  AppConfig on = config_;
  on.Ipv6 = true;
  on.Ipv6Prefix = 56;
  ControlService six{{blocker_, tracker_, sniffer_, logger_, noFile_}, on, "config.yaml", systemClock().now()};
  const std::string sixPath = dir_.path() + "/six.sock";
  auto opened = ControlServer::open(sixPath, {});
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  test::ServeLoop sixLoop;
  sixLoop.start(**opened, six, [&six] { six.collectDone(); });
  fw_.open();
  EXPECT_THAT(talk(sixPath, "block 2001:db8:1:2::7 5m\n"), StartsWith("ok\nblocked 2001:db8:1::/56 until "));
  EXPECT_EQ(talk(sixPath, "unblock 2001:db8:1::/64\n"),
            "error unblock: prefix length 64 is neither ipv6Prefix (56) nor 128\n");
  EXPECT_EQ(talk(sixPath, "unblock 2001:db8:1::/56\n"), "ok\nunblocked 2001:db8:1::/56\n");
  sixLoop.stop();
  EXPECT_EQ(writer_.count("IP 2001:db8:1::/56 blocked by an operator for 5m"), 1u);
}

// ipv6 and ipv6Prefix shape the tracker, the reader's set and the kernel
// filter at start: a reload that changes them is refused before anything
// is applied (reloads that go through are run against the real daemon).
TEST_F(ControlServiceTest, ReloadRefusesAChangedIpv6Setting) {
  struct Case {
    const char* keys;
    const char* refusal;
  } cases[] = {
      {"ipv6: true\n", "reload refused: a changed ipv6 needs a restart"},
      {"ipv6: true\nipv6Prefix: 56\n", "reload refused: a changed ipv6Prefix needs a restart"},
  };
  AppConfig running = config_;
  running.Ipv6 = true;  // ipv6Prefix 64 by default
  const std::string file = dir_.path() + "/config.yaml";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    AppConfig start = std::string(c.keys) == "ipv6: true\n" ? config_ : running;
    ControlService service{{blocker_, tracker_, sniffer_, logger_, noFile_}, start, file, systemClock().now()};
    std::ofstream(file) << "blockDuration: 10m\nlogging:\n  filePath: " << dir_.path() << "/tw.log\n" << c.keys;
    const Status st = service.reload();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.refusal);
  }
}

}  // namespace
}  // namespace tw
