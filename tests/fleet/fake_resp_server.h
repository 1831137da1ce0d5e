// FakeRespServer: a stand-in that speaks just enough of the Redis protocol
// to play a sentinel or a primary for one test, on 127.0.0.1 and a port the
// kernel picks. Each command (an array of bulk strings) goes to the test's
// handler, which returns the raw reply; push() sends raw bytes to every
// connection that has subscribed. One thread of its own; the handler runs
// on it, under the server's lock.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tw::test {

// A background thread polls the listener and the open connections, gathers each connection's bytes
// in its own buffer, and answers every complete command found there with whatever the handler
// returns. The test thread meets that loop in push(), which shares the connection list with it
// under one mutex. Since the handler is called with that mutex held, it must not call push()
// itself. Destruction stops and joins the thread before closing the sockets.
class FakeRespServer {
 public:
  using Handler = std::function<std::string(const std::vector<std::string>&)>;

  explicit FakeRespServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 16);
    // The bind used port 0, so the port actually assigned has to be read back from the socket.
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, once the listener and port are set, because run() uses the listener at once.
    thread_ = std::thread([this] { run(); });
  }
  ~FakeRespServer() {
    stop_ = true;
    thread_.join();
    for (const Conn& c : conns_) ::close(c.fd);
    ::close(listener_);
  }
  FakeRespServer(const FakeRespServer&) = delete;
  FakeRespServer& operator=(const FakeRespServer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  void push(const std::string& raw) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Conn& c : conns_)
      if (c.subscribed) (void)!::write(c.fd, raw.data(), raw.size());
  }

  // The length counts bytes without the trailing CRLF: "PING" becomes "$4\r\nPING\r\n".
  static std::string bulk(const std::string& s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; }
  static std::string array(const std::vector<std::string>& items) {
    std::string out = "*" + std::to_string(items.size()) + "\r\n";
    for (const std::string& i : items) out += bulk(i);
    return out;
  }

 private:
  struct Conn {
    int fd;
    std::string in;
    bool subscribed = false;
  };

  void run() {
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (const Conn& c : conns_) fds.push_back({c.fd, POLLIN, 0});
      }
      // The 20 ms timeout bounds how long the destructor waits for the loop to notice stop_.
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) conns_.push_back({fd, {}, false});
      }
      // fds[i] belongs to conns_[i - 1]. A connection accepted just above is appended after these,
      // so it is first polled on the next pass.
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Conn& c = conns_[i - 1];
        char buf[4096];
        const ssize_t n = ::read(c.fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(c.fd);
          // Only marked here; erasing inside the loop would shift the indices that pair conns_
          // with fds.
          c.fd = -1;
          continue;
        }
        c.in.append(buf, static_cast<std::size_t>(n));
        serve(c);
      }
      std::erase_if(conns_, [](const Conn& c) { return c.fd < 0; });
    }
  }

  // Commands as hiredis sends them: *N then N bulk strings.
  void serve(Conn& c) {
    // One read may hold several commands or part of one. Bytes are erased only after a full parse,
    // so an incomplete command waits for the next read.
    for (;;) {
      std::size_t at = 0;
      std::vector<std::string> args;
      if (!readArray(c.in, at, args)) return;
      c.in.erase(0, at);
      // The lock is held until the reply is written, so a push() cannot get ahead of the reply to
      // SUBSCRIBE.
      if (!args.empty() && args[0] == "SUBSCRIBE") c.subscribed = true;
      const std::string reply = handler_(args);
      (void)!::write(c.fd, reply.data(), reply.size());
    }
  }

  static bool readLine(const std::string& s, std::size_t& at, std::string& line) {
    const std::size_t end = s.find("\r\n", at);
    if (end == std::string::npos) return false;
    line = s.substr(at, end - at);
    at = end + 2;
    return true;
  }
  static bool readArray(const std::string& s, std::size_t& at, std::vector<std::string>& out) {
    std::string line;
    if (!readLine(s, at, line) || line.empty() || line[0] != '*') return false;
    const int n = std::stoi(line.substr(1));
    for (int i = 0; i < n; ++i) {
      if (!readLine(s, at, line) || line.empty() || line[0] != '$') return false;
      const std::size_t len = std::stoul(line.substr(1));
      // The payload and its CRLF must both have arrived. For "*1\r\n$4\r\nPING\r\n", at is 8 here
      // and 14 bytes are needed.
      if (s.size() < at + len + 2) return false;
      out.push_back(s.substr(at, len));
      at += len + 2;
    }
    return true;
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Conn> conns_;
  std::thread thread_;
};

}  // namespace tw::test
