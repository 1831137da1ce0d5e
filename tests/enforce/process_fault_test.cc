// The process runner when the kernel fails its wait: this test is linked with
// -Wl,--wrap=poll, so every poll of the runner goes through __wrap_poll here,
// which fails the wait on a child's pipes and pidfd while `failWaits` is set.
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "enforce/process.h"

extern "C" int __real_poll(pollfd* fds, nfds_t nfds, int timeout);

namespace {
std::atomic<bool> failWaits{false};
}  // namespace

extern "C" int __wrap_poll(pollfd* fds, nfds_t nfds, int timeout) {
  // The wait on output and exit watches three descriptors; the checks that
  // follow it watch one, and are left to the kernel.
  if (failWaits && nfds == 3) {
    errno = ENOMEM;
    return -1;
  }
  return __real_poll(fds, nfds, timeout);
}

namespace tw {
namespace {

// A wait that fails is no sign that the child ended: it is ended within its
// grace, not waited for without a limit (a 30 s sleep would hold the caller
// for all of it).
TEST(RunCommandFault, FailedWaitEndsTheChildInsteadOfWaitingForIt) {
  failWaits = true;
  const std::vector<std::string_view> args = {"30"};
  const Status st = runCommand("sleep", args);
  failWaits = false;
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "signal: terminated");
}

}  // namespace
}  // namespace tw
