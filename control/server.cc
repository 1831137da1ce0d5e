#include "control/server.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/syserror.h"
#include "common/text.h"

namespace tw {

namespace {

// After EMFILE / ENFILE the listener stays readable; it leaves the event set
// for this long instead of spinning on a connection it cannot take.
constexpr std::chrono::milliseconds kAcceptBackoff{100};
// Not a limit on clients: epoll is level-triggered here, so events that do not fit are reported
// again on the next call.
constexpr int kEventsPerServe = 32;
constexpr std::size_t kReadChunkBytes = 1024;

// The size test uses >= to keep one byte for the terminating NUL, which the zeroed struct
// supplies: with a 108-byte sun_path the longest path is 107 bytes.
Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    return Error("control socket path " + quoteText(path) + " is empty or too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// "/run/a.sock" gives "/run", "/a.sock" gives "/", and a bare "a.sock" gives ".".
std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// The directory's path with every link and dot resolved.
Result<std::string> realDirectory(const std::string& dir) {
  char* real = ::realpath(dir.c_str(), nullptr);
  if (real == nullptr) return pathError("resolve", dir, errno);
  std::string out(real);
  std::free(real);
  return out;
}

// Whoever owns or may write a directory on the socket's way can replace
// what lies below it (the socket, or a directory, by a link or by a socket
// of their own) between this start's steps or at any time later. So every
// directory from the socket's own up to / must be owned by root (or by the
// user this process runs as) and writable by no one else. A sticky
// world-writable directory such as /tmp does not pass either.
Status checkTrustedChain(const std::string& real) {
  const uid_t self = ::geteuid();
  std::string dir = real;
  for (;;) {
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return pathError("stat", dir, errno);
    if (!S_ISDIR(st.st_mode)) return Error("unsafe control socket directory: " + dir + " is not a directory");
    if (st.st_uid != 0 && st.st_uid != self)
      return Error("unsafe control socket directory: " + dir + " is owned by uid " + std::to_string(st.st_uid) +
                   ", not by root");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return Error("unsafe control socket directory: " + dir + " is writable by group or others (mode " +
                   mode + ")");
    }
    if (dir == "/") return ok();
    dir = parentOf(dir);
  }
}

// Whether a daemon listens at `addr`: a connection is taken (or waits in a
// full backlog) only where a listener is.
bool someoneAnswers(const sockaddr_un& addr) {
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe.valid()) return false;
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  return errno == EAGAIN || errno == EINPROGRESS;
}

// One send, its result ignored: callers close the socket right afterwards, so a short or failed
// write has no follow-up. MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE.
void writeBestEffort(int fd, std::string_view text) { (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

}  // namespace

struct ControlServer::Client {
  UniqueFd fd;
  Clock::time_point deadline;
  std::string in;
  std::string out;
  std::size_t written = 0;
  bool answering = false;
  // A request whose answer is held (ControlHandler::holdAnswer), and when
  // it was read.
  std::optional<Request> held;
  Clock::time_point readAt{};
};

Result<std::unique_ptr<ControlServer>> ControlServer::open(const std::string& path,
                                                           ControlServerOptions options) {
  if (Result<sockaddr_un> textual = socketAddress(path); !textual) return textual.error();

  const std::string dir = parentOf(path);
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    // Only the last directory is made, and only inside a trusted one.
    Result<std::string> above = realDirectory(parentOf(dir));
    if (!above) return above.error();
    if (Status trusted = checkTrustedChain(above.value()); !trusted) return trusted.error();
    const std::string made = joinPath(above.value(), baseName(dir));
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return pathError("mkdir", made, errno);
  }
  Result<std::string> real = realDirectory(dir);
  if (!real) return real.error();
  if (Status trusted = checkTrustedChain(real.value()); !trusted) return trusted.error();

  // From here on the socket is reached through the checked directory's real
  // path: no link on the configured path can be swapped under the steps below.
  const std::string bound = joinPath(real.value(), baseName(path));
  Result<sockaddr_un> addr = socketAddress(bound);
  if (!addr) return addr.error();

  if (::lstat(bound.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Error(path + " exists and is not a socket");
    // Two daemons on one host would block every address twice and unblock
    // it early: a live socket ends this start instead.
    if (someoneAnswers(addr.value())) return Error("another daemon answers on " + path);
    if (::unlink(bound.c_str()) != 0 && errno != ENOENT) return pathError("remove stale socket", path, errno);
  } else if (errno != ENOENT) {
    return pathError("stat", path, errno);
  }

  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.valid()) return pathError("socket", path, errno);
  // bind gives the file the mode of the socket's own inode (less the umask),
  // so the socket is 0600 from its first instant, with no later chmod by
  // name that a link could redirect, and no process-wide umask change.
  if (::fchmod(listener.get(), 0600) != 0) return pathError("fchmod", path, errno);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr.value()), sizeof addr.value()) != 0)
    return pathError("bind", path, errno);
  if (::listen(listener.get(), kListenBacklog) != 0) return pathError("listen", path, errno);
  if (::lstat(bound.c_str(), &st) != 0) return pathError("stat", path, errno);

  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.valid()) return pathError("epoll_create", path, errno);
  std::unique_ptr<ControlServer> server(
      new ControlServer(path, bound, std::move(listener), std::move(epoll), st.st_ino, options));
  server->watch(server->listener_.get(), EPOLLIN, true);
  return server;
}

ControlServer::ControlServer(std::string path, std::string bound, UniqueFd listener, UniqueFd epoll,
                             ino_t inode, ControlServerOptions options)
    : path_(std::move(path)),
      bound_(std::move(bound)),
      listener_(std::move(listener)),
      epoll_(std::move(epoll)),
      inode_(inode),
      options_(options) {}

ControlServer::~ControlServer() { close(); }

void ControlServer::close() {
  clients_.clear();
  if (!listener_.valid()) return;
  listener_.reset();
  // A later daemon may have replaced the file meanwhile; only ours goes.
  struct stat st{};
  if (::lstat(bound_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(bound_.c_str());
}

// With add false the new mask replaces the old one entirely.
void ControlServer::watch(int fd, std::uint32_t events, bool add) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  (void)::epoll_ctl(epoll_.get(), add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
}

int ControlServer::timeoutMs() const {
  if (clients_.empty() && !acceptPaused_) return -1;
  Clock::time_point next = Clock::time_point::max();
  for (const auto& c : clients_) {
    next = std::min(next, c->deadline);
    // With the handler's descriptor in the event set, only the hold's end
    // needs the clock.
    if (c->held)
      next = std::min(next, wakeFd_ >= 0 ? c->readAt + options_.maxAnswerHold : Clock::now() + kHeldAnswerPoll);
  }
  if (acceptPaused_) next = std::min(next, acceptResumeAt_);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, options_.clientTimeLimit.count()));
}

void ControlServer::serve(ControlHandler& handler) {
  if (!listener_.valid()) return;
  const Clock::time_point now = Clock::now();
  if (acceptPaused_ && now >= acceptResumeAt_) {
    acceptPaused_ = false;
    watch(listener_.get(), EPOLLIN, true);
  }
  if (const int wake = handler.holdWakeFd(); wake >= 0 && wakeFd_ < 0) {
    wakeFd_ = wake;
    watch(wake, EPOLLIN, true);
  }
  epoll_event events[kEventsPerServe];
  const int n = ::epoll_wait(epoll_.get(), events, kEventsPerServe, 0);
  for (int i = 0; i < n; ++i) {
    const int fd = events[i].data.fd;
    if (fd == listener_.get()) {
      acceptAll();
      continue;
    }
    if (fd == wakeFd_) {
      std::uint64_t count = 0;
      (void)!::read(fd, &count, sizeof count);
      continue;
    }
    auto it = std::find_if(clients_.begin(), clients_.end(), [fd](const auto& c) { return c->fd.get() == fd; });
    if (it == clients_.end()) continue;
    Client& client = **it;
    if (client.answering) {
      onWritable(client);
    } else if (client.held) {
      // Nothing more is read from it; a client that went away is dropped.
      if (events[i].events & (EPOLLHUP | EPOLLERR)) drop(fd);
    } else if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
      onReadable(client, handler);
    }
  }
  answerHeld(handler, Clock::now());
  expire(Clock::now());
}

void ControlServer::answerHeld(ControlHandler& handler, Clock::time_point now) {
  std::vector<int> due;
  for (const auto& c : clients_)
    if (c->held && (now - c->readAt >= options_.maxAnswerHold || now >= c->deadline ||
                    !handler.holdAnswer(*c->held, c->readAt)))
      due.push_back(c->fd.get());
  for (const int fd : due) {
    auto it = std::find_if(clients_.begin(), clients_.end(), [fd](const auto& c) { return c->fd.get() == fd; });
    if (it == clients_.end()) continue;
    Client& client = **it;
    const Request request = *client.held;
    client.held.reset();
    startAnswer(client, handler.answer(request));
  }
}

void ControlServer::acceptAll() {
  for (int i = 0; i < kAcceptsPerServe; ++i) {
    UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.valid()) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr);
        acceptPaused_ = true;
        acceptResumeAt_ = Clock::now() + kAcceptBackoff;
      }
      return;  // EAGAIN: drained; anything else: the next round tries again
    }
    ucred peer{};
    socklen_t len = sizeof peer;
    // A failed credential lookup is refused as well. This test precedes the capacity test, so
    // non-root peers never occupy a slot.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != 0) {
      ++refused_;
      lastRefusedUid_ = peer.uid;
      writeBestEffort(fd.get(), errorAnswer("permission denied: only root may use the control socket"));
      continue;
    }
    if (clients_.size() >= options_.maxClients) {
      writeBestEffort(fd.get(), errorAnswer("busy: too many control clients at once, try again"));
      continue;
    }
    auto client = std::make_unique<Client>();
    client->deadline = Clock::now() + options_.clientTimeLimit;
    // Kept because the move on the next line empties fd.
    const int raw = fd.get();
    client->fd = std::move(fd);
    clients_.push_back(std::move(client));
    watch(raw, EPOLLIN | EPOLLRDHUP, true);
  }
}

void ControlServer::onReadable(Client& client, ControlHandler& handler) {
  char buf[kReadChunkBytes];
  for (;;) {
    const ssize_t got = ::recv(client.fd.get(), buf, sizeof buf, 0);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      drop(client.fd.get());
      return;
    }
    if (got == 0) {
      // The client ended its side without a full line.
      drop(client.fd.get());
      return;
    }
    client.in.append(buf, static_cast<std::size_t>(got));
    const std::size_t eol = client.in.find('\n');
    if (eol != std::string::npos) {
      if (eol >= kMaxRequestBytes) break;
      std::string_view line(client.in.data(), eol);
      Result<Request> request = parseRequest(line);
      const Clock::time_point readAt = Clock::now();
      if (request && handler.holdAnswer(request.value(), readAt)) {
        client.held = request.value();
        client.readAt = readAt;
        client.in.clear();
        // Only a hang-up is watched for (epoll reports it unasked).
        watch(client.fd.get(), 0, false);
        return;
      }
      startAnswer(client, request ? handler.answer(request.value()) : errorAnswer(request.error().message()));
      return;
    }
    if (client.in.size() >= kMaxRequestBytes) break;
  }
  startAnswer(client, errorAnswer("request longer than " + std::to_string(kMaxRequestBytes) + " bytes"));
}

// Tries to write at once, which may finish and destroy the client; callers return without touching
// it again.
void ControlServer::startAnswer(Client& client, std::string answer) {
  client.answering = true;
  client.in.clear();
  client.in.shrink_to_fit();
  client.out = std::move(answer);
  // Nothing more is read: the answer is all that is left to do.
  (void)::shutdown(client.fd.get(), SHUT_RD);
  watch(client.fd.get(), EPOLLOUT, false);
  onWritable(client);
}

// Resumes after partial sends: if 6 of 10 bytes go out, the next send offers the last 4. A full
// socket buffer returns to wait for EPOLLOUT; completion and hard errors both end in drop().
void ControlServer::onWritable(Client& client) {
  while (client.written < client.out.size()) {
    const ssize_t put = ::send(client.fd.get(), client.out.data() + client.written,
                               client.out.size() - client.written, MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      break;
    }
    client.written += static_cast<std::size_t>(put);
  }
  drop(client.fd.get());
}

// Leaves the epoll set first, since erasing the client closes the descriptor. Any reference to
// that Client is dead afterwards.
void ControlServer::drop(int fd) {
  (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  clients_.erase(std::remove_if(clients_.begin(), clients_.end(), [fd](const auto& c) { return c->fd.get() == fd; }),
                 clients_.end());
}

void ControlServer::expire(Clock::time_point now) {
  // Collected first because drop() erases from clients_, which would invalidate the loop over it.
  std::vector<int> late;
  for (const auto& c : clients_)
    if (now >= c->deadline) late.push_back(c->fd.get());
  for (int fd : late) {
    auto it = std::find_if(clients_.begin(), clients_.end(), [fd](const auto& c) { return c->fd.get() == fd; });
    // A client already being answered gets no message, as it would land in the middle of its
    // partly sent answer.
    if (!(*it)->answering) writeBestEffort(fd, errorAnswer("timed out waiting for a request line"));
    drop(fd);
  }
}

// Resetting the count makes each line cover only the refusals since the previous one; a quiet
// period logs nothing.
void ControlServer::reportTick(EventLogger& logger) {
  if (refused_ == 0) return;
  logger.print("Control socket: refused %llu connections from non-root peers (last uid %u)",
               static_cast<unsigned long long>(refused_), static_cast<unsigned>(lastRefusedUid_));
  refused_ = 0;
}

}  // namespace tw
