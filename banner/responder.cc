#include "banner/responder.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>

#include "banner/banner.h"
#include "banner/listener.h"

namespace ternbell {
namespace {

constexpr int kKeepIdleSeconds = 15;
constexpr int kKeepIntervalSeconds = 15;
constexpr int kKeepProbes = 9;
constexpr int kMaxEvents = 512;
// While accept is starved of descriptors or memory the listener leaves the
// event set for this long; a queued peer stays queued instead of being spun on.
constexpr std::chrono::milliseconds kAcceptBackoff{100};

void setIntOption(int fd, int level, int name, int value) {
  // Best effort: a kernel or socket kind lacking an option still gets the banner.
  (void)::setsockopt(fd, level, name, &value, sizeof value);
}

// Errors by which accept reports a connection that failed while queued; that
// connection is consumed, so taking the next one at once cannot spin.
bool consumedConnection(int err) {
  switch (err) {
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EINTR:
      return true;
    default:
      return false;
  }
}

}  // namespace

Responder::~Responder() {
  for (auto& [fd, offset] : pending_) ::close(fd);
}

std::string Responder::start(tw::UniqueFd listener) {
  listener_ = std::move(listener);
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.valid()) return "epoll_create1: " + tw::sysErrorText(errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener_.get();
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener_.get(), &ev) != 0)
    return "epoll_ctl: " + tw::sysErrorText(errno);
  reopenSpare();
  return {};
}

std::string Responder::run() {
  epoll_event events[kMaxEvents];
  for (;;) {
    int timeout = -1;
    if (paused_) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(resumeAt_ - Clock::now());
      timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    int n = ::epoll_wait(epoll_.get(), events, kMaxEvents, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "epoll_wait: " + tw::sysErrorText(errno);
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == listener_.get()) {
        if (!paused_) acceptReady();
      } else {
        writeReady(events[i].data.fd, events[i].events);
      }
    }
    if (paused_ && Clock::now() >= resumeAt_) resumeAccepting();
  }
}

void Responder::acceptReady() {
  constexpr int kFlags = SOCK_NONBLOCK | SOCK_CLOEXEC;
  for (;;) {
    int fd = ::accept4(listener_.get(), nullptr, nullptr, kFlags);
    if (fd >= 0) {
      handleConnection(fd);
      continue;
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return;
    if (consumedConnection(err)) continue;
    if ((err == EMFILE || err == ENFILE) && spare_.valid()) {
      // Give the reserved slot to the waiting peer, serve it, take the slot back.
      spare_.reset();
      fd = ::accept4(listener_.get(), nullptr, nullptr, kFlags);
      if (fd >= 0) {
        handleConnection(fd);
        reopenSpare();
        if (spare_.valid()) continue;
        // The served connection still holds the slot (its send is pending).
      } else {
        reopenSpare();
      }
    }
    // Out of descriptors or memory with no slot to lend: the connection stays
    // queued and accept is retried after a pause or when a descriptor frees.
    pauseAccepting();
    return;
  }
}

void Responder::handleConnection(int fd) {
  setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepIdleSeconds);
  setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepIntervalSeconds);
  setIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepProbes);

  std::uint32_t offset = 0;
  if (sendRest(fd, offset)) {
    ::close(fd);
    return;
  }
  // The socket would not take the whole banner now; wait until it can.
  epoll_event ev{};
  ev.events = EPOLLOUT;
  ev.data.fd = fd;
  try {
    pending_.emplace(fd, offset);
  } catch (...) {
    ::close(fd);
    return;
  }
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) closePending(fd);
}

bool Responder::sendRest(int fd, std::uint32_t& offset) {
  for (;;) {
    ssize_t n = ::send(fd, kBanner.data() + offset, kBanner.size() - offset, MSG_NOSIGNAL);
    if (n >= 0) {
      offset += static_cast<std::uint32_t>(n);
      if (offset >= kBanner.size()) return true;
      continue;  // short write: the next send reports EAGAIN or takes more
    }
    if (errno == EINTR) continue;
    // A peer that has gone away only ends its own connection.
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

void Responder::writeReady(int fd, std::uint32_t events) {
  auto it = pending_.find(fd);
  if (it == pending_.end()) return;
  if ((events & (EPOLLERR | EPOLLHUP)) != 0 || sendRest(fd, it->second)) closePending(fd);
}

void Responder::closePending(int fd) {
  pending_.erase(fd);
  ::close(fd);  // also leaves the event set
  // A descriptor has just come free: take back the reserve, and let accepting
  // resume now rather than at the end of a pause.
  if (!spare_.valid()) reopenSpare();
  if (paused_) resumeAccepting();
}

void Responder::pauseAccepting() {
  if (!paused_) {
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr);
    paused_ = true;
  }
  resumeAt_ = Clock::now() + kAcceptBackoff;
}

void Responder::resumeAccepting() {
  if (!spare_.valid()) reopenSpare();
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener_.get();
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener_.get(), &ev) != 0 && errno != EEXIST) {
    resumeAt_ = Clock::now() + kAcceptBackoff;
    return;
  }
  paused_ = false;
}

void Responder::reopenSpare() { spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

}  // namespace ternbell
