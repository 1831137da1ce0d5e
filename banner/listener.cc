#include "banner/listener.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif

namespace ternbell {
namespace {

constexpr int kDefaultBacklog = 128;

int readBacklog() {
  std::FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "re");
  if (f == nullptr) return kDefaultBacklog;
  char buf[32];
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  long value = 0;
  auto [end, ec] = std::from_chars(buf, buf + n, value);
  if (ec != std::errc() || end == buf || value <= 0) return kDefaultBacklog;
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

// A stream socket of `family`, Multipath TCP where the kernel offers it.
// Plain TCP peers are served the same by either kind.
tw::UniqueFd streamSocket(int family) {
  constexpr int kType = SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC;
  int fd = ::socket(family, kType, IPPROTO_MPTCP);
  if (fd < 0) fd = ::socket(family, kType, IPPROTO_TCP);
  return tw::UniqueFd(fd);
}

// The dual-stack IPv6 socket, or an invalid one when the host cannot accept
// IPv4 peers on an IPv6 socket (no IPv6 at all, or mapped addresses refused).
tw::UniqueFd dualStackSocket() {
  tw::UniqueFd fd = streamSocket(AF_INET6);
  if (!fd.valid()) return fd;
  int off = 0;
  if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) fd.reset();
  return fd;
}

}  // namespace

ListenResult openListener(std::uint16_t port) {
  std::string context = "listen tcp :" + std::to_string(port) + ": ";
  auto failure = [&](const char* op, int err) {
    return ListenResult{tw::UniqueFd(), context + op + ": " + tw::sysErrorText(err)};
  };

  tw::UniqueFd fd = dualStackSocket();
  bool v6 = fd.valid();
  if (!v6) {
    fd = streamSocket(AF_INET);
    if (!fd.valid()) return failure("socket", errno);
  }

  int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return failure("setsockopt", errno);

  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) return failure("bind", errno);
  if (::listen(fd.get(), readBacklog()) != 0) return failure("listen", errno);
  return ListenResult{std::move(fd), {}};
}

}  // namespace ternbell
