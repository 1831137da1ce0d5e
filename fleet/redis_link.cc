#include "fleet/redis_link.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/syserror.h"
#include "common/text.h"
#include "fleet/fleet_settings.h"

namespace tw::fleet {

namespace {

// A pushed reply (a channel's message, with the channel's name around it)
// that grows past this ends the connection.
constexpr std::size_t kPushedReplyMax = 64 * 1024;

timeval toTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(ms.count() % 1000 * 1000);
  return tv;
}

// The most elements one reply may hold, its nested arrays' counted
// together: hiredis allocates an array's pointers as soon as it reads the
// count, so a server's "*2000000000" alone would cost 16 GB, and a stream
// of small elements after it memory without end. The largest reply the
// fleet asks for is a table page (a cursor and about 2,000 fields and
// values; a small hash comes whole, 256 at most by the server's default)
// or a counting batch's answer (two per source of a batch of 8,192).
constexpr std::size_t kReplyElementsMax = 65536;

// One connection's count of the reply being read, as its reader's
// private data.
struct ReplyBound {
  std::size_t elements = 0;
  bool exceeded = false;
};

void* (*defaultCreateArray)(const redisReadTask*, int) = nullptr;

// Refusing the array fails the reply as out of memory, which ends the
// connection before anything of the count is allocated.
void* boundedArray(const redisReadTask* task, int elements) {
  auto* bound = static_cast<ReplyBound*>(task->privdata);
  if (task->parent == nullptr) bound->elements = 0;
  bound->elements += static_cast<std::size_t>(std::max(elements, 0));
  if (bound->elements > kReplyElementsMax) {
    bound->exceeded = true;
    return nullptr;
  }
  return defaultCreateArray(task, elements);
}

// hiredis's own functions with the array bounded; they are the same for
// every reader, so they are copied from the first.
void boundReplies(redisContext* c) {
  static const redisReplyObjectFunctions bounded = [&] {
    redisReplyObjectFunctions f = *c->reader->fn;
    defaultCreateArray = f.createArray;
    f.createArray = boundedArray;
    return f;
  }();
  c->reader->fn = const_cast<redisReplyObjectFunctions*>(&bounded);
  c->reader->privdata = new ReplyBound;
}

// hiredis's error texts quote what the server sent (a protocol error names
// the byte it choked on), so they are escaped like any text from outside.
std::string contextError(const redisContext* c) {
  if (c == nullptr) return "out of memory";
  if (c->err == REDIS_ERR_EOF) return "connection closed by the server";
  if (c->err == REDIS_ERR_OOM && c->reader->privdata != nullptr &&
      static_cast<const ReplyBound*>(c->reader->privdata)->exceeded)
    return "a reply of more than " + std::to_string(kReplyElementsMax) + " elements";
  if (c->err == REDIS_ERR_IO && c->errstr[0] == '\0') return sysErrorText(errno);
  return printableText(c->errstr);
}

// hiredis takes the vector as non-const; it does not write to it.
const char** argvOf(const Args& a) { return const_cast<const char**>(a.argv.data()); }

}  // namespace

void ReplyFree::operator()(redisReply* r) const { freeReplyObject(r); }
void RedisLink::ContextFree::operator()(redisContext* c) const {
  ReplyBound* bound = c != nullptr && c->reader != nullptr ? static_cast<ReplyBound*>(c->reader->privdata) : nullptr;
  redisFree(c);
  delete bound;
}

std::string replyError(const redisReply* r) { return printableText(std::string_view(r->str, r->len)); }

RedisLink::RedisLink() = default;
RedisLink::~RedisLink() = default;
RedisLink::RedisLink(RedisLink&&) noexcept = default;
RedisLink& RedisLink::operator=(RedisLink&&) noexcept = default;

std::string RedisLink::error() const { return contextError(context_.get()); }

void RedisLink::close() { context_.reset(); }

int RedisLink::fd() const { return context_ ? context_->fd : -1; }

Result<RedisLink> RedisLink::open(const Endpoint& at, const Credentials& login, std::chrono::milliseconds timeout) {
  const timeval tv = toTimeval(timeout);
  RedisLink link;
  link.context_.reset(at.unixPath.empty() ? redisConnectWithTimeout(at.host.c_str(), at.port, tv)
                                          : redisConnectUnixWithTimeout(at.unixPath.c_str(), tv));
  if (!link.context_ || link.context_->err) return Error(link.error());
  boundReplies(link.context_.get());
  if (redisSetTimeout(link.context_.get(), tv) != REDIS_OK) return Error(link.error());
  std::string password = login.password;
  if (!login.passwordFile.empty()) {
    auto read = readPasswordFile(login.passwordFile);
    if (!read) return read.error();
    password = std::move(read).value();
  }
  if (!password.empty()) {
    Args a;
    a.add("AUTH");
    if (!login.user.empty()) a.add(login.user);
    a.add(password);
    auto replies = link.roundTrip({a});
    if (!replies) return replies.error();
    const redisReply* r = replies.value()[0].get();
    if (r->type == REDIS_REPLY_ERROR) {
      const std::string who = login.user.empty() ? "the default user" : "user " + login.user;
      return Error("authentication as " + who + " refused: " + replyError(r));
    }
  }
  return link;
}

Result<std::vector<Reply>> RedisLink::roundTrip(const std::vector<Args>& commands) {
  redisContext* c = context_.get();
  for (const Args& a : commands)
    if (redisAppendCommandArgv(c, a.count(), argvOf(a), a.lens.data()) != REDIS_OK) return Error(error());
  std::vector<Reply> replies;
  replies.reserve(commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(c, &raw) != REDIS_OK) return Error(error());
    replies.emplace_back(static_cast<redisReply*>(raw));
  }
  return replies;
}

Status RedisLink::subscribe(std::string_view command, std::string_view channel) {
  Args a;
  a.add(command).add(channel);
  auto replies = roundTrip({a});
  if (!replies) return replies.error();
  const redisReply* r = replies.value()[0].get();
  if (r->type == REDIS_REPLY_ERROR) return Error("subscribe refused: " + replyError(r));
  return ok();
}

Status RedisLink::readPushed(const std::function<void(const redisReply&)>& each) {
  redisContext* c = context_.get();
  if (redisBufferRead(c) != REDIS_OK) return Error(error());
  for (;;) {
    void* raw = nullptr;
    if (redisGetReplyFromReader(c, &raw) != REDIS_OK) return Error(error());
    if (raw == nullptr) {
      // What is left unread is part of one reply; a pushed message is a few
      // hundred bytes, so one past this is not gathered whole.
      if (c->reader->len - c->reader->pos > kPushedReplyMax)
        return Error("a reply of more than " + std::to_string(kPushedReplyMax) + " bytes on the subscription");
      return ok();
    }
    Reply r(static_cast<redisReply*>(raw));
    each(*r);
  }
}

}  // namespace tw::fleet
