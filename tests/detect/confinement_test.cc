// The capture reader's confinement: the filter lets the reading loop's calls
// through and kills the process on any other, and the reader's user is
// resolved by name and never root.
#include "detect/reader_confinement.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace tw {
namespace {

// Runs `body` in a child with the filter installed (socket `sock`, request
// descriptor `request`, no libpcap event descriptors) and returns its wait
// status.
int statusUnderFilter(int sock, int request, const std::function<void()>& body) {
  // An installed filter cannot be taken off again and may kill its process, so each body gets a
  // child of its own.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Without CAP_SYS_ADMIN the kernel takes a seccomp filter only after no_new_privs is set. The
    // codes 90 and 91 mark a failed setup, apart from the 3 and 4 that the bodies use.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(90);
    if (!installReaderFilter(sock, {}, request)) ::_exit(91);
    // From here on the filter applies to everything the child does, including the _exit after the
    // body.
    body();
    ::_exit(0);
  }
  int status = 0;
  // A wait interrupted by a signal returns -1 and is repeated, so the status is filled in before
  // it is read.
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return status;
}

TEST(ReaderFilter, AllowsTheReadingLoopAndKillsOnAnythingElse) {
  // A plain socket pair can play the packet socket, because a seccomp filter sees only the
  // descriptor's number. pair[0] is the one the filter is told about, and pair[1] is a valid
  // socket it was not given.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
  const int sock = pair[0];
  const int other = pair[1];
  // The counter starts at 1, so the first 8-byte read succeeds at once. The children share this
  // eventfd, and that read sets it to 0 for all of them. Only one case may therefore read it: a
  // second would get EAGAIN and exit with 4.
  const int request = ::eventfd(1, EFD_NONBLOCK);
  ASSERT_GE(request, 0);
  // A program that keeps every packet, as a reload would install one.
  static sock_filter keepAll[] = {{BPF_RET | BPF_K, 0, 0, 0xffff}};
  // Exits with 3 when the call was let through but failed.
  auto attach = [](int fd, int level, int name) {
    sock_fprog prog{1, keepAll};
    if (::setsockopt(fd, level, name, &prog, sizeof prog) != 0) ::_exit(3);
  };
  // `killed` says which end is expected: death by the filter, or a normal exit with 0.
  struct Case {
    const char* name;
    std::function<void()> body;
    bool killed;
  } cases[] = {
      {"the reading loop's calls",
       [sock] {
         // The zero timeout makes poll return at once. The results here are ignored, since the
         // case asks only whether the calls get past the filter.
         pollfd fds[1] = {{sock, POLLIN, 0}};
         (void)::poll(fds, 1, 0);
         int type = 0;
         socklen_t len = sizeof type;
         (void)::getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &len);
         std::atomic<std::uint32_t> word{0};
         (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
         // The raw system call is deliberate. The library's clock_gettime is usually answered in
         // user space and would never reach the filter.
         timespec now{};
         (void)::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
       },
       false},
      {"a reload's filter swap: its wake-up read, the program attached to the packet socket",
       [request, attach, sock] {
         std::uint64_t count = 0;
         if (::read(request, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) ::_exit(4);
         attach(sock, SOL_SOCKET, SO_ATTACH_FILTER);
       },
       false},
      {"the queue's futex wait (with a timeout) and wake, private or not",
       [] {
         std::atomic<std::uint32_t> word{0};
         auto* w = reinterpret_cast<std::uint32_t*>(&word);
         // The word holds the expected 0, so the wait really sleeps, for at most 1000 ns. The
         // private forms carry an extra flag in the operation argument, so the filter has to
         // accept both values.
         const timespec shortWait{0, 1000};
         (void)::syscall(SYS_futex, w, FUTEX_WAIT, 0, &shortWait, nullptr, 0);
         (void)::syscall(SYS_futex, w, FUTEX_WAIT_PRIVATE, 0, &shortWait, nullptr, 0);
         (void)::syscall(SYS_futex, w, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
       },
       false},
      {"a futex requeue",
       [] {
         // The system call is the same one that the permitted waits and wakes use. Only the
         // operation argument differs, so this fails if the filter stops looking at it.
         std::atomic<std::uint32_t> words[2] = {0, 0};
         (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&words[0]), FUTEX_CMP_REQUEUE, 1, 1,
                         reinterpret_cast<std::uint32_t*>(&words[1]), 0);
       },
       true},
      {"a futex wait on a bit set",
       [] {
         std::atomic<std::uint32_t> word{0};
         const timespec shortWait{0, 1000};
         (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_BITSET, 0, &shortWait,
                         nullptr, FUTEX_BITSET_MATCH_ANY);
       },
       true},
      {"another socket option on the packet socket",
       [sock] {
         // Call, descriptor and level match the permitted filter swap, leaving the option name as
         // the only ground for the kill.
         int bytes = 1 << 20;
         (void)::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
       },
       true},
      {"a filter attached to another descriptor", [attach, other] { attach(other, SOL_SOCKET, SO_ATTACH_FILTER); },
       true},
      {"read from another descriptor",
       [other] {
         char c;
         (void)!::read(other, &c, 1);
       },
       true},
      {"open", [] { (void)::syscall(SYS_openat, AT_FDCWD, "/etc/hostname", O_RDONLY); }, true},
      {"getsockopt on another descriptor",
       [other] {
         // The same query on `sock` is let through in the first case, so the descriptor alone
         // decides here.
         int type = 0;
         socklen_t len = sizeof type;
         (void)::getsockopt(other, SOL_SOCKET, SO_TYPE, &type, &len);
       },
       true},
      {"write to the packet socket", [sock] { (void)!::write(sock, "x", 1); }, true},
      {"read from the packet socket",
       [sock] {
         char c;
         (void)!::read(sock, &c, 1);
       },
       true},
      {"fork", [] { (void)::syscall(SYS_fork); }, true},
      {"socket", [] { (void)::syscall(SYS_socket, AF_INET, SOCK_STREAM, 0); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int status = statusUnderFilter(sock, request, c.body);
    if (c.killed) {
      ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
      // SIGSYS tells the filter's kill apart from a crash such as a segmentation fault.
      EXPECT_EQ(WTERMSIG(status), SIGSYS);
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
      // Zero also shows that the setup worked and that the filter swap's own calls succeeded, not
      // merely that they were let through.
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
  }
  ::close(pair[0]);
  ::close(pair[1]);
  ::close(request);
}

TEST(ReaderIdentity, ResolvedByNameAndNeverRoot) {
  auto nobody = lookUpReaderIdentity("nobody");
  ASSERT_TRUE(nobody) << nobody.error().message();
  EXPECT_NE(nobody->uid, 0u);
  EXPECT_NE(nobody->gid, 0u);
  EXPECT_EQ(nobody->name, "nobody");

  // root does exist, so this refusal comes from the identity rule and not from a failed lookup.
  auto root = lookUpReaderIdentity("root");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), "capture user root: must not be root");
  auto missing = lookUpReaderIdentity("tw-no-such-user");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "capture user tw-no-such-user: no such user (create it: useradd --system --no-create-home --shell "
            "/usr/sbin/nologin tw-no-such-user; or name another in captureUser)");
}

}  // namespace
}  // namespace tw
