#include "detect/reader_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/syserror.h"
#include "common/wait_status.h"

namespace tw {

Result<ReaderProcess> ReaderProcess::forkOnly() {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return Error("fork capture reader: " + sysErrorText(errno));
  if (pid == 0) {
    // Ends with this process if it goes, however it goes.
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
  }
  return ReaderProcess(pid);
}

namespace {

// The wait status waitpid would give for the end waitid reported.
int waitStatusOf(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return (info.si_status & 0xff) << 8;
    case CLD_DUMPED:
      return (info.si_status & 0x7f) | 0x80;
    default:  // CLD_KILLED
      return info.si_status & 0x7f;
  }
}

}  // namespace

// WNOWAIT: the child stays a zombie, and its pid reserved, until reap().
ReaderProcess::End ReaderProcess::awaitEnd() const {
  End end;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WSTOPPED | WNOWAIT) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (info.si_code != CLD_STOPPED && info.si_code != CLD_TRAPPED) {
      end.status = waitStatusOf(info);
      break;
    }
    if (end.stoppedBy.empty()) end.stoppedBy = signalText(info.si_status);
    // Takes the stop's report, so the next wait waits for the end; asked
    // for stops only, it never reaps.
    siginfo_t taken{};
    (void)::waitid(P_PID, static_cast<id_t>(pid_), &taken, WSTOPPED | WNOHANG);
    kill();
  }
  return end;
}

void ReaderProcess::reap() const {
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::string ReaderProcess::End::text() const {
  if (!stoppedBy.empty()) return "capture reader stopped: signal: " + stoppedBy;
  return "capture reader ended: " + childEndText(status);
}

void ReaderProcess::kill() const { (void)::kill(pid_, SIGKILL); }

}  // namespace tw
