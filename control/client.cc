/*
 * Runs one exchange on a non-blocking socket: connect, check the peer's uid, send the line, then
 * read until the other side closes. One deadline is fixed at the start, and each wait gets only
 * what is left of it. The uid check has to stay ahead of the send. Failures leave through
 * failed(), whose kind separates a daemon that seems absent from other trouble.
 */
#include "control/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/syserror.h"
#include "common/unique_fd.h"
#include "common/text.h"

namespace tw {

namespace {

using Clock = std::chrono::steady_clock;

// While the daemon's backlog is full, a connection is tried again this often.
constexpr int kConnectRetryMs = 10;

int millisecondsLeft(Clock::time_point deadline) {
  // Rounds up, so 0.4 ms left still waits 1 ms instead of counting as expired. The floor of 0
  // matters because poll takes a negative timeout as waiting forever.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

ClientOutcome failed(ClientOutcome::Kind kind, std::string error) {
  ClientOutcome out;
  out.kind = kind;
  out.error = std::move(error);
  return out;
}

// Connects within `deadline`. A Unix listener whose backlog is full makes a
// non-blocking connect fail with EAGAIN rather than wait, so that is tried
// again every few milliseconds until the deadline. Returns 0 or an errno.
int connectBy(int fd, const sockaddr_un& addr, Clock::time_point deadline) {
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
    const int err = errno;
    if (err == EINTR) continue;
    const int left = millisecondsLeft(deadline);
    // Once no time is left, EAGAIN falls through and is returned below; askDaemon counts it as no
    // daemon.
    if (err == EAGAIN && left > 0) {
      (void)::poll(nullptr, 0, std::min(left, kConnectRetryMs));
      continue;
    }
    if (err != EINPROGRESS) return err;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, left) <= 0) return ETIMEDOUT;
    // Writability only says that the connect has finished; SO_ERROR tells how, with 0 for success.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) return errno;
    return soErr;
  }
}

}  // namespace

ClientOutcome askDaemon(const std::string& socketPath, const Request& request,
                        std::chrono::milliseconds limit) {
  using Kind = ClientOutcome::Kind;
  const Clock::time_point deadline = Clock::now() + limit;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too: the zeroed structure must keep at least one zero
  // byte after the copied path.
  if (socketPath.empty() || socketPath.size() >= sizeof addr.sun_path)
    return failed(Kind::kFailed, "control socket path " + quoteText(socketPath) + " is empty or too long");
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return failed(Kind::kFailed, "socket: " + sysErrorText(errno));
  if (const int err = connectBy(fd.get(), addr, deadline); err != 0) {
    const std::string why = "connect " + socketPath + ": " + sysErrorText(err);
    // These errors mean that nobody accepted the connection. Others, such as EACCES, say nothing
    // about whether a daemon runs, so they become kFailed.
    if (err == ENOENT || err == ECONNREFUSED || err == EAGAIN || err == ETIMEDOUT)
      return failed(Kind::kNoDaemon, "no daemon answers: " + why);
    return failed(Kind::kFailed, why);
  }

  // Whoever could put a socket at this path is not the daemon unless it is
  // root: such a server is not told the request, and nothing it says is shown.
  ucred peer{};
  socklen_t peerLen = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peerLen) != 0)
    return failed(Kind::kFailed, "getsockopt SO_PEERCRED " + socketPath + ": " + sysErrorText(errno));
  if (peer.uid != 0)
    return failed(Kind::kFailed, "refusing " + socketPath + ": it is served by uid " +
                                     std::to_string(peer.uid) + ", not by root");

  const std::string line = formatRequest(request) + "\n";
  std::size_t sent = 0;
  while (sent < line.size()) {
    // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error instead of a SIGPIPE that
    // would end the process. A send may take only part of the line, hence the running offset.
    const ssize_t n = ::send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return failed(Kind::kNoDaemon, "no daemon answers: send: " + sysErrorText(errno));
    const int left = millisecondsLeft(deadline);
    pollfd p{fd.get(), POLLOUT, 0};
    if (left <= 0 || ::poll(&p, 1, left) == 0)
      return failed(Kind::kNoDaemon, "no daemon answers: no answer within the time limit");
  }

  std::string answer;
  char buf[65536];
  for (;;) {
    // Worked out afresh each round, so an answer that trickles in cannot stretch the limit.
    const int left = millisecondsLeft(deadline);
    if (left <= 0) return failed(Kind::kNoDaemon, "no daemon answers: no answer within the time limit");
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, left);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return failed(Kind::kFailed, "poll: " + sysErrorText(errno));
    }
    // Goes back to the top, where the spent deadline gives the timeout error.
    if (ready == 0) continue;
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return failed(Kind::kNoDaemon, "no daemon answers: recv: " + sysErrorText(errno));
    }
    // The answer carries no length; the peer closing the connection is what ends it.
    if (n == 0) break;
    // Tested before the append, so the buffer never grows past the limit; an answer of exactly
    // kMaxAnswerBytes still passes.
    if (answer.size() + static_cast<std::size_t>(n) > kMaxAnswerBytes)
      return failed(Kind::kFailed, "answer from the daemon is too large");
    answer.append(buf, static_cast<std::size_t>(n));
  }
  if (answer.empty()) return failed(Kind::kNoDaemon, "no daemon answers: the connection was closed without an answer");
  Result<Answer> parsed = parseAnswer(answer);
  if (!parsed) return failed(Kind::kFailed, parsed.error().message());
  ClientOutcome out;
  // A refusal by the daemon is also kAnswered: parseAnswer accepts "error ..." as a well-formed
  // answer, so callers must look inside it.
  out.kind = Kind::kAnswered;
  out.answer = std::move(parsed).value();
  return out;
}

}  // namespace tw
