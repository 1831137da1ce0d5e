// The control server on a real Unix socket, served by a loop thread that
// stands in for the daemon's main loop: its rounds must keep coming while
// clients misbehave, and each misbehaviour gets its answer or its end.
#include "control/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/unique_fd.h"
#include "control/client.h"
#include "tests/support/recording_writer.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/serve_loop.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

// Generous: CI may run this on two loaded cores under a sanitizer.
constexpr auto kPatience = 20s;

bool waitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

UniqueFd connectTo(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

void sendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything the server sends until it closes (or kPatience passes).
std::string readToEnd(int fd) {
  std::string out;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string talk(const std::string& path, std::string_view bytes) {
  UniqueFd fd = connectTo(path);
  if (!fd.valid()) return "<no connection>";
  sendAll(fd.get(), bytes);
  return readToEnd(fd.get());
}

class CountingHandler final : public ControlHandler {
 public:
  std::string answer(const Request& request) override {
    ++calls;
    return okAnswer("asked " + formatRequest(request) + "\n");
  }
  // While `hold` is set, a status is held; the time it was read must stay
  // the same from one question to the next.
  bool holdAnswer(const Request& request, std::chrono::steady_clock::time_point readAt) override {
    if (request.kind != Request::Kind::kStatus || !hold.load()) return false;
    if (heldSince.load() == 0) heldSince = readAt.time_since_epoch().count();
    if (heldSince.load() != readAt.time_since_epoch().count()) readAtMoved = true;
    ++holdQuestions;
    return true;
  }
  std::atomic<int> calls{0};
  std::atomic<bool> hold{false};
  std::atomic<std::int64_t> heldSince{0};
  std::atomic<bool> readAtMoved{false};
  std::atomic<int> holdQuestions{0};
};

// The server refuses a socket below any directory another user may write
// (/tmp included), so its tests work under /run, which only root writes.
std::string trustedBase() {
  if (::geteuid() == 0) return "/run/";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime != nullptr ? std::string(runtime) + "/" : ::testing::TempDir();
}

class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_.path() + "/run/control.sock"; }
  void TearDown() override { stopLoop(); }

  void startLoop(ControlServerOptions options = {}) {
    auto opened = ControlServer::open(path_, options);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    server_ = std::move(opened).value();
    loop_.start(*server_, handler_, [this] {
      clients_ = server_->clients();  // the server itself is the loop's alone
      ++rounds_;
    });
  }
  void stopLoop() { loop_.stop(); }
  // The loop goes round `n` more times: it is not stuck in any client.
  bool loopKeepsGoing(int n = 20) {
    const long start = rounds_.load();
    return waitFor([&] { return rounds_.load() >= start + n; });
  }

  test::ScratchDir dir_{trustedBase()};
  std::string path_;
  CountingHandler handler_;
  std::unique_ptr<ControlServer> server_;
  test::ServeLoop loop_;
  std::atomic<long> rounds_{0};
  std::atomic<std::size_t> clients_{0};
};

TEST_F(ControlServerTest, DirectoryAndSocketOnlyForRoot) {
  // The socket's mode comes from the server itself, whatever the umask.
  const mode_t previous = ::umask(0);
  startLoop();
  ::umask(previous);
  struct stat st{};
  ASSERT_EQ(::stat((dir_.path() + "/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(talk(path_, "status json\n"), "ok\nasked status json\n");
  stopLoop();
  server_->close();
  EXPECT_NE(::lstat(path_.c_str(), &st), 0) << "the socket file stays after close";
}

// A socket file nobody listens on (a crashed run) is replaced; a live one
// ends the second start; anything else at the path is left alone.
TEST_F(ControlServerTest, StaleSocketReplacedLiveOneRefused) {
  ASSERT_EQ(::mkdir((dir_.path() + "/run").c_str(), 0700), 0);
  {
    UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  }
  startLoop();
  EXPECT_EQ(talk(path_, "reload\n"), "ok\nasked reload\n");

  auto second = ControlServer::open(path_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "another daemon answers on " + path_);
  EXPECT_EQ(talk(path_, "metrics\n"), "ok\nasked metrics\n") << "the first server lost its socket";

  const std::string plain = dir_.path() + "/plain";
  ASSERT_EQ(::close(::open(plain.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  auto onFile = ControlServer::open(plain);
  ASSERT_FALSE(onFile.has_value());
  EXPECT_EQ(onFile.error().message(), plain + " exists and is not a socket");
}

// Whoever owns or may write the socket's directory, or any directory
// above it, could swap the socket (or a directory on its way) for a link or
// a socket of their own: the server refuses to start there, and makes
// nothing in such a place. Links on the configured path are resolved and
// the directories they lead to are the ones judged.
TEST_F(ControlServerTest, UntrustedDirectoriesRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give directories to another user";
  const std::string d = dir_.path();
  struct Case {
    const char* what;
    std::vector<std::tuple<std::string, mode_t, uid_t>> dirs;  // made in order: name, mode, owner
    std::string socket;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"socket directory owned by another user", {{"a", 0700, 65534}}, "a/control.sock",
       "unsafe control socket directory: " + d + "/a is owned by uid 65534, not by root"},
      {"socket directory writable by its group", {{"b", 0770, 0}}, "b/control.sock",
       "unsafe control socket directory: " + d + "/b is writable by group or others (mode 0770)"},
      {"socket directory sticky and world-writable", {{"c", 01777, 0}}, "c/control.sock",
       "unsafe control socket directory: " + d + "/c is writable by group or others (mode 1777)"},
      {"a directory above owned by another user", {{"e", 0755, 65534}, {"e/run", 0700, 0}}, "e/run/control.sock",
       "unsafe control socket directory: " + d + "/e is owned by uid 65534, not by root"},
      {"a directory above writable by others", {{"f", 0757, 0}, {"f/run", 0700, 0}}, "f/run/control.sock",
       "unsafe control socket directory: " + d + "/f is writable by group or others (mode 0757)"},
      {"a missing socket directory under an untrusted one", {{"g", 0777, 0}}, "g/run/control.sock",
       "unsafe control socket directory: " + d + "/g is writable by group or others (mode 0777)"},
      {"a link to a directory owned by another user", {{"h", 0700, 65534}}, "link/control.sock",
       "unsafe control socket directory: " + d + "/h is owned by uid 65534, not by root"},
  };
  ASSERT_EQ(::symlink((d + "/h").c_str(), (d + "/link").c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [name, mode, owner] : c.dirs) {
      const std::string made = d + "/" + name;
      ASSERT_EQ(::mkdir(made.c_str(), 0700), 0) << made;
      ASSERT_EQ(::chown(made.c_str(), owner, owner), 0);
      ASSERT_EQ(::chmod(made.c_str(), mode), 0);
    }
    const std::string socket = d + "/" + c.socket;
    auto opened = ControlServer::open(socket);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(), c.error);
    struct stat st{};
    EXPECT_NE(::lstat(socket.c_str(), &st), 0) << "something was made at " << socket;
  }
  EXPECT_NE(::access((d + "/g/run").c_str(), F_OK), 0) << "the directory was made in an untrusted one";

  // The sticky, world-writable /tmp itself is no place for it either.
  struct stat tmp{};
  ASSERT_EQ(::stat("/tmp", &tmp), 0);
  if ((tmp.st_mode & S_IWOTH) != 0) {
    test::ScratchDir underTmp("/tmp/");
    auto opened = ControlServer::open(underTmp.path() + "/control.sock");
    ASSERT_FALSE(opened.has_value());
    EXPECT_THAT(opened.error().message(),
                ::testing::MatchesRegex("unsafe control socket directory: /tmp is writable by group or others "
                                        "\\(mode [0-7]777\\)"));
  }
}

// A link on the configured path to a trusted directory is followed: the
// socket is made there, and reached through the link.
TEST_F(ControlServerTest, LinkToTrustedDirectoryFollowed) {
  const std::string real = dir_.path() + "/real";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(real.c_str(), (dir_.path() + "/run").c_str()), 0);
  startLoop();
  struct stat st{};
  ASSERT_EQ(::lstat((real + "/control.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(talk(path_, "metrics\n"), "ok\nasked metrics\n");
  stopLoop();
  server_->close();
  EXPECT_NE(::lstat((real + "/control.sock").c_str(), &st), 0) << "the socket file stays after close";
}

// Malformed, oversized, flooding and slow clients: each gets its answer or
// is dropped at its time limit, the loop never waits on any of them, and a
// well-behaved client is served throughout (or told the server is busy
// while every slot is held).
TEST_F(ControlServerTest, BadClientsNeverStallTheLoop) {
  ControlServerOptions options;
  options.clientTimeLimit = 300ms;
  options.maxClients = 4;
  startLoop(options);

  EXPECT_EQ(talk(path_, "hello\n"), "error unknown request \"hello\"\n");
  EXPECT_EQ(talk(path_, "unblock 1.2.3.04\n"),
            "error unblock: invalid address \"1.2.3.04\" (not canonical dotted decimal)\n");
  EXPECT_EQ(talk(path_, std::string(kMaxRequestBytes + 10, 'x')),
            "error request longer than 4096 bytes\n");
  EXPECT_EQ(talk(path_, "status\n" + std::string(100000, 'y')), "ok\nasked status\n")
      << "bytes after the line are not read";

  // A flood: a megabyte without a line feed, sent as fast as the socket takes it.
  std::string flooded;
  std::thread flood([&] {
    UniqueFd fd = connectTo(path_);
    const std::string chunk(65536, 'z');
    for (int i = 0; i < 16; ++i) sendAll(fd.get(), chunk);
    flooded = readToEnd(fd.get());
  });

  // Slow clients: a few bytes, then nothing.
  std::vector<UniqueFd> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(connectTo(path_));
    sendAll(slow.back().get(), "sta");
  }
  EXPECT_TRUE(loopKeepsGoing());
  flood.join();
  EXPECT_EQ(flooded, "error request longer than 4096 bytes\n");
  EXPECT_EQ(talk(path_, "status\n"), "ok\nasked status\n");  // the fourth slot

  slow.push_back(connectTo(path_));
  sendAll(slow.back().get(), "st");
  ASSERT_TRUE(waitFor([&] { return clients_ == 4 || clients_ == 0; }));
  if (clients_ == 4) {
    // (Unless the first three timed out meanwhile on a very slow machine.)
    EXPECT_EQ(talk(path_, "status\n"), "error busy: too many control clients at once, try again\n");
  }
  for (UniqueFd& fd : slow) EXPECT_EQ(readToEnd(fd.get()), "error timed out waiting for a request line\n");
  EXPECT_TRUE(waitFor([&] { return clients_ == 0; }));
  EXPECT_EQ(talk(path_, "status\n"), "ok\nasked status\n");
  EXPECT_TRUE(loopKeepsGoing());
  EXPECT_EQ(handler_.calls.load(), 3);  // only the well-formed requests reached the handler
}

// A held answer waits without holding the loop: other clients are served
// meanwhile, and it goes out once the handler lets it go; a client that
// hangs up meanwhile is dropped unanswered. (The longest hold is far beyond
// what any of this takes.)
TEST_F(ControlServerTest, HeldAnswerWaitsWithoutHoldingTheLoop) {
  ControlServerOptions options;
  options.clientTimeLimit = 20s;
  options.maxAnswerHold = 10s;
  startLoop(options);
  handler_.hold = true;
  UniqueFd held = connectTo(path_);
  sendAll(held.get(), "status\n");
  ASSERT_TRUE(waitFor([&] { return handler_.holdQuestions.load() >= 3; }));
  EXPECT_EQ(talk(path_, "reload\n"), "ok\nasked reload\n");
  EXPECT_EQ(handler_.calls.load(), 1);
  handler_.hold = false;
  EXPECT_EQ(readToEnd(held.get()), "ok\nasked status\n");
  EXPECT_FALSE(handler_.readAtMoved.load());

  handler_.hold = true;
  UniqueFd gone = connectTo(path_);
  sendAll(gone.get(), "status\n");
  ASSERT_TRUE(waitFor([&] { return clients_ == 1; }));
  gone.reset();
  EXPECT_TRUE(waitFor([&] { return clients_ == 0; }));
  EXPECT_EQ(handler_.calls.load(), 2) << "a client that hung up was answered";
}

// A handler that never lets go: the answer goes out after the longest hold,
// within the client's limit.
TEST_F(ControlServerTest, HeldAnswerGoesOutAfterTheLongestHold) {
  ControlServerOptions options;
  options.maxAnswerHold = 300ms;
  startLoop(options);
  handler_.hold = true;
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(talk(path_, "status json\n"), "ok\nasked status json\n");
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 300ms);
}

// A peer that is not root is refused whatever it sends, and the refusals
// are one log line per tick.
TEST_F(ControlServerTest, NonRootPeerRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  startLoop();
  // Let uid 65534 reach the socket, so the refusal is the server's own.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir_.path() + "/run").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
  for (int i = 0; i < 2; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      const std::string got = talk(path_, "unblock 198.51.100.7\n");
      ::_exit(got == "error permission denied: only root may use the control socket\n" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  EXPECT_EQ(handler_.calls.load(), 0);
  stopLoop();

  test::RecordingWriter writer;
  EventLogger logger(writer);
  server_->reportTick(logger);
  server_->reportTick(logger);
  EXPECT_THAT(writer.lines(), ::testing::ElementsAre(
                                  "Control socket: refused 2 connections from non-root peers (last uid 65534)\n"));
}

// The client's three outcomes: an answer, no daemon, and a daemon that
// takes the connection but never answers.
TEST_F(ControlServerTest, ClientOutcomes) {
  Request status;
  ClientOutcome none = askDaemon(path_, status);
  EXPECT_EQ(none.kind, ClientOutcome::Kind::kNoDaemon);
  EXPECT_THAT(none.error, StartsWith("no daemon answers: connect " + path_));

  startLoop();
  ClientOutcome answered = askDaemon(path_, status);
  ASSERT_EQ(answered.kind, ClientOutcome::Kind::kAnswered) << answered.error;
  EXPECT_TRUE(answered.answer.ok);
  EXPECT_EQ(answered.answer.text, "asked status\n");
  stopLoop();

  // The listener is there but nobody serves it: the client gives up.
  ClientOutcome silent = askDaemon(path_, status, 200ms);
  EXPECT_EQ(silent.kind, ClientOutcome::Kind::kNoDaemon);
  EXPECT_EQ(silent.error, "no daemon answers: no answer within the time limit");
}

// A listener whose backlog is full (a daemon stuck elsewhere) takes no
// connection: the client gives up at its time limit instead of waiting in
// connect for as long as the daemon is stuck.
TEST_F(ControlServerTest, ClientGivesUpOnAFullBacklog) {
  ASSERT_EQ(::mkdir((dir_.path() + "/run").c_str(), 0700), 0);
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  std::vector<UniqueFd> waiting;
  for (int i = 0; i < 64; ++i) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
    waiting.push_back(std::move(fd));
  }
  ASSERT_LT(waiting.size(), 64u) << "the backlog never filled";

  std::promise<ClientOutcome> result;
  std::future<ClientOutcome> outcome = result.get_future();
  std::thread client([&] { result.set_value(askDaemon(path_, Request{}, 300ms)); });
  const bool ended = outcome.wait_for(kPatience) == std::future_status::ready;
  listener.reset();  // frees a client stuck in connect, so the test ends either way
  client.join();
  ASSERT_TRUE(ended) << "the client waited in connect past its time limit";
  const ClientOutcome got = outcome.get();
  EXPECT_EQ(got.kind, ClientOutcome::Kind::kNoDaemon);
  EXPECT_EQ(got.error, "no daemon answers: connect " + path_ + ": resource temporarily unavailable");
}

// A socket served by a process that is not root (anyone able to put one at
// the path) is refused by the client: the request is not sent to it and
// nothing of its answer comes back.
TEST_F(ControlServerTest, ClientRefusesServerThatIsNotRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const std::string impostorDir = dir_.path() + "/impostor";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(impostorDir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(impostorDir.c_str(), 65534, 65534), 0);
  const std::string path = impostorDir + "/control.sock";

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(30);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 4) != 0)
      ::_exit(3);
    (void)!::write(ready[1], "r", 1);
    const int peer = ::accept(listener, nullptr, nullptr);
    sendAll(peer, "ok\nIMPOSTOR\n");
    char buf[256];
    // Until the client closes (a reset when it left the answer unread).
    const ssize_t got = ::recv(peer, buf, sizeof buf, 0);
    ::_exit(got > 0 ? 4 : 0);  // 4: the request reached it
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the impostor did not start";
  ::close(ready[0]);

  Request unblock;
  unblock.kind = Request::Kind::kUnblock;
  unblock.ip = Unit::ipv4(0xC6336407);
  const ClientOutcome outcome = askDaemon(path, unblock, 5s);
  EXPECT_EQ(outcome.kind, ClientOutcome::Kind::kFailed);
  EXPECT_EQ(outcome.error, "refusing " + path + ": it is served by uid 65534, not by root");
  EXPECT_EQ(outcome.answer.text, "");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "impostor status " << status;
}

}  // namespace
}  // namespace tw
