#include "fleet/block_table.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <cstdio>

#include "common/unit.h"
#include "common/text.h"

namespace tw::fleet {

namespace {

using std::chrono::milliseconds;

// The fleet's table is read in pages of about this many entries (the
// server's hint; a page of 1,000 entries is about 100 KiB of replies).
constexpr std::size_t kTablePageEntries = 1000;
// At most this many pages per join: the server hands out the cursor, and one
// that never comes back to 0 must not hold the fleet thread for ever. Room
// for ten million entries, far above any table of active blocks.
constexpr std::size_t kTablePagesMax = 10'000;
// One page, read on the server: a field or value longer than any message (a
// member may store up to the server's 512 MiB in one) comes back empty, so a
// page costs at most its entries' message length here, and the entry is
// refused like any malformed one.
constexpr const char* kPageScript =
    "local r = redis.call('HSCAN', KEYS[1], ARGV[1], 'COUNT', ARGV[2]) "
    "local limit = tonumber(ARGV[3]) local e = r[2] "
    "for i = 1, #e do if #e[i] > limit then e[i] = '' end end "
    "return {r[1], e}";

}  // namespace

BlockTable::BlockTable(const FleetSettings& settings, Blocker& blocker, const Clock& clock)
    : settings_(settings),
      blocker_(blocker),
      clock_(clock),
      blocksKey_(settings.prefix + ":blocks"),
      channel_(settings.prefix + ":events") {}

std::uint64_t BlockTable::refusedTotal() const {
  std::uint64_t n = 0;
  for (const auto& r : refusedBy_) n += r.load(std::memory_order_relaxed);
  return n;
}

std::string BlockTable::lastFailure() const {
  MutexLock lock(failedMu_);
  return lastFailure_;
}

bool BlockTable::failed(const redisReply& r) {
  if (r.type != REDIS_REPLY_ERROR) return false;
  {
    MutexLock lock(failedMu_);
    lastFailure_ = replyError(&r);
  }
  failed_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

TimeWindow BlockTable::window() const {
  const auto ahead = std::chrono::duration_cast<milliseconds>(settings_.longestBlock()) + settings_.clockMargin;
  return {unixMs(clock_.now().wall), std::max<std::int64_t>(0, ahead.count())};
}

// A block goes in with its message as the table's value, so a host that
// reads the table later checks it exactly as it checks the channel.
Status BlockTable::publish(RedisLink& cmd, const std::vector<OwnEvent>& events) {
  if (events.empty()) return ok();
  // Texts first, so the views the argument vectors hold stay put.
  std::vector<std::string> texts;
  texts.reserve(events.size() * 2);
  std::vector<Args> cmds;
  for (const OwnEvent& e : events) {
    UnitTextBuffer buf;
    texts.emplace_back(unitText(e.ip, buf));
    texts.push_back(e.kind == MessageKind::kBlock ? encodeBlock(e.ip, e.endUnixMs, settings_.name)
                                                  : encodeUnblock(e.ip, settings_.name));
  }
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::string& field = texts[2 * i];
    const std::string& message = texts[2 * i + 1];
    Args store;
    if (events[i].kind == MessageKind::kBlock)
      store.add("HSET").add(blocksKey_).add(field).add(message);
    else
      store.add("HDEL").add(blocksKey_).add(field);
    cmds.push_back(std::move(store));
    Args pub;
    pub.add("PUBLISH").add(channel_).add(message);
    cmds.push_back(std::move(pub));
  }
  auto replies = cmd.roundTrip(cmds);
  if (!replies) return replies.error();
  for (const Reply& r : replies.value()) failed(*r);
  published_.fetch_add(events.size(), std::memory_order_relaxed);
  return ok();
}

// The table is read a page at a time, so what a join holds in memory is one
// page whatever the table's size (a member may write any number of
// entries), and each page's ended entries are deleted before the next is
// asked for. Every entry goes through the Blocker, whose bound and
// whitelist refuse what this host will not apply before anything of it is
// logged.
Status BlockTable::apply(RedisLink& cmd) {
  std::string cursor = "0";
  const std::string count = std::to_string(kTablePageEntries);
  const std::string limit = std::to_string(kMaxMessageBytes);
  for (std::size_t page = 0; page < kTablePagesMax; ++page) {
    Args a;
    a.add("EVAL").add(kPageScript).add("1").add(blocksKey_).add(cursor).add(count).add(limit);
    auto replies = cmd.roundTrip({a});
    if (!replies) return replies.error();
    const redisReply* r = replies.value()[0].get();
    if (failed(*r)) return ok();
    // Anything but [cursor, [field, value, ...]] ends the reading: there
    // is nothing to go on from.
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 || r->element[0]->type != REDIS_REPLY_STRING ||
        r->element[1]->type != REDIS_REPLY_ARRAY)
      return ok();
    if (Status st = applyPage(cmd, *r->element[1]); !st) return st;
    cursor.assign(r->element[0]->str, r->element[0]->len);
    if (cursor == "0") return ok();
  }
  return ok();
}

Status BlockTable::applyPage(RedisLink& cmd, const redisReply& entries) {
  std::vector<std::string_view> ended;
  const TimeWindow w = window();
  for (std::size_t i = 0; i + 1 < entries.elements; i += 2) {
    const redisReply* field = entries.element[i];
    const redisReply* value = entries.element[i + 1];
    if (field->type != REDIS_REPLY_STRING || value->type != REDIS_REPLY_STRING) continue;
    const std::string_view fieldText(field->str, field->len);
    const ParseResult p = parseMessage(std::string_view(value->str, value->len), w);
    if (p.reject == Reject::kEnded) {
      ended.push_back(fieldText);
      continue;
    }
    UnitTextBuffer buf;
    if (p.ok() && (p.message.kind != MessageKind::kBlock || unitText(p.message.ip, buf) != fieldText)) {
      refuse(Reject::kAddress);
      continue;
    }
    handle(p, w.nowUnixMs);
  }
  if (ended.empty()) return ok();
  Args del;
  del.add("HDEL").add(blocksKey_);
  for (std::string_view f : ended) del.add(f);
  auto done = cmd.roundTrip({del});
  if (!done) return done.error();
  failed(*done.value()[0]);
  return ok();
}

void BlockTable::pushed(const redisReply& r) {
  if (r.type != REDIS_REPLY_ARRAY || r.elements != 3) return;
  const redisReply* kind = r.element[0];
  const redisReply* payload = r.element[2];
  if (kind->type != REDIS_REPLY_STRING || std::string_view(kind->str, kind->len) != "message") return;
  if (payload->type != REDIS_REPLY_STRING) {
    refuse(Reject::kVersion);
    return;
  }
  const TimeWindow w = window();
  handle(parseMessage(std::string_view(payload->str, payload->len), w), w.nowUnixMs);
}

void BlockTable::handle(const ParseResult& p, std::int64_t nowMs) {
  if (!p.ok()) {
    refuse(p.reject);
    return;
  }
  const Message& m = p.message;
  // An IPv6 prefix is no address to a host that does not block IPv6.
  if (m.ip.isIpv6() && !settings_.ipv6) {
    refuse(Reject::kAddress);
    return;
  }
  if (m.origin == settings_.name) return;
  UnitTextBuffer buf;
  const std::string_view text = unitText(m.ip, buf);
  // The origin (at most kMaxOriginBytes of a plain character set) and the
  // unit (at most 49 bytes of IPv6 prefix) fit with room to spare.
  char line[kMaxOriginBytes + 160];
  if (m.kind == MessageKind::kUnblock) {
    if (!blocker_.blocks(m.ip)) return;
    std::snprintf(line, sizeof line, "Fleet host %s unblocked IP %.*s", m.origin.c_str(), printfLen(text),
                  text.data());
    // Only a block this host applied for the fleet: what it detected
    // itself and what its operator asked for stay.
    if (blocker_.unblockForFleet(m.ip, line)) lifted_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Already blocked here: the block holds, and its repeat would only log.
  if (blocker_.blocks(m.ip)) return;
  const Duration left = std::chrono::milliseconds(m.endUnixMs - nowMs);
  std::snprintf(line, sizeof line, "Fleet host %s blocked IP %.*s; applying it here for %lld s", m.origin.c_str(),
                printfLen(text), text.data(),
                static_cast<long long>(std::chrono::ceil<std::chrono::seconds>(left).count()));
  // The line naming the origin is written by the Blocker once it has
  // admitted the block, so a refused one logs nothing but its count.
  switch (blocker_.block(m.ip, BlockOrigin::kFleet, left, line)) {
    case BlockOutcome::kBlocked:
      applied_.fetch_add(1, std::memory_order_relaxed);
      break;
    case BlockOutcome::kRefusedWhitelisted:
      whitelisted_.fetch_add(1, std::memory_order_relaxed);
      break;
    case BlockOutcome::kRepeat:
    case BlockOutcome::kRefusedAtBound:  // counted by the Blocker, as a local one
      break;
  }
}

}  // namespace tw::fleet
