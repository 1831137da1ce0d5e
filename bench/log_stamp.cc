// Follows a log file as it is written and copies its lines to another file,
// each with the wall-clock time at which it was first read in front:
// "<seconds since the epoch, 9 decimals> <line>". The log's own prefix shows
// when a line was written only as finely as its layout does (to the second by
// default), so this is how the benchmarks time lines to the microsecond.
//
// Two ways to notice a new line:
//   inotify (the default): woken by the kernel on every write, so a line is
//       stamped within microseconds of it; a 100 ms poll backs inotify up.
//       The price is paid by the writer: with a watch on the file, each of
//       its writes queues an event and wakes this process, which showed as
//       a fifth of the daemon's time in a block burst of nine lines a source.
//   --poll-ms=N: no watch; the file is read every N ms (opened O_NOATIME,
//       so the reads leave the inode alone too). The writer's writes cost
//       what they cost with nobody following; a line is stamped up to N ms
//       (plus one read) after its write, never before it.
//
//   log_stamp [--poll-ms=N] LOG OUT [SUBSTRING...]
//       waits for LOG to appear, then copies every complete line (only those
//       containing one of the SUBSTRINGs, if any are given) until SIGINT or
//       SIGTERM, after which it copies what is left and exits 0.
//
// The log must not be rotated while it is followed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"

namespace {

constexpr int kPollMs = 100;
constexpr int kWaitForFileMs = 10;
constexpr std::size_t kReadBytes = 1 << 16;
// A line longer than this is copied in pieces rather than held without bound.
constexpr std::size_t kMaxLineBytes = 1 << 20;

bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

class Stamper {
 public:
  Stamper(int out, std::vector<std::string> wanted) : out_(out), wanted_(std::move(wanted)) {}

  // Reads LOG up to its current end and copies the complete lines read.
  bool drain(int log) {
    char buf[kReadBytes];
    for (;;) {
      const ssize_t n = ::read(log, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::perror("log_stamp: read");
        return false;
      }
      if (n == 0) break;
      timespec ts{};
      clock_gettime(CLOCK_REALTIME, &ts);
      char stamp[32];
      std::snprintf(stamp, sizeof stamp, "%lld.%09ld ", static_cast<long long>(ts.tv_sec), ts.tv_nsec);
      partial_.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (;;) {
        const std::size_t nl = partial_.find('\n', start);
        if (nl == std::string::npos) break;
        emit(stamp, std::string_view(partial_).substr(start, nl + 1 - start));
        start = nl + 1;
      }
      partial_.erase(0, start);
      if (partial_.size() > kMaxLineBytes) {
        partial_ += '\n';
        emit(stamp, partial_);
        partial_.clear();
      }
    }
    if (!pending_.empty()) {
      if (!writeAll(out_, pending_)) {
        std::perror("log_stamp: write");
        return false;
      }
      pending_.clear();
    }
    return true;
  }

 private:
  void emit(const char* stamp, std::string_view line) {
    if (!wanted_.empty()) {
      bool hit = false;
      for (const auto& w : wanted_) hit = hit || line.find(w) != std::string_view::npos;
      if (!hit) return;
    }
    pending_ += stamp;
    pending_ += line;
  }

  int out_;
  std::vector<std::string> wanted_;
  std::string partial_;
  std::string pending_;
};

}  // namespace

int main(int argc, char** argv) {
  int pollMs = 0;  // 0: inotify
  if (argc > 1 && std::strncmp(argv[1], "--poll-ms=", 10) == 0) {
    char* end = nullptr;
    const long v = std::strtol(argv[1] + 10, &end, 10);
    if (end == argv[1] + 10 || *end != '\0' || v < 1 || v > 1000) {
      std::fprintf(stderr, "log_stamp: --poll-ms takes 1 to 1000\n");
      return 2;
    }
    pollMs = static_cast<int>(v);
    --argc;
    ++argv;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: log_stamp [--poll-ms=N] LOG OUT [SUBSTRING...]\n");
    return 2;
  }
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  tw::UniqueFd sig(signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
  tw::UniqueFd out(::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!sig.valid() || !out.valid()) {
    std::perror("log_stamp");
    return 1;
  }

  tw::UniqueFd log;
  while (!log.valid()) {
    log = tw::UniqueFd(::open(argv[1], O_RDONLY | O_CLOEXEC | (pollMs > 0 ? O_NOATIME : 0)));
    if (log.valid()) break;
    if (errno != ENOENT) {
      std::perror("log_stamp: open");
      return 1;
    }
    pollfd p{sig.get(), POLLIN, 0};
    if (::poll(&p, 1, kWaitForFileMs) > 0) return 0;
  }
  Stamper stamper(out.get(), std::vector<std::string>(argv + 3, argv + argc));
  if (pollMs > 0) {
    for (;;) {
      if (!stamper.drain(log.get())) return 1;
      pollfd p{sig.get(), POLLIN, 0};
      if (::poll(&p, 1, pollMs) < 0 && errno != EINTR) {
        std::perror("log_stamp: poll");
        return 1;
      }
      if (p.revents & POLLIN) break;
    }
    return stamper.drain(log.get()) ? 0 : 1;
  }

  tw::UniqueFd notify(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!notify.valid() || inotify_add_watch(notify.get(), argv[1], IN_MODIFY) < 0) {
    std::perror("log_stamp: inotify");
    return 1;
  }
  for (;;) {
    if (!stamper.drain(log.get())) return 1;
    pollfd p[2] = {{notify.get(), POLLIN, 0}, {sig.get(), POLLIN, 0}};
    if (::poll(p, 2, kPollMs) < 0 && errno != EINTR) {
      std::perror("log_stamp: poll");
      return 1;
    }
    if (p[1].revents & POLLIN) break;
    if (p[0].revents & POLLIN) {
      char events[4096];
      while (::read(notify.get(), events, sizeof events) > 0) {
      }
    }
  }
  return stamper.drain(log.get()) ? 0 : 1;
}
