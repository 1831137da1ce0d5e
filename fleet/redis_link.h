// RedisLink: one connection to a Redis server (or a sentinel) through
// hiredis: opening it with a timeout and AUTH, argument vectors built from
// views, pipelined round trips, and the messages a subscribed connection
// is pushed. Owned and used by one thread, the fleet thread; nothing in it
// is shared.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "fleet/endpoint.h"

struct redisContext;
struct redisReply;

namespace tw::fleet {

struct ReplyFree {
  void operator()(redisReply* r) const;
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// Argument vectors for hiredis, built from views without copying: what they
// view must outlive the round trip.
struct Args {
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  Args& add(std::string_view s) {
    argv.push_back(s.data());
    lens.push_back(s.size());
    return *this;
  }
  int count() const { return static_cast<int>(argv.size()); }
};

// Who to log in as: an empty password means no AUTH; a password file is
// read at every open, so a changed one needs no restart.
struct Credentials {
  std::string user;
  std::string password;
  std::string passwordFile;
};

// An error reply, as it may go into a log line: the server, or anyone who
// can make it echo a text, chooses its bytes.
std::string replyError(const redisReply* r);

class RedisLink {
 public:
  RedisLink();
  ~RedisLink();
  RedisLink(RedisLink&&) noexcept;
  RedisLink& operator=(RedisLink&&) noexcept;

  // Connects within `timeout`, which then bounds every read and write, and
  // logs in. The error is short and escaped.
  static Result<RedisLink> open(const Endpoint& at, const Credentials& login, std::chrono::milliseconds timeout);

  explicit operator bool() const { return context_ != nullptr; }
  void close();
  // For poll: readable when a subscribed connection has been pushed something.
  int fd() const;

  // Sends every command, then reads one reply per command, in order.
  Result<std::vector<Reply>> roundTrip(const std::vector<Args>& commands);
  // SUBSCRIBE (or PSUBSCRIBE) and its confirmation; from then on the
  // connection only reads what it is pushed.
  Status subscribe(std::string_view command, std::string_view channel);
  // Reads what the socket holds and hands each complete reply to `each`.
  Status readPushed(const std::function<void(const redisReply&)>& each);

 private:
  std::string error() const;
  struct ContextFree {
    void operator()(redisContext* c) const;
  };
  std::unique_ptr<redisContext, ContextFree> context_;
};

}  // namespace tw::fleet
