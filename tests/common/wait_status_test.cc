#include "common/wait_status.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(WaitStatusText, Table) {
  // Raw waitpid statuses: exit code in bits 8-15, signal in 0-6, 0x80 = core.
  struct Case {
    int status;
    const char* want;
  } cases[] = {
      {0, ""},
      {1 << 8, "exit status 1"},
      {255 << 8, "exit status 255"},
      {SIGKILL, "signal: killed"},
      {SIGTERM, "signal: terminated"},
      {SIGHUP, "signal: hangup"},
      {SIGINT, "signal: interrupt"},
      {SIGUSR1, "signal: user defined signal 1"},
      {SIGSEGV | 0x80, "signal: segmentation fault (core dumped)"},
      {SIGABRT | 0x80, "signal: aborted (core dumped)"},
      {SIGXCPU, "signal: CPU time limit exceeded"},
      {SIGIO, "signal: I/O possible"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(waitStatusText(c.status), c.want) << c.status;
    // The two differ only for a clean exit, which childEndText still words.
    EXPECT_EQ(childEndText(c.status), c.status == 0 ? "exit status 0" : c.want) << c.status;
  }
}

// Statuses the kernel really gives, not built by hand: a child that exits,
// one killed, and one stopped (which neither function takes for an end).
TEST(WaitStatusText, RealChildren) {
  auto statusOf = [](auto body, int options) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      body();
      ::_exit(99);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, options), pid);
    return std::pair{pid, status};
  };
  EXPECT_EQ(childEndText(statusOf([] { ::_exit(0); }, 0).second), "exit status 0");
  EXPECT_EQ(waitStatusText(statusOf([] { ::_exit(3); }, 0).second), "exit status 3");
  EXPECT_EQ(waitStatusText(statusOf([] { ::raise(SIGKILL); }, 0).second), "signal: killed");

  const auto [stopped, status] = statusOf([] { ::raise(SIGSTOP); }, WUNTRACED);
  ASSERT_TRUE(WIFSTOPPED(status));
  EXPECT_EQ(waitStatusText(status), "unknown wait status " + std::to_string(status));
  ::kill(stopped, SIGKILL);
  int ignored = 0;
  ::waitpid(stopped, &ignored, 0);
}

}  // namespace
}  // namespace tw
