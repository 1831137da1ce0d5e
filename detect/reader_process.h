// ReaderProcess: the confined capture reader's life cycle as root sees it:
// the fork (the child dies with this process, however it goes), the wait
// for its end, in which a stopped reader counts as failed and is killed,
// the kill, and the reap. The wait leaves the ended child unreaped, so its
// pid names no other process until reap(): whoever may still kill() by
// that pid forgets it first, then reaps. Owns no state but the child's
// pid; fork() runs on the capture thread, awaitEnd() and reap() on the
// thread that waits for the child, kill() on any thread.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/result.h"

namespace tw {

class ReaderProcess {
 public:
  // Forks. In the child, after setting its parent-death signal (and ending
  // at once if the parent already went), runs `child`, which never
  // returns. Errors: "fork capture reader: <system error>".
  template <typename ChildFn>
  static Result<ReaderProcess> fork(ChildFn child) {
    Result<ReaderProcess> forked = forkOnly();
    if (forked && forked->pid_ == 0) child();  // never returns
    return forked;
  }

  // The reader already forked as `pid`.
  explicit ReaderProcess(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }

  // How the child ended: the wait status, or the first signal that stopped
  // it (any process of the reader's user may stop it, which would freeze
  // detection with nothing logged).
  struct End {
    int status = 0;
    std::string stoppedBy;  // "stopped (signal)"; empty if it was never stopped
    // "capture reader stopped: signal: ..." or "capture reader ended: ...".
    std::string text() const;
  };
  // Waits until the child has ended, killing it when it is stopped, and
  // leaves it unreaped. Once, on the thread that waits for it.
  End awaitEnd() const;
  // Reaps the ended child: from then on its pid may be another process's.
  // Once, after awaitEnd(), on the same thread.
  void reap() const;

  // SIGKILL to the child.
  void kill() const;

 private:
  // The fork itself: pid 0 in the child, once its parent-death signal is set.
  static Result<ReaderProcess> forkOnly();

  pid_t pid_ = 0;
};

}  // namespace tw
