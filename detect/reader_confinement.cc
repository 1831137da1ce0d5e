#include "detect/reader_confinement.h"

#include <grp.h>
#include <linux/futex.h>
#include <linux/capability.h>
#include <pwd.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "common/syserror.h"

namespace tw {

Result<ReaderIdentity> lookUpReaderIdentity(const std::string& name) {
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  const int rc = ::getpwnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found);
  if (rc != 0) return Error("capture user " + name + ": " + sysErrorText(rc));
  if (found == nullptr)
    return Error("capture user " + name + ": no such user (create it: useradd --system --no-create-home --shell " +
                 "/usr/sbin/nologin " + name + "; or name another in captureUser)");
  if (found->pw_uid == 0 || found->pw_gid == 0) return Error("capture user " + name + ": must not be root");
  return ReaderIdentity{name, found->pw_uid, found->pw_gid};
}

namespace {

// Closes every descriptor from `from` up to and including `last`. A reader
// left holding one of root's descriptors (the log, the control socket, a
// netlink socket) must not run: a failure is returned, never passed over.
Status closeRange(unsigned from, unsigned last) {
  if (from > last) return ok();
  if (::syscall(SYS_close_range, from, last, 0u) != 0)
    return Error("close descriptors " + std::to_string(from) + "-" + std::to_string(last) + ": " +
                 sysErrorText(errno));
  return ok();
}

}  // namespace

Status dropReaderPrivileges(const ReaderIdentity& identity, std::span<const int> keep) {
  std::vector<int> kept(keep.begin(), keep.end());
  std::sort(kept.begin(), kept.end());
  unsigned next = 0;
  for (int fd : kept) {
    if (fd < 0 || static_cast<unsigned>(fd) < next) continue;
    if (static_cast<unsigned>(fd) > next)
      if (Status s = closeRange(next, static_cast<unsigned>(fd) - 1); !s) return s;
    next = static_cast<unsigned>(fd) + 1;
  }
  if (Status s = closeRange(next, ~0u); !s) return s;

  // With CAP_SETPCAP still held: no capability can ever come back.
  for (int cap = 0; ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return Error("drop capability bounding set: " + sysErrorText(errno));
  }
  if (::setgroups(0, nullptr) != 0) return Error("setgroups: " + sysErrorText(errno));
  if (::setresgid(identity.gid, identity.gid, identity.gid) != 0) return Error("setgid: " + sysErrorText(errno));
  if (::setresuid(identity.uid, identity.uid, identity.uid) != 0) return Error("setuid: " + sysErrorText(errno));
  // The change of user cleared them; make sure, as a failure here would
  // leave a reader with privileges it must not have.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capset, &header, data) != 0) return Error("capset: " + sysErrorText(errno));
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Error("no_new_privs: " + sysErrorText(errno));
  return ok();
}

Status installReaderFilter(int packetSocket, std::span<const int> pcapEventFds, int requestFd) {
  struct Release {
    void operator()(void* ctx) const { seccomp_release(ctx); }
  };
  std::unique_ptr<void, Release> ctx(seccomp_init(SCMP_ACT_KILL_PROCESS));
  if (!ctx) return Error("seccomp_init failed");
  int rc = 0;
  auto allow = [&](int call) {
    if (rc == 0) rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ALLOW, call, 0);
  };
  auto allowOnFds = [&](int call, std::span<const int> fds) {
    for (int fd : fds) {
      if (rc != 0 || fd < 0) continue;
      // The first argument is this descriptor.
      scmp_arg_cmp first{};
      first.arg = 0;
      first.op = SCMP_CMP_EQ;
      first.datum_a = static_cast<scmp_datum_t>(fd);
      rc = seccomp_rule_add_array(ctx.get(), SCMP_ACT_ALLOW, call, 1, &first);
    }
  };
  // What the reading loop was seen to call (strace of a live capture on a
  // TPACKET_V3 ring): poll on the socket and the stop descriptor (the
  // reader's own wait, and libpcap's check of the ring), getsockopt for the
  // kernel's drop count, futex for the queue, and the way out. The clock is
  // read through the vDSO; its call is allowed for builds that do not.
  allow(SCMP_SYS(poll));
  allow(SCMP_SYS(ppoll));  // what glibc may make of poll()
  const std::span<const int> socketOnly(&packetSocket, 1);
  allowOnFds(SCMP_SYS(getsockopt), socketOnly);
  // When the device goes away, libpcap looks at what the socket is bound to
  // (seen with the device of a live capture deleted).
  allowOnFds(SCMP_SYS(getsockname), socketOnly);
  // libpcap builds that wake a blocked read through an event descriptor of
  // their own write and read it.
  allowOnFds(SCMP_SYS(read), pcapEventFds);
  allowOnFds(SCMP_SYS(write), pcapEventFds);
  // A reload's filter swap: the daemon's wake-up is read, and the new
  // program goes onto the packet socket, with no other option on it.
  allowOnFds(SCMP_SYS(read), std::span<const int>(&requestFd, 1));
  if (rc == 0) {
    const scmp_arg_cmp swap[3] = {
        {0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(packetSocket), 0},
        {1, SCMP_CMP_EQ, static_cast<scmp_datum_t>(SOL_SOCKET), 0},
        {2, SCMP_CMP_EQ, static_cast<scmp_datum_t>(SO_ATTACH_FILTER), 0},
    };
    rc = seccomp_rule_add_array(ctx.get(), SCMP_ACT_ALLOW, SCMP_SYS(setsockopt), 3, swap);
  }
  // The queue's sleeps and wake-ups and the filter answer's wake-up: WAIT
  // and WAKE, private or not, and no other futex operation (requeues, PI
  // locks, waits on bit sets). The operation is an int: its upper 32 bits
  // are not compared.
  for (const int op : {FUTEX_WAIT, FUTEX_WAKE, FUTEX_WAIT_PRIVATE, FUTEX_WAKE_PRIVATE}) {
    if (rc != 0) break;
    const scmp_arg_cmp futexOp{1, SCMP_CMP_MASKED_EQ, 0xffffffffu, static_cast<scmp_datum_t>(op)};
    rc = seccomp_rule_add_array(ctx.get(), SCMP_ACT_ALLOW, SCMP_SYS(futex), 1, &futexOp);
  }
  allow(SCMP_SYS(clock_gettime));
  allow(SCMP_SYS(exit));
  allow(SCMP_SYS(exit_group));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitizer builds only: the runtime takes down its signal stack on the
  // way out.
  allow(SCMP_SYS(sigaltstack));
#endif
  if (rc != 0) return Error("seccomp rule: " + sysErrorText(-rc));
  rc = seccomp_load(ctx.get());
  if (rc != 0) return Error("seccomp_load: " + sysErrorText(-rc));
  return ok();
}

}  // namespace tw
