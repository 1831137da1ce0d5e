#include "control/server.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/syserror.h"
#include "common/text.h"

namespace tw {

namespace {

// After EMFILE / ENFILE the listener stays readable; it leaves the event set
// for this long instead of spinning on a connection it cannot take.
constexpr std::chrono::milliseconds kAcceptBackoff{100};
constexpr int kEventsPerServe = 32;
constexpr std::size_t kReadChunkBytes = 1024;

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    return Error("control socket path " + quoteText(path) + " is empty or too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Whether a daemon listens at `addr`: a connection is taken (or waits in a
// full backlog) only where a listener is.
bool someoneAnswers(const sockaddr_un& addr) {
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe.valid()) return false;
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  return errno == EAGAIN || errno == EINPROGRESS;
}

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
  Result<sockaddr_un> addr = socketAddress(path);
  if (!addr) return addr.error();

  const std::string dir = parentOf(path);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return pathError("mkdir", dir, errno);

  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Error(path + " exists and is not a socket");
    // Two daemons on one host would block every address twice and unblock
    // it early: a live socket ends this start instead.
    if (someoneAnswers(addr.value())) return Error("another daemon answers on " + path);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return pathError("remove stale socket", path, errno);
  } else if (errno != ENOENT) {
    return pathError("stat", path, errno);
  }

  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.valid()) return pathError("socket", path, errno);
  // The mode is set at bind from the umask; the socket is never reachable
  // by anyone but root, not even between bind and chmod.
  const mode_t previous = ::umask(0177);
  const int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr.value()), sizeof addr.value());
  const int bindErr = errno;
  ::umask(previous);
  if (bound != 0) return pathError("bind", path, bindErr);
  if (::chmod(path.c_str(), 0600) != 0) return pathError("chmod", path, errno);
  if (::listen(listener.get(), kListenBacklog) != 0) return pathError("listen", path, errno);
  if (::stat(path.c_str(), &st) != 0) return pathError("stat", path, errno);

  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.valid()) return pathError("epoll_create", path, errno);
  std::unique_ptr<ControlServer> server(
      new ControlServer(path, std::move(listener), std::move(epoll), st.st_ino, options));
  server->watch(server->listener_.get(), EPOLLIN, true);
  return server;
}

ControlServer::ControlServer(std::string path, UniqueFd listener, UniqueFd epoll, ino_t inode,
                             ControlServerOptions options)
    : path_(std::move(path)),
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
  if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
}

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

void ControlServer::drop(int fd) {
  (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  clients_.erase(std::remove_if(clients_.begin(), clients_.end(), [fd](const auto& c) { return c->fd.get() == fd; }),
                 clients_.end());
}

void ControlServer::expire(Clock::time_point now) {
  std::vector<int> late;
  for (const auto& c : clients_)
    if (now >= c->deadline) late.push_back(c->fd.get());
  for (int fd : late) {
    auto it = std::find_if(clients_.begin(), clients_.end(), [fd](const auto& c) { return c->fd.get() == fd; });
    if (!(*it)->answering) writeBestEffort(fd, errorAnswer("timed out waiting for a request line"));
    drop(fd);
  }
}

void ControlServer::reportTick(EventLogger& logger) {
  if (refused_ == 0) return;
  logger.print("Control socket: refused %llu connections from non-root peers (last uid %u)",
               static_cast<unsigned long long>(refused_), static_cast<unsigned>(lastRefusedUid_));
  refused_ = 0;
}

}  // namespace tw
