// The daemon's privilege drop across threads. Each case runs in a child
// process of its own, since a drop cannot be undone; the child reports a
// failure as text through a pipe. Needs root.
#include "daemon/privilege_drop.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "common/privilege_signal.h"

namespace tw {
namespace {

// Each capability is one bit at its own number. CAP_NET_ADMIN is 12 and CAP_KILL is 5, so the mask
// is 0x1000 | 0x20 = 0x1020.
constexpr std::uint64_t kKept = (std::uint64_t{1} << CAP_NET_ADMIN) | (std::uint64_t{1} << CAP_KILL);

// Runs `body` in a child process; its answer ("" for success) comes back.
std::string inChild(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The child leaves by _exit, so it never runs the test runner's remaining cases or its exit
    // handlers. Its text travels only through the pipe.
    const std::string answer = body();
    (void)!::write(fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent's copy of the write end has to be closed before this loop. While it is open, read
  // never reports the end of the data and the parent waits forever.
  std::string answer;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A crash or a non-zero exit takes precedence over whatever text arrived. Without this, a child
  // that died before writing would return "" and count as a success.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child ended: status " + std::to_string(status);
  return answer;
}

// Every thread's capability and no_new_privs lines that differ from the
// drop to kKept, one "tid: line" each.
std::string threadsNotDropped() {
  // The kernel prints capability sets as 16 hex digits with leading zeros, so kKept has to read
  // 0000000000001020. The comparison is on text, not on numbers.
  char want[32];
  std::snprintf(want, sizeof want, "%016llx", static_cast<unsigned long long>(kKept));
  std::string wrong;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      auto value = [&](const char* key) { return line.rfind(key, 0) == 0 ? line.substr(std::strlen(key)) : ""; };
      // The keys differ, so a status line matches at most one of them and no later check
      // overwrites an earlier verdict. A line that matches none stays good.
      bool bad = false;
      for (const char* key : {"CapPrm:\t", "CapEff:\t", "CapBnd:\t"})
        if (line.rfind(key, 0) == 0) bad = value(key) != want;
      for (const char* key : {"CapInh:\t", "CapAmb:\t"})
        if (line.rfind(key, 0) == 0) bad = value(key) != "0000000000000000";
      if (line.rfind("NoNewPrivs:\t", 0) == 0) bad = value("NoNewPrivs:\t") != "1";
      if (bad) wrong += task.path().filename().string() + ": " + line + "\n";
    }
  }
  return wrong;
}

class PrivilegeDropTest : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, so no child is forked without root.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  }
};

TEST_F(PrivilegeDropTest, EveryThreadDropsAndNoBlockedCallSeesIt) {
  const std::string answer = inChild([] {
    int wake[2];
    if (::pipe(wake) != 0) return std::string("pipe failed");
    // One thread in a read, one with every other signal blocked (as the
    // log's compressor runs), each waiting for the end of the drop.
    std::atomic<ssize_t> readResult{0};
    std::atomic<int> readErrno{0};
    std::thread reader([&] {
      char c;
      const ssize_t n = ::read(wake[0], &c, 1);
      // errno belongs to the thread, so it is copied here, where the read ran. A read broken off
      // by a signal would leave -1 in readResult and EINTR in readErrno.
      readErrno = errno;
      readResult = n;
    });
    std::atomic<bool> done{false};
    std::thread masked([&] {
      sigset_t all;
      sigfillset(&all);
      // The drop's own signal stays deliverable in this thread, which is what lets the thread take
      // part.
      sigdelset(&all, privilegeDropSignal());
      pthread_sigmask(SIG_SETMASK, &all, nullptr);
      while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    std::string out;
    if (Status s = dropEveryThreadTo(kKept, std::chrono::seconds(5)); !s) out = "drop: " + s.error().message();
    // The check runs while both helper threads are still alive. A finished thread has no entry
    // under /proc/self/task and would go unchecked.
    if (out.empty()) out = threadsNotDropped();
    (void)!::write(wake[1], "x", 1);
    // Both threads are released and joined even when the drop failed, since destroying a joinable
    // std::thread ends the process.
    done = true;
    reader.join();
    masked.join();
    if (out.empty() && readResult != 1) out = "read interrupted: errno " + std::to_string(readErrno.load());
    return out;
  });
  EXPECT_EQ(answer, "");
}

TEST_F(PrivilegeDropTest, AThreadThatBlocksTheSignalIsNamedWithinTheLimit) {
  const std::string answer = inChild([] {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::thread deaf([&] {
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_SETMASK, &all, nullptr);
      // The id is published after the mask is set. Once the main thread sees a non-zero tid, the
      // signal is certain to be blocked.
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (tid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = std::chrono::steady_clock::now();
    Status s = dropEveryThreadTo(kKept, std::chrono::milliseconds(200));
    const auto took = std::chrono::steady_clock::now() - start;
    // The thread is joined before the checks, because each of them can return early.
    done = true;
    deaf.join();
    if (s) return std::string("the drop succeeded");
    const std::string want = "thread " + std::to_string(tid.load()) + " has not dropped its capabilities within 200 ms";
    if (s.error().message() != want) return "error: " + s.error().message();
    // Five seconds is far above the 200 ms limit, so a slow machine passes while a call that
    // ignores the limit fails.
    if (took > std::chrono::seconds(5)) return std::string("the limit was not kept");
    return std::string();
  });
  EXPECT_EQ(answer, "");
}

TEST_F(PrivilegeDropTest, AKeptCapabilityTheProcessLacksIsRefusedBeforeAnyDrop) {
  const std::string answer = inChild([] {
    // CAP_KILL out of the permitted set, everything else as it was.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface takes two 32-bit halves. CAP_KILL (5) and CAP_SETPCAP (8) both
    // lie in data[0], and pid 0 in the header means the calling thread.
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return std::string("capget failed");
    data[0].permitted &= ~(1u << CAP_KILL);
    // The effective bit has to go along with the permitted one, as capset refuses an effective
    // capability that is not permitted.
    data[0].effective &= ~(1u << CAP_KILL);
    data[0].inheritable &= ~(1u << CAP_KILL);
    if (::syscall(SYS_capset, &header, data) != 0) return std::string("capset failed");
    Status s = dropEveryThreadTo(kKept, std::chrono::seconds(5));
    if (s) return std::string("the drop succeeded");
    if (s.error().message() != "CAP_KILL not permitted: the daemon was started without it")
      return "error: " + s.error().message();
    // Nothing was dropped: CAP_SETPCAP is still effective.
    __user_cap_data_struct now[2] = {};
    (void)::syscall(SYS_capget, &header, now);
    // CAP_SETPCAP is not in kKept, so a drop that had begun would have cleared it.
    if ((now[0].effective & (1u << CAP_SETPCAP)) == 0) return std::string("capabilities dropped before the refusal");
    return std::string();
  });
  EXPECT_EQ(answer, "");
}

}  // namespace
}  // namespace tw
