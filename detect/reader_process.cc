#include "detect/reader_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/syserror.h"

namespace tw {

namespace {

// A signal's description in lower case ("killed", "stopped (signal)").
std::string signalText(int signal) {
  const char* name = ::strsignal(signal);
  std::string description = name != nullptr ? name : "signal " + std::to_string(signal);
  if (!description.empty()) description[0] = static_cast<char>(std::tolower(description[0]));
  return description;
}

// How a child process ended, as the process runner words it.
std::string waitStatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "status " + std::to_string(status);
}

}  // namespace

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
  return "capture reader ended: " + waitStatusText(status);
}

void ReaderProcess::kill() const { (void)::kill(pid_, SIGKILL); }

}  // namespace tw
