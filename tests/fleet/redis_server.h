// RedisServer: a real redis-server for one test, listening only on a unix
// socket in the test's scratch directory (no TCP port), with no persistence,
// so a restart comes back empty. Stopped by its PID. RedisProbe: a plain
// client the test uses to look at or write into the server directly.
#pragma once

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace tw::test {

inline bool redisServerAvailable() { return ::access("/usr/bin/redis-server", X_OK) == 0; }

class RedisServer {
 public:
  // `extraConfig` lines go into the server's configuration file (ACL users).
  explicit RedisServer(const ScratchDir& dir, std::vector<std::string> extraConfig = {})
      : socket_(dir / "redis.sock"), conf_(dir / "redis.conf"), dir_(dir.path()) {
    std::ofstream out(conf_);
    out << "port 0\nunixsocket " << socket_ << "\nunixsocketperm 700\nsave \"\"\nappendonly no\n"
        << "dir " << dir_ << "\ndaemonize no\nloglevel warning\nlogfile " << dir_ << "/redis.log\n";
    for (const std::string& l : extraConfig) out << l << "\n";
  }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;
  ~RedisServer() { stop(); }

  const std::string& socket() const { return socket_; }

  // Starts the server and waits until it answers.
  void start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/bin/redis-server", "redis-server", conf_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      redisContext* c = redisConnectUnix(socket_.c_str());
      const bool up = c != nullptr && c->err == 0;
      if (c != nullptr) redisFree(c);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "redis-server did not come up on " << socket_;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    ::unlink(socket_.c_str());
  }

 private:
  std::string socket_, conf_, dir_;
  pid_t pid_ = -1;
};

// One command to the server, as an argument vector; the reply as text
// ("(nil)", an integer in decimal, an error as "ERR ...", an array as its
// elements joined by "\n").
class RedisProbe {
 public:
  explicit RedisProbe(const std::string& socket) : c_(redisConnectUnix(socket.c_str())) {}
  ~RedisProbe() {
    if (c_ != nullptr) redisFree(c_);
  }
  std::string run(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (const std::string& a : args) {
      argv.push_back(a.c_str());
      lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(redisCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), lens.data()));
    if (r == nullptr) return "(connection error)";
    std::string out = text(r);
    freeReplyObject(r);
    return out;
  }

 private:
  static std::string text(const redisReply* r) {
    switch (r->type) {
      case REDIS_REPLY_NIL: return "(nil)";
      case REDIS_REPLY_INTEGER: return std::to_string(r->integer);
      case REDIS_REPLY_ARRAY: {
        std::string out;
        for (std::size_t i = 0; i < r->elements; ++i) out += (i ? "\n" : "") + text(r->element[i]);
        return out;
      }
      default: return std::string(r->str, r->len);
    }
  }
  redisContext* c_;
};

}  // namespace tw::test
