#include "control/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "common/syserror.h"
#include "common/unique_fd.h"
#include "common/text.h"

namespace tw {

namespace {

ClientOutcome failed(ClientOutcome::Kind kind, std::string error) {
  ClientOutcome out;
  out.kind = kind;
  out.error = std::move(error);
  return out;
}

}  // namespace

ClientOutcome askDaemon(const std::string& socketPath, const Request& request,
                        std::chrono::milliseconds limit) {
  using Kind = ClientOutcome::Kind;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.empty() || socketPath.size() >= sizeof addr.sun_path)
    return failed(Kind::kFailed, "control socket path " + quoteText(socketPath) + " is empty or too long");
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return failed(Kind::kFailed, "socket: " + sysErrorText(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    const std::string why = "connect " + socketPath + ": " + sysErrorText(err);
    if (err == ENOENT || err == ECONNREFUSED) return failed(Kind::kNoDaemon, "no daemon answers: " + why);
    return failed(Kind::kFailed, why);
  }

  const std::string line = formatRequest(request) + "\n";
  std::size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t n = ::send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(Kind::kNoDaemon, "no daemon answers: send: " + sysErrorText(errno));
    }
    sent += static_cast<std::size_t>(n);
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string answer;
  char buf[65536];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return failed(Kind::kNoDaemon, "no daemon answers: no answer within the time limit");
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return failed(Kind::kFailed, "poll: " + sysErrorText(errno));
    }
    if (ready == 0) continue;
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(Kind::kNoDaemon, "no daemon answers: recv: " + sysErrorText(errno));
    }
    if (n == 0) break;
    if (answer.size() + static_cast<std::size_t>(n) > kMaxAnswerBytes)
      return failed(Kind::kFailed, "answer from the daemon is too large");
    answer.append(buf, static_cast<std::size_t>(n));
  }
  if (answer.empty()) return failed(Kind::kNoDaemon, "no daemon answers: the connection was closed without an answer");
  Result<Answer> parsed = parseAnswer(answer);
  if (!parsed) return failed(Kind::kFailed, parsed.error().message());
  ClientOutcome out;
  out.kind = Kind::kAnswered;
  out.answer = std::move(parsed).value();
  return out;
}

}  // namespace tw
