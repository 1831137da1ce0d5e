/*
 * Asks the configured sentinels for the primary's address, checks the server found there, and
 * separately follows one sentinel's announcements of a move. locate() and watch() both walk the
 * list starting at first_, which only a successful locate() changes; when it does, the
 * subscription is closed and watch() has to be called again. readNews() says only that another
 * address was announced, so finding and checking the new primary takes another locate().
 */
#include "fleet/sentinel_client.h"

#include <hiredis/hiredis.h>

#include <utility>

#include "common/text.h"

namespace tw::fleet {

namespace {

// An address a sentinel sent, as the endpoint rule reads it: "[v6]:port"
// for an IPv6 literal. Anything the rule refuses (a path, a blank, a port
// out of range) is no address.
Result<Endpoint> endpointFrom(std::string_view host, std::string_view port) {
  if (host.empty() || host.front() == '/') return Error("no address");
  // Brackets keep the address's own colons apart from the one before the port: "a::b" and "70"
  // become "[a::b]:70".
  std::string text = host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  text += ':';
  text += port;
  EndpointParse p = parseEndpointText(text);
  if (!p.ok()) return Error("no address: \"" + printableText(text) + "\"");
  return std::move(p.endpoint);
}

// The view points into the reply, so it must not outlive it; callers check isText first.
std::string_view textOf(const redisReply* r) { return std::string_view(r->str, r->len); }

bool isText(const redisReply* r) { return r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS; }

// ROLE's first element: "master", "slave" or "sentinel".
Status checkRole(RedisLink& link, const Endpoint& at) {
  Args a;
  a.add("ROLE");
  auto replies = link.roundTrip({a});
  if (!replies) return replies.error();
  const redisReply* r = replies.value()[0].get();
  if (r->type == REDIS_REPLY_ERROR) return Error("ROLE refused: " + replyError(r));
  // The element count is tested before element[0] is read, as an empty array has none.
  if (r->type != REDIS_REPLY_ARRAY || r->elements == 0 || !isText(r->element[0]))
    return Error("no ROLE answer");
  const std::string_view role = textOf(r->element[0]);
  if (role == "master") return ok();
  return Error(at.text() + " answers as a " + (role == "slave" ? std::string("replica") : printableText(role)));
}

}  // namespace

// loggedLies_ gets one slot per configured sentinel because locate() indexes it by position in
// that list.
SentinelClient::SentinelClient(const FleetSettings& settings, EventLogger& logger)
    : settings_(settings), logger_(logger), loggedLies_(settings.sentinels.size()) {}

Credentials SentinelClient::login() const {
  return {settings_.sentinelUser, settings_.sentinelPassword, settings_.sentinelPasswordFile};
}

Result<Endpoint> SentinelClient::ask(std::size_t i) {
  auto link = RedisLink::open(settings_.sentinels[i], login(), settings_.sentinelTimeout);
  if (!link) return link.error();
  Args a;
  a.add("SENTINEL").add("get-master-addr-by-name").add(settings_.master);
  auto replies = link.value().roundTrip({a});
  if (!replies) return replies.error();
  const redisReply* r = replies.value()[0].get();
  if (r->type == REDIS_REPLY_ERROR) return Error("refused: " + replyError(r));
  if (r->type == REDIS_REPLY_NIL) return Error("knows no primary " + settings_.master);
  if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 || !isText(r->element[0]) || !isText(r->element[1]))
    return Error("no address");
  return endpointFrom(textOf(r->element[0]), textOf(r->element[1]));
}

Result<SentinelClient::Primary> SentinelClient::locate(const Credentials& primaryLogin,
                                                       std::chrono::milliseconds ioTimeout) {
  const std::size_t n = settings_.sentinels.size();
  struct Lie {
    std::size_t sentinel;
    std::string text;
  };
  std::vector<Lie> lies;
  std::string tried;
  noneAnswered_ = true;
  for (std::size_t k = 0; k < n; ++k) {
    // Starts at first_ and wraps round: with three sentinels and first_ at 2, the order is 2, 0,
    // 1.
    const std::size_t i = (first_ + k) % n;
    const std::string who = "sentinel " + settings_.sentinels[i].text();
    if (!tried.empty()) tried += "; ";
    auto named = ask(i);
    if (!named) {
      tried += who + ": " + named.error().message();
      continue;
    }
    // Cleared once a sentinel gives a usable address, even if the server there then fails the
    // check; this picks the error text at the end.
    noneAnswered_ = false;
    const Endpoint& at = named.value();
    auto link = RedisLink::open(at, primaryLogin, ioTimeout);
    Status held = link ? checkRole(link.value(), at) : Status(link.error());
    if (!held) {
      const std::string said = who + " names " + at.text() + ": " + held.error().message();
      tried += said;
      // Held back rather than logged, since it counts against this sentinel only if a later one
      // proves right; otherwise the text reaches the caller through `tried`.
      lies.push_back({i, said});
      continue;
    }
    // The answer held: the sentinels before it that named something else
    // are worth a line each, once.
    for (const Lie& l : lies) {
      // The whole text is compared, so a different address or a different reason is logged again.
      if (loggedLies_[l.sentinel] == l.text) continue;
      loggedLies_[l.sentinel] = l.text;
      logger_.print("fleet: %s; using %s from %s", l.text.c_str(), at.text().c_str(), who.c_str());
    }
    // This sentinel was right now, so a later repeat of its old wrong answer is logged afresh.
    loggedLies_[i].clear();
    if (first_ != i) watch_.close();  // follow the sentinel that answers
    first_ = i;
    return Primary{at, std::move(link).value()};
  }
  if (noneAnswered_) return Error("no sentinel for " + settings_.master + " answers (" + tried + ")");
  return Error("no sentinel named a primary for " + settings_.master + " that answers (" + tried + ")");
}

Status SentinelClient::watch() {
  // Does not probe the connection: a broken subscription is noticed in readNews(), which closes
  // it.
  if (watch_) return ok();
  const std::size_t n = settings_.sentinels.size();
  std::string tried;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (first_ + k) % n;
    auto link = RedisLink::open(settings_.sentinels[i], login(), settings_.sentinelTimeout);
    Status st = link ? link.value().subscribe("SUBSCRIBE", "+switch-master") : Status(link.error());
    if (st) {
      // Stored only after subscribing succeeded, so watch_ does not hold a link that listens to
      // nothing. first_ stays as it was, even if another sentinel took the subscription.
      watch_ = std::move(link).value();
      return ok();
    }
    if (!tried.empty()) tried += "; ";
    tried += settings_.sentinels[i].text() + ": " + st.error().message();
  }
  return Error("no sentinel to follow: " + tried);
}

Result<bool> SentinelClient::readNews(const Endpoint& current) {
  // Stays true once set, so a move away and back within one read still counts as news.
  bool moved = false;
  Status st = watch_.readPushed([&](const redisReply& r) {
    // ["message", "+switch-master", "<name> <old ip> <old port> <new ip> <new port>"]
    if (r.type != REDIS_REPLY_ARRAY || r.elements != 3 || !isText(r.element[0]) || !isText(r.element[2])) return;
    if (textOf(r.element[0]) != "message") return;
    std::string_view rest = textOf(r.element[2]);
    std::string_view field[5];
    std::size_t count = 0;
    // Splits at single blanks into at most five fields: "m a 1 b 2" leaves `rest` empty, while a
    // sixth field leaves text in it and the message is ignored.
    while (!rest.empty() && count < 5) {
      const std::size_t blank = rest.find(' ');
      field[count++] = rest.substr(0, blank);
      rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    }
    if (count != 5 || !rest.empty() || field[0] != settings_.master) return;
    auto to = endpointFrom(field[3], field[4]);
    if (to && !(to.value() == current)) moved = true;
  });
  if (!st) {
    // Without this, watch() would take the broken link for a live subscription and return early.
    // The error wins over any move already seen in this read.
    watch_.close();
    return st.error();
  }
  return moved;
}

}  // namespace tw::fleet
