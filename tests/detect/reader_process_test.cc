// The confined reader's process as root sees it: how its end reads, and
// that the wait for it leaves its pid reserved until the reap, so a kill by
// that pid in between reaches the ended child and never a process that
// reused the pid.
#include "detect/reader_process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace tw {
namespace {

// The state letter of /proc/PID/stat ('Z' for a zombie), or '\0' once the
// pid names no process.
char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return '\0';
  const std::size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '\0' : line[close + 2];
}

struct Ending {
  const char* name;
  void (*body)();
  const char* text;
};

TEST(ReaderProcess, EndedChildStaysUnreapedUntilReaped) {
  const Ending endings[] = {
      {"exit", [] { ::_exit(3); }, "capture reader ended: exit status 3"},
      {"signal", [] { ::raise(SIGTERM); ::_exit(0); }, "capture reader ended: signal: terminated"},
      // A stopped reader is killed by the wait.
      {"stop", [] { ::raise(SIGSTOP); ::_exit(0); }, "capture reader stopped: signal: stopped (signal)"},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.name);
    Result<ReaderProcess> forked = ReaderProcess::fork([&] { e.body(); ::_exit(0); });
    ASSERT_TRUE(forked) << forked.error().message();
    const ReaderProcess child = forked.value();
    const ReaderProcess::End end = child.awaitEnd();
    EXPECT_EQ(end.text(), e.text);
    // Ended, and still this process's child: the pid is not free for reuse.
    EXPECT_EQ(processState(child.pid()), 'Z');
    child.kill();  // harmless on the zombie
    EXPECT_EQ(processState(child.pid()), 'Z');
    child.reap();
    EXPECT_EQ(processState(child.pid()), '\0');
    EXPECT_EQ(::kill(child.pid(), 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}

}  // namespace
}  // namespace tw
