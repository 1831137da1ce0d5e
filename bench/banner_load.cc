// Load client for banner services: keeps a fixed number of connections in
// flight on epoll (connect, read to end of stream, check the banner, close,
// connect again) until a total has been made, and prints the rate. With
// --hold it instead opens that many connections that never read and keeps
// them open for a while, so the server's memory can be sampled under them.
//
//   banner_load [--host 127.0.0.1] [--port 9999] [--total 100000]
//               [--concurrency 256] [--threads 1]
//   banner_load --hold 10000 [--hold-seconds 5] [--host ...] [--port ...]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../banner/banner.h"

namespace {

using Clock = std::chrono::steady_clock;

// A hold of 0 selects the load run and leaves holdSeconds unused; a hold above 0 selects runHold,
// which ignores total, concurrency and threads.
struct Options {
  std::string host = "127.0.0.1";
  int port = ternbell::kPort;
  long total = 100000;
  int concurrency = 256;
  int threads = 1;
  int hold = 0;
  int holdSeconds = 5;
};

// Status 2 marks a bad command line, apart from the 1 that either run returns on failure. Because
// it never returns, parse and resolve need no path for bad input.
[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "banner_load: %s\n", why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Each option takes a value, so this check comes before the name is looked at: a lone word at
    // the end is reported as missing its value even when the option is unknown.
    if (i + 1 >= argc) usage(("missing value after " + a).c_str());
    const char* v = argv[++i];
    if (a == "--host") o.host = v;
    else if (a == "--port") o.port = std::atoi(v);
    else if (a == "--total") o.total = std::atol(v);
    else if (a == "--concurrency") o.concurrency = std::atoi(v);
    else if (a == "--threads") o.threads = std::atoi(v);
    else if (a == "--hold") o.hold = std::atoi(v);
    else if (a == "--hold-seconds") o.holdSeconds = std::atoi(v);
    else usage(("unknown option " + a).c_str());
  }
  // atoi and atol give 0 for text without digits, so "--port abc" is refused here. The two hold
  // values may be 0.
  if (o.port <= 0 || o.port > 65535 || o.total <= 0 || o.concurrency <= 0 || o.threads <= 0 ||
      o.hold < 0 || o.holdSeconds < 0)
    usage("values must be positive");
  return o;
}

// The storage has room for either address family; len and family tell connect and socket which one
// resolve filled in. Workers share it by pointer and only read it.
struct Target {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
};

Target resolve(const Options& o) {
  Target t;
  // Both pointers view the same zeroed storage, so the fields not set below, such as the IPv6
  // scope id, stay 0.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&t.addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&t.addr);
  if (::inet_pton(AF_INET, o.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(o.port));
    t.len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, o.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(o.port));
    t.len = sizeof *v6;
    t.family = AF_INET6;
  } else {
    // inet_pton does no name lookup, so a host such as "localhost" ends here.
    usage("host must be a numeric address");
  }
  return t;
}

// Lifts the soft limit to the hard limit, which needs no privilege. Each connection takes a
// descriptor, so a common soft limit of 1024 would cut "--hold 10000" short. It has to run before
// the sockets are opened.
void raiseDescriptorLimit() {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

// One worker: its own epoll set and `slots` connections in flight.
struct Worker {
  // The target must outlive the worker's thread. The counters need no lock, because runLoad reads
  // them only after joining the threads.
  const Target* target;
  long quota;  // connections this worker makes in all
  int slotCount;
  long ok = 0;
  long failed = 0;

  // One connection at a time lives in a slot, and fd is -1 while it is empty. The buffer is one
  // byte longer than the banner, 90 for 89, so that a server sending too much is noticed.
  struct Slot {
    int fd = -1;
    unsigned got = 0;
    bool bad = false;
    char buf[ternbell::kBanner.size() + 1];
  };

  // Fills the slots, then refills each one as its connection ends, until the quota has been
  // started. When it returns, ok and failed add up to the quota.
  void run() {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
      failed = quota;
      return;
    }
    std::vector<Slot> slots(static_cast<std::size_t>(slotCount));
    long started = 0;
    // Starts the next connection in slot i and tells whether one is in flight. An attempt that
    // fails at once counts as failed and uses up quota, and the loop moves on to the next, so
    // false means that the quota is spent.
    auto open = [&](std::uint32_t i) {
      while (started < quota) {
        ++started;
        Slot& s = slots[i];
        s.got = 0;
        s.bad = false;
        s.fd = ::socket(target->family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s.fd >= 0) {
          int rc = ::connect(s.fd, reinterpret_cast<const sockaddr*>(&target->addr), target->len);
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP;
          // The event carries the slot index rather than the descriptor. The slots vector is never
          // resized, so the index stays good while descriptors come and go.
          ev.data.u32 = i;
          // A non-blocking connect normally reports EINPROGRESS. Its later outcome shows up in
          // recv: data, end of stream or an error.
          if ((rc == 0 || errno == EINPROGRESS) && ::epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev) == 0)
            return true;
          ::close(s.fd);
          s.fd = -1;
        }
        ++failed;
      }
      return false;
    };
    int active = 0;
    // open() yields 1 or 0 here. With a quota of 3 and 8 slots, active ends at 3 and five slots
    // stay empty.
    for (std::uint32_t i = 0; i < slots.size(); ++i) active += open(i);

    std::vector<epoll_event> events(slots.size());
    while (active > 0) {
      int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 10000);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // nothing moved for 10 s: give up on the rest
      for (int k = 0; k < n; ++k) {
        std::uint32_t i = events[k].data.u32;
        // epoll reports a descriptor at most once per wait, so a slot refilled in this pass has no
        // older event left in the batch.
        Slot& s = slots[i];
        bool finished = false;
        for (;;) {
          ssize_t r = ::recv(s.fd, s.buf + s.got, sizeof s.buf - s.got, 0);
          if (r > 0) {
            s.got += static_cast<unsigned>(r);
            // Stopping at a full buffer also matters for the loop: the next recv would ask for 0
            // bytes and return 0, which looks like end of stream.
            if (s.got == sizeof s.buf) {  // more than the banner
              s.bad = true;
              finished = true;
              break;
            }
            continue;
          }
          if (r == 0) {
            // End of stream only finishes the connection; the length and byte comparison below
            // decides whether it was good, so a banner cut short counts as failed.
            finished = true;
          } else if (errno != EAGAIN && errno != EINTR) {
            // EAGAIN and EINTR leave the slot waiting. The epoll set is level-triggered, so unread
            // data is reported again.
            s.bad = true;
            finished = true;
          }
          break;
        }
        if (!finished) continue;
        bool good = !s.bad && s.got == ternbell::kBanner.size() &&
                    std::memcmp(s.buf, ternbell::kBanner.data(), s.got) == 0;
        (good ? ok : failed) += 1;
        ::close(s.fd);
        s.fd = -1;
        // The slot stays active if another connection starts; otherwise the count falls, and the
        // loop ends when it reaches 0.
        if (!open(i)) --active;
      }
    }
    // Slots are still open here only after the wait timed out or failed.
    for (Slot& s : slots)
      if (s.fd >= 0) {
        ::close(s.fd);
        ++failed;
      }
    // Adds the connections that were never started because the loop gave up early. With a quota of
    // 100, 60 ok and 5 failed, the other 35 are added and failed becomes 40.
    failed += quota - ok - failed > 0 ? quota - ok - failed : 0;
    ::close(ep);
  }
};

int runLoad(const Options& o, const Target& t) {
  std::vector<Worker> workers;
  for (int w = 0; w < o.threads; ++w) {
    // The remainder goes to the first workers, one each: a total of 10 over 3 threads gives 4, 3
    // and 3.
    long quota = o.total / o.threads + (w < o.total % o.threads ? 1 : 0);
    int slots = o.concurrency / o.threads + (w < o.concurrency % o.threads ? 1 : 0);
    // With more threads than connections in flight a share can be 0. One slot is the least that
    // lets a worker make its quota, so the real concurrency then exceeds the option.
    if (slots == 0) slots = 1;
    workers.push_back(Worker{&t, quota, slots});
  }
  auto start = Clock::now();
  std::vector<std::thread> threads;
  // Threads keep references into workers, so the vector must be complete before the first one
  // starts; a later push_back could move its elements.
  for (Worker& w : workers) threads.emplace_back([&w] { w.run(); });
  for (std::thread& th : threads) th.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  long ok = 0, failed = 0;
  for (const Worker& w : workers) {
    ok += w.ok;
    failed += w.failed;
  }
  std::printf("connections: %ld ok, %ld failures in %.3f s: %.0f connections/s\n", ok, failed, seconds,
              static_cast<double>(ok) / seconds);
  return failed == 0 ? 0 : 1;
}

// Opens `hold` connections with a small receive window that are never read,
// waits until all are established (at most 60 s), holds them, then closes.
int runHold(const Options& o, const Target& t) {
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(o.hold));
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (int i = 0; i < o.hold; ++i) {
    int fd = ::socket(t.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Usually out of descriptors. The run goes on with the connections it has, and the final
    // comparison with o.hold makes the exit status 1.
    if (fd < 0) break;
    // Set before connect, because the receive window is first advertised during the handshake.
    int small = 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&t.addr), t.len);
    if (rc != 0 && errno != EINPROGRESS) {
      ::close(fd);
      // Such a connection enters neither count below, but it keeps established under o.hold.
      continue;
    }
    epoll_event ev{};
    // One-shot, so that each connection is counted once. A connected idle socket stays writable
    // and would otherwise be reported by every wait.
    ev.events = EPOLLOUT | EPOLLONESHOT;
    // The index this descriptor is about to get in fds, taken before the push_back.
    ev.data.u32 = static_cast<std::uint32_t>(fds.size());
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    fds.push_back(fd);
  }
  long established = 0, refused = 0;
  std::vector<epoll_event> events(1024);
  auto until = Clock::now() + std::chrono::seconds(60);
  while (established + refused < static_cast<long>(fds.size()) && Clock::now() < until) {
    // Waiting at most a second keeps the deadline checked. A failed wait gives -1, which skips the
    // inner loop and tries again.
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1000);
    for (int k = 0; k < n; ++k) {
      // Writability alone does not mean success: a refused connect wakes the wait too, and
      // SO_ERROR tells the two apart.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fds[events[k].data.u32], SOL_SOCKET, SO_ERROR, &err, &len);
      (err == 0 ? established : refused) += 1;
    }
  }
  std::printf("holding %ld established connections (%ld failed to connect)\n", established, refused);
  // Flushed before the sleep so that a script reading through a pipe learns at once that the
  // connections are up.
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(o.holdSeconds));
  for (int fd : fds) ::close(fd);
  ::close(ep);
  std::printf("released\n");
  return established == o.hold ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  Target t = resolve(o);
  raiseDescriptorLimit();
  return o.hold > 0 ? runHold(o, t) : runLoad(o, t);
}
