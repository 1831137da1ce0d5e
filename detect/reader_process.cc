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

ReaderProcess::End ReaderProcess::awaitEnd() const {
  End end;
  for (;;) {
    if (::waitpid(pid_, &end.status, WUNTRACED) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (!WIFSTOPPED(end.status)) break;
    if (end.stoppedBy.empty()) end.stoppedBy = signalText(WSTOPSIG(end.status));
    kill();
  }
  return end;
}

std::string ReaderProcess::End::text() const {
  if (!stoppedBy.empty()) return "capture reader stopped: signal: " + stoppedBy;
  return "capture reader ended: " + childEndText(status);
}

void ReaderProcess::kill() const { (void)::kill(pid_, SIGKILL); }

}  // namespace tw
