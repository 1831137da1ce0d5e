// Follows a log file as it is written and copies its lines to another file,
// each with the wall-clock time at which it was first read in front:
// "<seconds since the epoch, 9 decimals> <line>". The log's own prefix shows
// when a line was written only as finely as its layout does (to the second by
// default), so this is how the benchmarks time lines to the microsecond. Woken by inotify, so a line is stamped within
// microseconds of its write; a 100 ms poll backs inotify up.
//
//   log_stamp LOG OUT [SUBSTRING...]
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
  if (argc < 3) {
    std::fprintf(stderr, "usage: log_stamp LOG OUT [SUBSTRING...]\n");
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
    log = tw::UniqueFd(::open(argv[1], O_RDONLY | O_CLOEXEC));
    if (log.valid()) break;
    if (errno != ENOENT) {
      std::perror("log_stamp: open");
      return 1;
    }
    pollfd p{sig.get(), POLLIN, 0};
    if (::poll(&p, 1, kWaitForFileMs) > 0) return 0;
  }
  tw::UniqueFd notify(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!notify.valid() || inotify_add_watch(notify.get(), argv[1], IN_MODIFY) < 0) {
    std::perror("log_stamp: inotify");
    return 1;
  }

  Stamper stamper(out.get(), std::vector<std::string>(argv + 3, argv + argc));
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
