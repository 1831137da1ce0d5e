// Black-box tests of the ternbell program: each test unshares a fresh network
// namespace, brings its loopback up, starts ternbell there and talks to it as
// ordinary TCP peers would.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/ports.h"
#include "common/unique_fd.h"
#include "tests/support/reachable_copy.h"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The banner bytes, read from the file the program is built from.
std::string readBannerFile() {
  std::ifstream in(TW_SOURCE_DIR "/banner/banner.txt", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
const std::string kExpected = readBannerFile();

// The file's shape, without restating its text: a line feed, lines of 38 and
// 47 characters, two line feeds; plain ASCII without carriage returns.
TEST(BannerFile, HoldsTheTwoWarningLines) {
  ASSERT_EQ(kExpected.size(), 89u);
  EXPECT_EQ(kExpected.find('\r'), std::string::npos);
  EXPECT_EQ(kExpected[0], '\n');
  EXPECT_EQ(kExpected.find('\n', 1), 39u);
  EXPECT_EQ(kExpected.find('\n', 40), 87u);
  EXPECT_EQ(kExpected.substr(87), "\n\n");
  for (char c : kExpected) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f));
}

constexpr int kPort = tw::kBannerPort;

using Fd = tw::UniqueFd;

std::string errnoText(int err) { return std::strerror(err); }

bool bringLoopbackUp() {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return false;
  ifr.ifr_flags |= IFF_UP;
  return ::ioctl(s.get(), SIOCSIFFLAGS, &ifr) == 0;
}

// Raises the test's own descriptor limit so that hundreds of clients fit.
void raiseOwnDescriptorLimit() {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

struct Endpoint {
  const char* name;
  int family;
  const char* address;
  int protocol;
};

const Endpoint kV4{"ipv4", AF_INET, "127.0.0.1", IPPROTO_TCP};
const Endpoint kV6{"ipv6", AF_INET6, "::1", IPPROTO_TCP};

socklen_t fillAddress(const Endpoint& ep, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (ep.family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(kPort);
    ::inet_pton(AF_INET, ep.address, &a->sin_addr);
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(kPort);
  ::inet_pton(AF_INET6, ep.address, &a->sin6_addr);
  return sizeof *a;
}

// What a client saw: the bytes, then how the stream ended (0 for an orderly
// end of stream, else the errno of the failing read, EAGAIN for a timeout).
struct Outcome {
  std::string data;
  int end = -1;
};

// Connects, optionally sends `first`, then reads until the stream ends.
// Every read waits at most 5 seconds.
Outcome fetch(const Endpoint& ep, std::string_view first = {}) {
  Outcome out;
  Fd s(::socket(ep.family, SOCK_STREAM | SOCK_CLOEXEC, ep.protocol));
  if (s.get() < 0) {
    out.end = errno;
    return out;
  }
  timeval tv{5, 0};
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_storage ss;
  socklen_t len = fillAddress(ep, ss);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    out.end = errno;
    return out;
  }
  if (!first.empty() && ::send(s.get(), first.data(), first.size(), MSG_NOSIGNAL) < 0) {
    out.end = errno;
    return out;
  }
  char buf[512];
  for (int reads = 0; reads < 100; ++reads) {
    ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
    if (n > 0) {
      out.data.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    out.end = n == 0 ? 0 : errno;
    return out;
  }
  out.end = E2BIG;
  return out;
}

// Many clients at once on one poll set; each reads to end of stream.
class ClientSwarm {
 public:
  ClientSwarm(const Endpoint& ep, int count) {
    sockaddr_storage ss;
    socklen_t len = fillAddress(ep, ss);
    for (int i = 0; i < count; ++i) {
      Client c;
      c.fd = Fd(::socket(ep.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      int rc = ::connect(c.fd.get(), reinterpret_cast<sockaddr*>(&ss), len);
      if (rc != 0 && errno != EINPROGRESS) c.done = true;
      clients_.push_back(std::move(c));
    }
  }

  // Drives the clients until all have ended or `budget` has passed.
  void drive(Clock::duration budget) {
    auto until = Clock::now() + budget;
    std::vector<pollfd> fds;
    std::vector<std::size_t> index;
    char buf[512];
    while (Clock::now() < until) {
      fds.clear();
      index.clear();
      for (std::size_t i = 0; i < clients_.size(); ++i) {
        if (clients_[i].done) continue;
        fds.push_back({clients_[i].fd.get(), POLLIN, 0});
        index.push_back(i);
      }
      if (fds.empty()) return;
      int n = ::poll(fds.data(), fds.size(), 20);
      if (n <= 0) continue;
      for (std::size_t k = 0; k < fds.size(); ++k) {
        if (fds[k].revents == 0) continue;
        Client& c = clients_[index[k]];
        ssize_t r = ::recv(c.fd.get(), buf, sizeof buf, 0);
        if (r > 0) {
          c.data.append(buf, static_cast<std::size_t>(r));
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          c.done = true;
          c.orderly = r == 0;
        }
      }
    }
  }

  // Clients that received exactly the banner and then an orderly end.
  int served() const {
    int n = 0;
    for (const Client& c : clients_) n += c.done && c.orderly && c.data == kExpected;
    return n;
  }
  int received() const {
    int n = 0;
    for (const Client& c : clients_) n += !c.data.empty();
    return n;
  }
  int size() const { return static_cast<int>(clients_.size()); }

 private:
  struct Client {
    Fd fd;
    std::string data;
    bool done = false;
    bool orderly = false;
  };
  std::vector<Client> clients_;
};

std::string readAll(int fd) {
  std::string s;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

// One started copy of ternbell; killed and reaped on destruction.
class Process {
 public:
  struct Options {
    rlim_t nofile = 0;   // 0: inherit the test's limit
    uid_t uid = 0;       // 0: stay root
    // The program run; with a uid other than 0 it must be one that user can
    // reach (see ReachableCopy).
    std::string program = TW_BIN_DIR "/ternbell";
  };

  explicit Process(Options opt) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
      ::close_range(3, ~0U, 0);
      if (opt.nofile != 0) {
        rlimit rl{opt.nofile, opt.nofile};
        ::setrlimit(RLIMIT_NOFILE, &rl);
      }
      if (opt.uid != 0 && (::setgid(opt.uid) != 0 || ::setuid(opt.uid) != 0)) ::_exit(126);
      ::execl(opt.program.c_str(), "ternbell", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = Fd(out[0]);
    err_ = Fd(err[0]);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // Waits up to `budget` for the process to end; returns its wait status or -1.
  int waitExit(Clock::duration budget) {
    auto until = Clock::now() + budget;
    while (Clock::now() < until) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return status;
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }
  bool running() {
    if (exited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }
  // Standard output and error once the process has ended.
  std::string stdoutText() { return readAll(out_.get()); }
  std::string stderrText() { return readAll(err_.get()); }

  // Waits until the process's scheduler state (R, S, T, ...) is `state`.
  bool waitState(char state, Clock::duration budget) const {
    auto until = Clock::now() + budget;
    while (Clock::now() < until) {
      std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
      std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      std::size_t close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == state) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // User plus system CPU time so far, in seconds.
  double cpuSeconds() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Fields after the parenthesised command name; utime and stime are the
    // 14th and 15th fields overall, the 12th and 13th after it.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i) {
      if (i == 12) utime = std::stoull(field);
      if (i == 13) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  // Open descriptors as link targets ("socket:[123]", "/dev/null", ...).
  std::vector<std::pair<int, std::string>> descriptors() const {
    std::vector<std::pair<int, std::string>> v;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec))
      v.emplace_back(std::stoi(e.path().filename().string()),
                     std::filesystem::read_symlink(e.path(), ec).string());
    return v;
  }

  // Moves only the soft limit, which needs no privilege to raise again.
  void setDescriptorLimit(rlim_t n) const {
    rlimit rl{};
    ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, nullptr, &rl), 0) << errnoText(errno);
    rl.rlim_cur = n;
    ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &rl, nullptr), 0) << errnoText(errno);
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  Fd out_, err_;
};

class Ternbell : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::unshare(CLONE_NEWNET) != 0)
      GTEST_SKIP() << "needs root for a private network namespace: " << errnoText(errno);
    ASSERT_TRUE(bringLoopbackUp()) << errnoText(errno);
    raiseOwnDescriptorLimit();
  }

  // Starts ternbell and waits until it answers on IPv4 loopback.
  std::unique_ptr<Process> startServing(Process::Options opt = {}) {
    auto p = std::make_unique<Process>(opt);
    EXPECT_GT(p->pid(), 0);
    auto until = Clock::now() + 5s;
    while (Clock::now() < until && p->running()) {
      Outcome o = fetch(kV4);
      if (o.end != ECONNREFUSED) {
        EXPECT_EQ(o.data, kExpected);
        return p;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "ternbell did not start serving; stdout: " << p->stdoutText()
                  << " stderr: " << p->stderrText();
    return p;
  }
};

// --- What one client sees. ---

TEST_F(Ternbell, SilentClientGetsExactBannerThenEndOfStream) {
  auto p = startServing();
  Outcome o = fetch(kV4);
  EXPECT_EQ(o.data.size(), 89u);
  EXPECT_EQ(o.data, kExpected);
  EXPECT_EQ(o.end, 0) << errnoText(o.end);
}

TEST_F(Ternbell, ClientSendingFirstGetsBannerThenReset) {
  auto p = startServing();
  // Hold ternbell still so the client's bytes are queued before it accepts;
  // left unread they make its close a reset.
  ASSERT_EQ(::kill(p->pid(), SIGSTOP), 0);
  ASSERT_TRUE(p->waitState('T', 2s)) << "ternbell did not stop";
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval tv{5, 0};
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_storage ss;
  socklen_t len = fillAddress(kV4, ss);
  ASSERT_EQ(::connect(s.get(), reinterpret_cast<sockaddr*>(&ss), len), 0) << errnoText(errno);
  ASSERT_EQ(::send(s.get(), "hello\r\n", 7, MSG_NOSIGNAL), 7);
  // Nothing left unacknowledged: the bytes sit in ternbell's receive queue.
  int unacked = -1;
  for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(2ms)) {
    if (::ioctl(s.get(), SIOCOUTQ, &unacked) == 0 && unacked == 0) break;
  }
  ASSERT_EQ(unacked, 0) << "the client's bytes were not acknowledged";
  ASSERT_EQ(::kill(p->pid(), SIGCONT), 0);

  std::string data;
  char buf[512];
  int end = -1;
  for (int reads = 0; reads < 100; ++reads) {
    ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
    if (n <= 0) {
      end = n == 0 ? 0 : errno;
      break;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(data, kExpected);
  EXPECT_EQ(end, ECONNRESET) << (end == 0 ? "orderly end of stream" : errnoText(end));
  EXPECT_TRUE(p->running());
}

// --- Addresses and socket kinds, all on the one listening socket. ---

TEST_F(Ternbell, IPv4AndIPv6LoopbackServedByOneSocket) {
  auto p = startServing();
  std::vector<Endpoint> endpoints{kV4, kV6};
  Fd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP));
  if (probe.get() >= 0) endpoints.push_back({"ipv4 multipath", AF_INET, "127.0.0.1", IPPROTO_MPTCP});
  for (const Endpoint& ep : endpoints) {
    Outcome o = fetch(ep);
    EXPECT_EQ(o.data, kExpected) << ep.name;
    EXPECT_EQ(o.end, 0) << ep.name << ": " << errnoText(o.end);
  }
  int sockets = 0;
  for (const auto& [fd, target] : p->descriptors()) sockets += target.rfind("socket:", 0) == 0;
  EXPECT_EQ(sockets, 1) << "one listening socket serves both families";
}

// --- Many clients at once. ---

TEST_F(Ternbell, ManyConcurrentClientsAllServed) {
  auto p = startServing();
  for (const Endpoint& ep : {kV4, kV6}) {
    ClientSwarm swarm(ep, 500);
    swarm.drive(10s);
    EXPECT_EQ(swarm.served(), swarm.size()) << ep.name;
  }
  EXPECT_TRUE(p->running());
}

// --- The listening socket itself. ---

// Read back from the running program: one dual-stack IPv6 socket (V6ONLY
// off), Multipath TCP where the kernel offers it, address reuse on, and the
// backlog taken from this namespace's somaxconn.
TEST_F(Ternbell, ListeningSocketOptions) {
  // Above 128, so a fixed backlog would show; the kernel caps the backlog at
  // somaxconn, so a value below 128 would not tell the two apart.
  constexpr int kBacklog = 1234;
  {
    std::ofstream f("/proc/sys/net/core/somaxconn");
    f << kBacklog;
  }
  auto p = startServing();
  std::vector<int> sockets;
  for (const auto& [fd, target] : p->descriptors())
    if (target.rfind("socket:", 0) == 0) sockets.push_back(fd);
  ASSERT_EQ(sockets.size(), 1u);

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, p->pid(), 0)));
  ASSERT_GE(pidfd.get(), 0) << errnoText(errno);
  Fd listener(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), sockets[0], 0)));
  ASSERT_GE(listener.get(), 0) << errnoText(errno);
  auto option = [&](int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(::getsockopt(listener.get(), level, name, &value, &len), 0) << errnoText(errno);
    return value;
  };
  Fd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP));
  const int wantProtocol = probe.get() >= 0 ? IPPROTO_MPTCP : IPPROTO_TCP;
  EXPECT_EQ(option(SOL_SOCKET, SO_ACCEPTCONN), 1);
  EXPECT_EQ(option(SOL_SOCKET, SO_DOMAIN), AF_INET6);
  EXPECT_EQ(option(SOL_SOCKET, SO_PROTOCOL), wantProtocol);
  EXPECT_EQ(option(SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(option(IPPROTO_IPV6, IPV6_V6ONLY), 0);
  sockaddr_in6 bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &len), 0);
  EXPECT_EQ(ntohs(bound.sin6_port), kPort);
  EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&bound.sin6_addr));

  // A listening socket's send queue, as ss shows it, is its backlog.
  std::FILE* ss = ::popen("ss -Hltn 'sport = :9999' 2>/dev/null", "r");
  ASSERT_NE(ss, nullptr);
  char line[256] = {};
  const bool got = std::fgets(line, sizeof line, ss) != nullptr;
  ::pclose(ss);
  ASSERT_TRUE(got) << "ss listed no listener on 9999";
  std::istringstream fields(line);
  std::string state;
  int recvQ = -1, sendQ = -1;
  fields >> state >> recvQ >> sendQ;
  EXPECT_EQ(state, "LISTEN");
  EXPECT_EQ(sendQ, kBacklog) << line;
}

// --- Start-up failures: the one line on standard output, status 1. ---

TEST_F(Ternbell, StartFailureReportsOneLineAndExitsOne) {
  struct Case {
    const char* name;
    bool portTaken;
    uid_t uid;
    const char* line;
  } cases[] = {
      {"second copy", true, 0,
       "Error starting banner service: listen tcp :9999: bind: address already in use\n"},
      {"port not permitted", false, 65534,
       "Error starting banner service: listen tcp :9999: bind: permission denied\n"},
  };
  // Only ports from 10000 up are open to unprivileged users in this namespace.
  {
    std::ofstream f("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    f << 10000;
  }
  // The unprivileged case runs a copy its user can reach, whatever the modes
  // of the directories around the build tree.
  const tw::test::ReachableCopy reachable(TW_BIN_DIR "/ternbell");
  ASSERT_FALSE(reachable.path().empty());
  for (const Case& c : cases) {
    std::unique_ptr<Process> first;
    if (c.portTaken) first = startServing();
    Process::Options opt;
    opt.uid = c.uid;
    if (c.uid != 0) opt.program = reachable.path();
    Process second(opt);
    int status = second.waitExit(5s);
    ASSERT_NE(status, -1) << c.name << ": still running";
    EXPECT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(status), 1) << c.name;
    EXPECT_EQ(second.stdoutText(), c.line) << c.name;
    EXPECT_EQ(second.stderrText(), "") << c.name;
    if (first) {
      EXPECT_TRUE(first->running()) << c.name;
      EXPECT_EQ(fetch(kV4).data, kExpected) << c.name << ": first copy still serves";
    }
  }
}

// --- Descriptor exhaustion: no spinning, serving resumes. ---

TEST_F(Ternbell, DescriptorShortageNeitherSpinsNorStopsService) {
  constexpr rlim_t kTinyLimit = 16;
  constexpr int kClients = 200;  // far more than the descriptor limit
  enum class Limit { Tiny, AtOpenCount, BelowOpenCount };
  struct Case {
    const char* name;
    Limit limit;
    bool servedDuring;
  } cases[] = {
      // Serving holds a descriptor only for the moment of one send.
      {"limit 16", Limit::Tiny, true},
      // Every accept meets EMFILE; the reserved descriptor lets each peer in.
      {"limit equal to its open descriptors", Limit::AtOpenCount, true},
      // Not even the reserve can be used: peers wait in the queue.
      {"limit below its open descriptors", Limit::BelowOpenCount, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Process::Options opt;
    opt.nofile = kTinyLimit;
    auto p = startServing(opt);
    if (c.limit == Limit::AtOpenCount) {
      auto fds = p->descriptors();
      int highest = -1;
      for (const auto& d : fds) highest = std::max(highest, d.first);
      // Lowering the limit to the open count only starves accept when the
      // open descriptors leave no gap below it.
      ASSERT_EQ(highest + 1, static_cast<int>(fds.size()));
      p->setDescriptorLimit(fds.size());
    } else if (c.limit == Limit::BelowOpenCount) {
      p->setDescriptorLimit(3);
    }

    double cpuBefore = p->cpuSeconds();
    auto started = Clock::now();
    ClientSwarm swarm(kV4, kClients);
    // Serving all of them takes a fraction of the 2 s; the longer budget is
    // for a loaded machine, and spinning shows all the more in the CPU time.
    swarm.drive(c.servedDuring ? 10s : 2s);
    std::this_thread::sleep_until(started + 2s);
    double cpuDuring = p->cpuSeconds() - cpuBefore;
    EXPECT_LT(cpuDuring, 0.2) << "CPU seconds over at least 2 s of overload";
    EXPECT_TRUE(p->running());
    if (c.servedDuring) {
      EXPECT_EQ(swarm.served(), kClients);
    } else {
      EXPECT_EQ(swarm.received(), 0);
    }

    // Pressure gone: the waiting peers and new ones are all served.
    p->setDescriptorLimit(kTinyLimit);
    swarm.drive(10s);
    EXPECT_EQ(swarm.served(), kClients);
    EXPECT_EQ(fetch(kV4).data, kExpected);
  }
}

}  // namespace
