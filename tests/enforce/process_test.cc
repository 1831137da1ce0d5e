#include "enforce/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/enforce/test_support.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using test::FakeSudo;
using test::readFile;
using test::ScopedCwd;
using test::ScopedEnv;
using test::ScratchDir;
using test::writeFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kNotFound = "exec: \"sudo\": executable file not found in $PATH";
constexpr const char* kRelative =
    "exec: \"sudo\": cannot run executable found relative to current directory";

std::string errorOf(const Status& st) { return st ? "" : st.error().message(); }

// ---- Search path ------------------------------------------------------------

class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"empty", "dirsudo/sudo", "noexec", "exec", "exec2"})
      fs::create_directories(root() / d);
    writeFile(root() / "noexec" / "sudo", "#!/bin/sh\n", 0644);
    writeFile(root() / "exec" / "sudo", "#!/bin/sh\n", 0755);
    writeFile(root() / "exec2" / "sudo", "#!/bin/sh\n", 0700);
  }
  fs::path root() const { return tmp_.path(); }
  std::string p(const char* sub) const { return (root() / sub).string(); }

  ScratchDir tmp_;
};

TEST_F(LookPathTest, AbsoluteEntries) {
  struct Case {
    std::string path;
    std::string want;  // found path, or the error text
  } cases[] = {
      {"", kNotFound},
      {p("empty"), kNotFound},
      {p("empty") + ":" + p("exec"), p("exec/sudo")},
      {p("exec") + ":" + p("exec2"), p("exec/sudo")},
      {p("exec") + "/", p("exec/sudo")},
      // A directory named sudo and a file without any x bit are passed over,
      // even for root.
      {p("dirsudo") + ":" + p("noexec") + ":" + p("exec2"), p("exec2/sudo")},
      {p("dirsudo") + ":" + p("noexec"), kNotFound},
      {p("nonexistent") + "::" + p("exec2"), kRelative},  // the empty entry: cwd holds exec/
  };
  ScopedCwd cwd(root() / "exec");
  for (const Case& c : cases) {
    Result<std::string> r = lookPath("sudo", c.path);
    EXPECT_EQ(r ? *r : r.error().message(), c.want) << "PATH=" << c.path;
  }
}

TEST_F(LookPathTest, RelativeEntries) {
  ScopedCwd cwd(root());
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      // The first match decides: a relative one is refused, not skipped.
      {"exec:" + p("exec2"), kRelative},
      {"./exec:" + p("exec2"), kRelative},
      {":" + p("exec2"), p("exec2/sudo")},  // cwd (root) holds no sudo
      {"empty:noexec:" + p("exec2"), p("exec2/sudo")},
      {"empty", kNotFound},
  };
  for (const Case& c : cases) {
    Result<std::string> r = lookPath("sudo", c.path);
    EXPECT_EQ(r ? *r : r.error().message(), c.want) << "PATH=" << c.path;
  }
}

TEST_F(LookPathTest, ReadsPathAnewEachCall) {
  {
    ScopedEnv path("PATH", p("exec"));
    Result<std::string> r = lookPath("sudo");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, p("exec/sudo"));
  }
  ScopedEnv path("PATH", p("exec2"));
  Result<std::string> r = lookPath("sudo");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, p("exec2/sudo"));
}

// ---- Running the stand-in ---------------------------------------------------

constexpr std::array<std::string_view, 7> kDrop = {"iptables", "-A", "INPUT", "-s",
                                                   "10.0.0.1", "-j", "DROP"};

TEST(RunCommand, PassesArgumentVectorEnvironmentAndDirectory) {
  FakeSudo sudo;
  ScopedEnv detail("FAKE_SUDO_DETAIL", (sudo.dir() / "detail").string());
  ScopedEnv mark("FAKE_SUDO_MARK", "inherited");
  // A descriptor opened without O_CLOEXEC must not reach the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  ScopedCwd cwd(sudo.dir());

  ASSERT_TRUE(runCommand("sudo", kDrop));
  // Words with blanks and shell syntax stay single words: no shell is involved.
  const std::array<std::string_view, 3> odd = {"a b", "$(touch pwned);x", ""};
  ASSERT_TRUE(runCommand("sudo", odd));
  ::close(leaky);

  EXPECT_THAT(sudo.calls(), ElementsAre("sudo\tiptables\t-A\tINPUT\t-s\t10.0.0.1\t-j\tDROP",
                                        "sudo\ta b\t$(touch pwned);x\t"));
  EXPECT_FALSE(fs::exists(sudo.dir() / "pwned"));
  EXPECT_EQ(readFile(sudo.dir() / "detail"), "cwd=" + sudo.dir().string() +
                                                 "\nmark=inherited\nstdin=null\nstdout=null"
                                                 "\nstderr=null\nfds=0 1 2\n");
}

TEST(RunCommand, ExitStatusesAndSignals) {
  FakeSudo sudo;
  struct Case {
    const char* var;
    int value;
    const char* want;
  } cases[] = {
      {"FAKE_SUDO_EXIT", 0, ""},
      {"FAKE_SUDO_EXIT", 1, "exit status 1"},
      {"FAKE_SUDO_EXIT", 4, "exit status 4"},
      {"FAKE_SUDO_EXIT", 255, "exit status 255"},
      {"FAKE_SUDO_SIGNAL", SIGKILL, "signal: killed"},
      {"FAKE_SUDO_SIGNAL", SIGTERM, "signal: terminated"},
      {"FAKE_SUDO_SIGNAL", SIGINT, "signal: interrupt"},
  };
  for (const Case& c : cases) {
    ScopedEnv v(c.var, std::to_string(c.value));
    EXPECT_EQ(errorOf(runCommand("sudo", kDrop)), c.want) << c.var << "=" << c.value;
    Result<std::string> out = runCommandOutput("sudo", kDrop);
    EXPECT_EQ(out ? "" : out.error().message(), c.want) << "captured, " << c.var;
  }
}

TEST(RunCommand, CoreDumpIsReported) {
  std::string pattern = readFile("/proc/sys/kernel/core_pattern");
  if (pattern.empty() || pattern[0] == '|')
    GTEST_SKIP() << "core_pattern pipes cores to a handler; covered by WaitStatusText.Table";
  FakeSudo sudo;
  ScopedEnv sig("FAKE_SUDO_SIGNAL", std::to_string(SIGSEGV));
  ScopedEnv dir("FAKE_SUDO_COREDIR", sudo.dir().string());
  EXPECT_EQ(errorOf(runCommand("sudo", kDrop)), "signal: segmentation fault (core dumped)");
}

TEST(RunCommand, StartFailures) {
  ScratchDir scratch;
  const fs::path tmp = scratch.path();
  fs::create_directories(tmp / "bad");
  fs::create_directories(tmp / "plain");
  fs::create_directories(tmp / "dir" / "sudo");
  writeFile(tmp / "bad" / "sudo", "not a program\n", 0755);
  writeFile(tmp / "plain" / "sudo", "#!/bin/sh\nexit 0\n", 0600);
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {(tmp / "empty").string(), kNotFound},
      {(tmp / "dir").string() + ":" + (tmp / "plain").string(), kNotFound},
      {"bad", kRelative},
      {(tmp / "bad").string(),
       "fork/exec " + (tmp / "bad" / "sudo").string() + ": exec format error"},
  };
  ScopedCwd cwd(tmp);
  for (const Case& c : cases) {
    ScopedEnv path("PATH", c.path);
    EXPECT_EQ(errorOf(runCommand("sudo", kDrop)), c.want) << c.path;
    Result<std::string> out = runCommandOutput("sudo", kDrop);
    EXPECT_EQ(out ? "" : out.error().message(), c.want) << "captured, " << c.path;
  }
}

// ---- Capturing standard output ----------------------------------------------

TEST(RunCommandOutput, CollectsStdoutWholeAndDropsStderr) {
  FakeSudo sudo;
  ScopedEnv detail("FAKE_SUDO_DETAIL", (sudo.dir() / "detail").string());
  const std::string listing = "Chain INPUT (policy ACCEPT)\ntarget prot opt source destination\n";
  sudo.setListing(listing);
  const std::array<std::string_view, 3> probe = {"iptables", "-L", "-n"};
  Result<std::string> out = runCommandOutput("sudo", probe);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, listing);
  EXPECT_THAT(readFile(sudo.dir() / "detail"),
              HasSubstr("stdin=null\nstdout=pipe\nstderr=pipe\nfds=0 1 2\n"));
}

TEST(RunCommandOutput, ChildFloodingBothPipesDoesNotStall) {
  // Far beyond a pipe's 64 KiB on both descriptors: reading only one of them
  // would leave the child blocked on the other for ever.
  FakeSudo sudo;
  ScopedEnv flood("FAKE_SUDO_FLOOD", "2000000");
  const std::array<std::string_view, 1> args = {"x"};
  ::alarm(30);  // a stall ends the test program instead of hanging the run
  Result<std::string> out = runCommandOutput("sudo", args);
  ::alarm(0);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->size(), 2000000u);
  EXPECT_EQ(out->find_first_not_of('x'), std::string::npos);
}

TEST(RunCommandOutput, FailedChildGivesErrorNotOutput) {
  FakeSudo sudo;
  sudo.setListing("10.0.0.1\n");
  sudo.failWith(3);
  const std::array<std::string_view, 3> probe = {"iptables", "-L", "-n"};
  Result<std::string> out = runCommandOutput("sudo", probe);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "exit status 3");
}

// ---- Time limit ----------------------------------------------------------------

// A sudo that never ended held the block step, and detection with it, for
// as long as it hung.
TEST(RunCommand, ChildPastItsTimeLimitIsEndedAndReaped) {
  using std::chrono::milliseconds;
  FakeSudo sudo;
  sudo.setListing("Chain INPUT\n");
  const std::array<std::string_view, 3> probe = {"iptables", "-L", "-n"};
  struct Case {
    const char* sleepMs;
    bool ignoreTerm;
    milliseconds limit;
    const char* want;
  } cases[] = {
      {"50", false, milliseconds(5000), ""},
      // A limit of one second: the stand-in, started on a loaded machine,
      // has begun ignoring SIGTERM well before it is sent.
      {"20000", false, milliseconds(1000), "signal: terminated"},
      {"20000", true, milliseconds(1000), "signal: killed"},  // after the grace
  };
  for (const Case& c : cases) {
    ScopedEnv sleep("FAKE_SUDO_SLEEP_MS", c.sleepMs);
    std::optional<ScopedEnv> ignore;
    if (c.ignoreTerm) ignore.emplace("FAKE_SUDO_IGNORE_TERM", "1");
    for (bool capture : {false, true}) {
      const auto start = std::chrono::steady_clock::now();
      std::string got;
      if (capture) {
        Result<std::string> out = runCommandOutput("sudo", probe, c.limit);
        got = out ? "" : out.error().message();
      } else {
        got = errorOf(runCommand("sudo", probe, c.limit));
      }
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(got, c.want) << c.sleepMs << " ms, capture " << capture;
      // Far below the child's own 20 s, above limit + grace.
      EXPECT_LT(took, std::chrono::seconds(6)) << c.sleepMs << " ms, capture " << capture;
      // Reaped: no child of this test is left, not even a zombie.
      errno = 0;
      EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
      EXPECT_EQ(errno, ECHILD);
    }
  }
  // A limit past the clock's end means none, not one already passed.
  EXPECT_TRUE(runCommand("sudo", probe, Duration::max()));
  EXPECT_EQ(sudo.calls().size(), 7u);
}

TEST(RunCommandOutput, OutputHeldOpenPastTheLimitIsNotTakenAsWhole) {
  FakeSudo sudo;
  sudo.setListing("Chain INPUT\n");
  ScopedEnv orphan("FAKE_SUDO_ORPHAN_MS", "3000");
  const std::array<std::string_view, 3> probe = {"iptables", "-L", "-n"};
  // One second: time enough for the stand-in to leave its orphan behind
  // and exit, even on a loaded machine, and two less than the orphan holds.
  Result<std::string> out = runCommandOutput("sudo", probe, std::chrono::milliseconds(1000));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "output not closed within the time limit");
}

// ---- Interrupted system calls ------------------------------------------------

void onAlarm(int) {}

TEST(RunCommand, SurvivesSignalsDuringTheWait) {
  // A handler installed without SA_RESTART makes poll, read and waitpid
  // return EINTR every millisecond while the child sleeps.
  struct sigaction sa = {}, old = {};
  sa.sa_handler = onAlarm;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGALRM, &sa, &old), 0);
  itimerval every{{0, 1000}, {0, 1000}}, off{};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every, nullptr), 0);

  FakeSudo sudo;
  sudo.setListing("Chain INPUT\n");
  ScopedEnv sleep("FAKE_SUDO_SLEEP_MS", "60");
  const std::array<std::string_view, 3> probe = {"iptables", "-L", "-n"};
  Status plain = runCommand("sudo", probe);
  Result<std::string> out = runCommandOutput("sudo", probe);

  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &old, nullptr);
  EXPECT_TRUE(plain) << plain.error().message();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "Chain INPUT\n");
}

}  // namespace
}  // namespace tw
