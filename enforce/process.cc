#include "enforce/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "common/duration.h"
#include "common/syserror.h"
#include "common/unique_fd.h"
#include "common/wait_status.h"
#include "common/text.h"

extern char** environ;

namespace tw {

namespace {

// Bytes read from a child's pipe per read call.
constexpr std::size_t kPipeChunkBytes = 4096;

// Both ends close-on-exec from the start, so a child started by another
// thread at the same moment never inherits them. Both are kept above 2: a
// daemon started with a standard descriptor closed would otherwise get a
// pipe end there, and the child's redirections would overwrite it.
int makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd& end : ends) {
    if (end.get() > STDERR_FILENO) continue;
    const int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return errno;
    end = UniqueFd(moved);
  }
  readEnd = std::move(ends[0]);
  writeEnd = std::move(ends[1]);
  return 0;
}

class FileActions {
 public:
  FileActions() { err_ = posix_spawn_file_actions_init(&fa_); }
  ~FileActions() {
    if (err_ == 0) posix_spawn_file_actions_destroy(&fa_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  int initError() const { return err_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  int err_;
};

class SpawnAttr {
 public:
  SpawnAttr() { err_ = posix_spawnattr_init(&attr_); }
  ~SpawnAttr() {
    if (err_ == 0) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  int initError() const { return err_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  int err_;
};

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  // Judge by the effective ids, the ones exec will be checked against.
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return true;
  if (errno == ENOSYS || errno == EPERM) return (st.st_mode & 0111) != 0;
  return false;
}

Error lookError(std::string_view name, std::string_view what) {
  std::string m = "exec: ";
  m += quoteText(name);
  m += ": ";
  m += what;
  return Error(std::move(m));
}

Error startError(const std::string& path, int err) {
  return Error("fork/exec " + path + ": " + sysErrorText(err));
}

struct Child {
  pid_t pid = -1;
  UniqueFd out;  // read ends, only when capturing
  UniqueFd err;
};

// Starts `path` with stdin on the null device and stdout/stderr either on the
// null device or on two fresh pipes. Returns 0 or the errno of the failure.
int spawnChild(const std::string& path, std::string_view name,
               std::span<const std::string_view> args, bool capture, Child& child) {
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.emplace_back(name);
  for (std::string_view a : args) words.emplace_back(a);
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  UniqueFd outWrite, errWrite;
  if (capture) {
    if (int e = makePipe(child.out, outWrite)) return e;
    if (int e = makePipe(child.err, errWrite)) return e;
  }

  FileActions fa;
  if (fa.initError() != 0) return fa.initError();
  int e = posix_spawn_file_actions_addopen(fa.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (e == 0 && capture) {
    e = posix_spawn_file_actions_adddup2(fa.get(), outWrite.get(), STDOUT_FILENO);
    if (e == 0) e = posix_spawn_file_actions_adddup2(fa.get(), errWrite.get(), STDERR_FILENO);
  } else if (e == 0) {
    e = posix_spawn_file_actions_addopen(fa.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (e == 0) e = posix_spawn_file_actions_adddup2(fa.get(), STDOUT_FILENO, STDERR_FILENO);
  }
  // Descriptors opened elsewhere in the daemon without O_CLOEXEC (the capture
  // handle, the log file) must not leak into the child either.
  if (e == 0) e = posix_spawn_file_actions_addclosefrom_np(fa.get(), STDERR_FILENO + 1);
  if (e != 0) return e;

  // The daemon may block or catch signals for its own notification; the
  // child starts with an empty mask and default dispositions.
  SpawnAttr attr;
  if (attr.initError() != 0) return attr.initError();
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  e = posix_spawnattr_setsigmask(attr.get(), &none);
  if (e == 0) e = posix_spawnattr_setsigdefault(attr.get(), &all);
  if (e == 0) e = posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (e != 0) return e;

  // glibc starts the child with CLONE_VM|CLONE_VFORK, so the cost does not
  // grow with the daemon's size, and reports a failed exec as the result.
  return posix_spawn(&child.pid, path.c_str(), fa.get(), attr.get(), argv.data(), environ);
}

using Clock = std::chrono::steady_clock;

// glibc 2.36 declares pidfd_open in <sys/pidfd.h> without C linkage, so the
// call goes through syscall(2). The descriptor is always close-on-exec.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Now plus `limit`, held at the clock's end rather than wrapping past it.
Clock::time_point deadlineAfter(Duration limit) {
  const Clock::time_point now = Clock::now();
  const auto room = std::chrono::duration_cast<Duration>(Clock::time_point::max() - now);
  return now + std::chrono::duration_cast<Clock::duration>(std::min(limit, room));
}

// Milliseconds from now to `deadline` for poll, rounded up so that a wait
// never ends just short of it; 0 once it has passed.
int pollTimeout(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<std::int64_t>(ms, std::numeric_limits<int>::max()));
}

// Waits, without spinning, until the child has ended and both pipes (when
// capturing) report end of file, reading them meanwhile; polling both keeps
// a child that writes much to standard error from blocking on a full pipe.
// Returns false when the deadline came first or the wait failed. Without a pidfd the child's
// end cannot be watched, and only the pipes are waited for, with no limit.
bool awaitChild(Child& child, const UniqueFd& pidfd, Clock::time_point deadline,
                std::string& output) {
  pollfd fds[3] = {{child.out.get(), POLLIN, 0},
                   {child.err.get(), POLLIN, 0},
                   {pidfd.get(), POLLIN, 0}};
  char discard[kPipeChunkBytes];
  while (fds[0].fd >= 0 || fds[1].fd >= 0 || fds[2].fd >= 0) {
    const int timeout = pidfd.valid() ? pollTimeout(deadline) : -1;
    if (timeout == 0) return false;
    const int ready = ::poll(fds, 3, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Nothing is known of the child: the caller ends it, within its
      // grace, rather than waiting on it without a limit.
      return false;
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) fds[2].fd = -1;  // the child has ended
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n;
      if (i == 0) {
        const std::size_t old = output.size();
        output.resize(old + kPipeChunkBytes);
        n = ::read(fds[i].fd, output.data() + old, kPipeChunkBytes);
        output.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
      } else {
        n = ::read(fds[i].fd, discard, sizeof discard);
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) fds[i].fd = -1;  // end of file, or an error that will not clear
    }
  }
  return true;
}

// Ends a child that outlived its time limit: SIGTERM, which sudo passes on
// to its command, then SIGKILL for one that is still there after the grace.
// The child is not reaped yet, so its pid cannot have been reused.
void endChild(pid_t pid, const UniqueFd& pidfd) {
  ::kill(pid, SIGTERM);
  const Clock::time_point graceEnd = Clock::now() + kCommandKillGrace;
  pollfd fd = {pidfd.get(), POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&fd, 1, pollTimeout(graceEnd));
    if (ready > 0) return;
    if (ready == 0 || errno != EINTR) break;
  }
  ::kill(pid, SIGKILL);
}

Status waitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error("wait: " + sysErrorText(errno));
  }
  std::string text = waitStatusText(status);
  if (!text.empty()) return Error(std::move(text));
  return ok();
}

Result<std::string> run(std::string_view name, std::span<const std::string_view> args,
                        bool capture, Duration timeLimit) {
  Result<std::string> path = lookPath(name);
  if (!path) return path.error();
  Child child;
  if (int e = spawnChild(*path, name, args, capture, child)) return startError(*path, e);
  const Clock::time_point deadline = deadlineAfter(timeLimit);
  // Should the kernel refuse a pidfd (a seccomp filter), the child is
  // waited for without a limit, as before limits existed.
  const UniqueFd pidfd(openPidfd(child.pid));
  std::string output;
  bool ended = awaitChild(child, pidfd, deadline, output);
  child.out.reset();
  child.err.reset();
  if (!ended) {
    pollfd fd = {pidfd.get(), POLLIN, 0};
    const bool running = ::poll(&fd, 1, 0) <= 0;  // in doubt, end it
    if (running) {
      endChild(child.pid, pidfd);
    } else {
      // The child ended, but something it started still holds the pipe:
      // what was read may be cut short, so it is not passed on as output.
      Status st = waitChild(child.pid);
      if (!st) return st.error();
      return Error("output not closed within the time limit");
    }
  }
  Status st = waitChild(child.pid);
  if (!st) return st.error();
  return output;
}

}  // namespace

Result<std::string> lookPath(std::string_view name, std::string_view pathVar) {
  // An unset or empty PATH names no directory at all.
  std::size_t start = 0;
  while (!pathVar.empty() && start <= pathVar.size()) {
    std::size_t end = pathVar.find(':', start);
    if (end == std::string_view::npos) end = pathVar.size();
    std::string_view dir = pathVar.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) dir = ".";
    std::string candidate(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (!isExecutableFile(candidate)) continue;
    // Running whatever sits in the working directory under a trusted name
    // is how a planted program gets root; only absolute entries count.
    if (dir.front() != '/')
      return lookError(name, "cannot run executable found relative to current directory");
    return candidate;
  }
  return lookError(name, "executable file not found in $PATH");
}

Result<std::string> lookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  return lookPath(name, path ? std::string_view(path) : std::string_view());
}

Status runCommand(std::string_view name, std::span<const std::string_view> args,
                  Duration timeLimit) {
  Result<std::string> r = run(name, args, false, timeLimit);
  if (!r) return r.error();
  return ok();
}

Result<std::string> runCommandOutput(std::string_view name,
                                     std::span<const std::string_view> args,
                                     Duration timeLimit) {
  return run(name, args, true, timeLimit);
}

}  // namespace tw
