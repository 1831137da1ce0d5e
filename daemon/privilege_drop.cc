#include "daemon/privilege_drop.h"

#include <dirent.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <vector>

#include "common/privilege_signal.h"
#include "common/syserror.h"

namespace tw {

namespace {

struct NamedCapability {
  int number;
  const char* name;
};

// What the daemon keeps once its reader runs.
constexpr NamedCapability kKept[] = {
    // Every netlink request to the sets (probe, block, unblock, the status
    // listing) and the table declared again: the kernel checks it on each
    // message, of the sender.
    {CAP_NET_ADMIN, "CAP_NET_ADMIN"},
    // The SIGKILL to a capture reader, of another user, that does not stop
    // at shutdown or that the daemon must end.
    {CAP_KILL, "CAP_KILL"},
};

// The capabilities with a name in the daemon's messages: the kept ones and
// those the unit's bounding set holds for the start.
constexpr NamedCapability kNamed[] = {
    {CAP_KILL, "CAP_KILL"},       {CAP_SETGID, "CAP_SETGID"},       {CAP_SETUID, "CAP_SETUID"},
    {CAP_SETPCAP, "CAP_SETPCAP"}, {CAP_NET_ADMIN, "CAP_NET_ADMIN"}, {CAP_NET_RAW, "CAP_NET_RAW"},
};

// More threads than the daemon ever runs (about six).
constexpr std::size_t kMaxThreads = 256;

// What a thread's handler reads: written before the first signal is sent.
std::atomic<std::uint64_t> gKeep{0};
std::atomic<int> gLastCap{0};
// What the handlers report: each thread's id once its drop is done and
// checked, or the first failure.
std::array<std::atomic<pid_t>, kMaxThreads> gDone;
std::atomic<std::size_t> gDoneCount{0};
std::atomic<int> gFailErrno{0};
std::atomic<const char*> gFailStep{nullptr};

std::uint64_t capMask(const __user_cap_data_struct (&d)[2], __u32 __user_cap_data_struct::*set) {
  return static_cast<std::uint64_t>(d[0].*set) | (static_cast<std::uint64_t>(d[1].*set) << 32);
}

// The drop in the calling thread, then a check of what the kernel holds.
// Async-signal-safe: system calls only. Returns the failed step, errno set,
// or nullptr.
const char* dropThisThread(std::uint64_t keep, int lastCap) {
  // The bounding set first, while CAP_SETPCAP is still effective.
  for (int cap = 0; cap <= lastCap; ++cap) {
    if ((keep >> cap) & 1) continue;
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return "drop capability bounding set";
  }
  // Kernels without ambient capabilities answer EINVAL: nothing to clear.
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
    return "clear ambient capabilities";
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  for (int i = 0; i < 2; ++i) {
    data[i].effective = data[i].permitted = static_cast<__u32>(keep >> (32 * i));
    data[i].inheritable = 0;
  }
  if (::syscall(SYS_capset, &header, data) != 0) return "capset";
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return "no_new_privs";

  __user_cap_data_struct now[2] = {};
  if (::syscall(SYS_capget, &header, now) != 0) return "capget";
  if (capMask(now, &__user_cap_data_struct::effective) != keep ||
      capMask(now, &__user_cap_data_struct::permitted) != keep ||
      capMask(now, &__user_cap_data_struct::inheritable) != 0) {
    errno = EPERM;
    return "check capabilities";
  }
  for (int cap = 0; cap <= lastCap; ++cap) {
    if (((keep >> cap) & 1) == 0 && ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) != 0) {
      errno = EPERM;
      return "check capability bounding set";
    }
  }
  if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) {
    errno = EPERM;
    return "check no_new_privs";
  }
  return nullptr;
}

void record(pid_t tid, const char* failed, int err) {
  if (failed != nullptr) {
    const char* none = nullptr;
    if (gFailStep.compare_exchange_strong(none, failed)) gFailErrno.store(err);
    return;
  }
  const std::size_t slot = gDoneCount.fetch_add(1);
  if (slot < kMaxThreads) {
    gDone[slot].store(tid);
  } else {
    const char* none = nullptr;
    if (gFailStep.compare_exchange_strong(none, "too many threads")) gFailErrno.store(E2BIG);
  }
}

void onDropSignal(int) {
  const int saved = errno;
  const char* failed = dropThisThread(gKeep.load(), gLastCap.load());
  record(static_cast<pid_t>(::syscall(SYS_gettid)), failed, errno);
  errno = saved;
}

bool done(pid_t tid) {
  const std::size_t n = std::min(gDoneCount.load(), kMaxThreads);
  for (std::size_t i = 0; i < n; ++i)
    if (gDone[i].load() == tid) return true;
  return false;
}

Result<std::vector<pid_t>> threadIds() {
  struct Close {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, Close> dir(::opendir("/proc/self/task"));
  if (!dir) return Error("open /proc/self/task: " + sysErrorText(errno));
  std::vector<pid_t> ids;
  while (dirent* entry = ::readdir(dir.get())) {
    const char* name = entry->d_name;
    pid_t id = 0;
    const auto [end, ec] = std::from_chars(name, name + std::strlen(name), id);
    if (ec == std::errc() && *end == '\0' && id > 0) ids.push_back(id);
  }
  return ids;
}

// "CAP_NET_ADMIN CAP_KILL" for a mask; numbers without a name here read
// "cap_<n>".
std::string capabilityNames(std::uint64_t mask) {
  std::string out;
  for (int cap = 0; cap < 64; ++cap) {
    if (((mask >> cap) & 1) == 0) continue;
    if (!out.empty()) out += ' ';
    const char* name = nullptr;
    for (const NamedCapability& c : kNamed)
      if (c.number == cap) name = c.name;
    out += name != nullptr ? std::string(name) : "cap_" + std::to_string(cap);
  }
  return out;
}

}  // namespace

Status dropEveryThreadTo(std::uint64_t keep, std::chrono::milliseconds limit) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return Error("capget: " + sysErrorText(errno));
  // A capability the process lacks now would be missed later, in the middle
  // of the run: say so at the start instead.
  if (const std::uint64_t missing = keep & ~capMask(data, &__user_cap_data_struct::permitted); missing != 0)
    return Error(capabilityNames(missing) + " not permitted: the daemon was started without it");
  int lastCap = 0;
  while (lastCap < 63 && ::prctl(PR_CAPBSET_READ, lastCap + 1, 0, 0, 0) >= 0) ++lastCap;

  gKeep.store(keep);
  gLastCap.store(lastCap);
  gDoneCount.store(0);
  gFailStep.store(nullptr);
  gFailErrno.store(0);
  const int signal = privilegeDropSignal();
  struct sigaction action{};
  action.sa_handler = onDropSignal;
  sigemptyset(&action.sa_mask);
  // Restarted, so that no thread's read or wait sees the drop as EINTR.
  action.sa_flags = SA_RESTART;
  if (::sigaction(signal, &action, nullptr) != 0) return Error("sigaction: " + sysErrorText(errno));
  auto failure = []() -> Status {
    const char* step = gFailStep.load();
    if (step == nullptr) return ok();
    return Error(std::string(step) + ": " + sysErrorText(gFailErrno.load()));
  };

  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  const char* failed = dropThisThread(keep, lastCap);
  record(self, failed, errno);
  if (Status s = failure(); !s) return s;

  // Every other thread, and any it starts before its own drop (found on the
  // next listing), until a listing holds only threads that are done. (Under
  // ThreadSanitizer a thread blocked in a system call it does not treat as
  // blocking, a raw futex wait or a read, runs the handler only once the
  // call returns, so there the limit may pass on a quiet network.)
  const pid_t process = ::getpid();
  std::vector<pid_t> signalled;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto ids = threadIds();
    if (!ids) return ids.error();
    pid_t waiting = 0;
    for (pid_t id : *ids) {
      if (done(id)) continue;
      waiting = id;
      if (std::find(signalled.begin(), signalled.end(), id) != signalled.end()) continue;
      // A thread that has ended meanwhile is gone from the next listing.
      if (::syscall(SYS_tgkill, process, id, signal) != 0 && errno != ESRCH)
        return Error("signal thread " + std::to_string(id) + ": " + sysErrorText(errno));
      signalled.push_back(id);
    }
    if (Status s = failure(); !s) return s;
    if (waiting == 0) break;
    if (std::chrono::steady_clock::now() >= deadline)
      return Error("thread " + std::to_string(waiting) + " has not dropped its capabilities within " +
                   std::to_string(limit.count()) + " ms");
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
  // Every thread has answered; a stray copy of the signal later does nothing.
  action.sa_handler = SIG_IGN;
  (void)::sigaction(signal, &action, nullptr);
  return ok();
}

Status dropDaemonPrivileges() {
  std::uint64_t keep = 0;
  for (const NamedCapability& c : kKept) keep |= std::uint64_t{1} << c.number;
  return dropEveryThreadTo(keep, std::chrono::seconds(5));
}

}  // namespace tw
