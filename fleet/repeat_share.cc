#include "fleet/repeat_share.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "fleet/repeat_value.h"

namespace tw::fleet {

namespace {

using std::chrono::milliseconds;

// No value this host writes is longer; a longer one comes back empty from
// the server (a member may store 512 MiB in one key) and is refused.
constexpr std::size_t kMaxValueBytes = 32;
// One page, read on the server: the keys of the history that one SCAN step
// finds, each with its value (empty when it is no string or too long) and
// its time to live in milliseconds.
constexpr const char* kPageScript =
    "local r = redis.call('SCAN', ARGV[1], 'MATCH', ARGV[2], 'COUNT', ARGV[3]) "
    "local limit = tonumber(ARGV[4]) local out = {} "
    "for _, k in ipairs(r[2]) do "
    "  local v = redis.pcall('GET', k) "
    "  if type(v) ~= 'string' or #v > limit then v = '' end "
    "  out[#out + 1] = k out[#out + 1] = v out[#out + 1] = redis.call('PTTL', k) "
    "end "
    "return {r[1], out}";

}  // namespace

RepeatShare::RepeatShare(const FleetSettings& settings, const Clock& clock, std::function<void()> wake)
    : settings_(settings), clock_(clock), wake_(std::move(wake)), keyPrefix_(settings.prefix + ":repeat:") {
  MutexLock lock(cacheMu_);
  cache_.reserve(kCapacity);
}

void RepeatShare::recorded(const Unit& unit, Duration applied, std::uint32_t times) {
  {
    MutexLock lock(outMu_);
    if (out_.size() >= kOutboxMax) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    out_.push_back({unit, std::chrono::ceil<milliseconds>(applied).count(), times});
  }
  if (wake_) wake_();
}

std::optional<RepeatDecision> RepeatShare::remembered(const Unit& unit) {
  MutexLock lock(cacheMu_);
  const auto it = cache_.find(unit);
  if (it == cache_.end()) return std::nullopt;
  if (it->second.forgetAt <= clock_.now().mono) {
    cache_.erase(it);
    return std::nullopt;
  }
  return it->second.decision;
}

std::optional<RepeatDecision> RepeatShare::parseValue(std::string_view value) {
  const std::optional<RepeatValue> v = parseRepeatValue(value);
  if (!v) return std::nullopt;
  return RepeatDecision{milliseconds(v->durationMs), static_cast<std::uint32_t>(v->times)};
}

Status RepeatShare::send(RedisLink& cmd) {
  std::deque<Out> taken;
  {
    MutexLock lock(outMu_);
    taken.swap(out_);
  }
  if (taken.empty() || !settings_.repeats) return ok();
  const std::int64_t forgetMs = std::chrono::ceil<milliseconds>(settings_.repeats->ForgetAfter).count();
  std::vector<std::string> texts;
  texts.reserve(taken.size() * 3);
  for (const Out& o : taken) {
    UnitTextBuffer buf;
    texts.push_back(keyPrefix_ + std::string(unitText(o.unit, buf)));
    texts.push_back(encodeRepeatValue({o.times, o.durationMs}));
    // Remembered until forgetAfter past the block's end, as here.
    std::int64_t ttl = 0;
    if (__builtin_add_overflow(o.durationMs, forgetMs, &ttl)) ttl = std::numeric_limits<std::int64_t>::max() / 2;
    texts.push_back(std::to_string(ttl));
  }
  std::vector<Args> cmds;
  cmds.reserve(taken.size());
  for (std::size_t i = 0; i < taken.size(); ++i) {
    Args set;
    set.add("SET").add(texts[3 * i]).add(texts[3 * i + 1]).add("PX").add(texts[3 * i + 2]);
    cmds.push_back(std::move(set));
  }
  auto replies = cmd.roundTrip(cmds);
  if (!replies) return replies.error();
  return ok();
}

// A page at a time, as the table of blocks is read: what a join holds is
// one page, whatever a member wrote.
Status RepeatShare::load(RedisLink& cmd) {
  if (!settings_.repeats) return ok();
  std::string cursor = "0";
  const std::string match = keyPrefix_ + "*";
  const std::string count = std::to_string(kPageKeys);
  const std::string limit = std::to_string(kMaxValueBytes);
  for (std::size_t page = 0; page < kPagesMax; ++page) {
    Args a;
    a.add("EVAL").add(kPageScript).add("0").add(cursor).add(match).add(count).add(limit);
    auto replies = cmd.roundTrip({a});
    if (!replies) return replies.error();
    const redisReply* r = replies.value()[0].get();
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 || r->element[0]->type != REDIS_REPLY_STRING ||
        r->element[1]->type != REDIS_REPLY_ARRAY)
      return ok();
    if (Status st = loadPage(*r->element[1]); !st) return st;
    cursor.assign(r->element[0]->str, r->element[0]->len);
    if (cursor == "0") return ok();
  }
  return ok();
}

Status RepeatShare::loadPage(const redisReply& entries) {
  const auto now = clock_.now().mono;
  const std::string_view prefix = keyPrefix_;
  for (std::size_t i = 0; i + 2 < entries.elements; i += 3) {
    const redisReply* k = entries.element[i];
    const redisReply* v = entries.element[i + 1];
    const redisReply* t = entries.element[i + 2];
    if (k->type != REDIS_REPLY_STRING || v->type != REDIS_REPLY_STRING || t->type != REDIS_REPLY_INTEGER) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    const std::string_view key(k->str, k->len);
    Unit unit;
    // Only the texts this daemon writes name a unit; a key with no expiry
    // (PTTL -1) would never be forgotten, so it is refused too.
    if (key.size() <= prefix.size() || key.substr(0, prefix.size()) != prefix ||
        !parseUnitText(key.substr(prefix.size()), unit) || (unit.isIpv6() && !settings_.ipv6) || t->integer <= 0) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    const std::optional<RepeatDecision> d = parseValue(std::string_view(v->str, v->len));
    if (!d) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // Not remembered past this host's own forgetAfter from the block's end.
    const std::int64_t own = std::chrono::ceil<milliseconds>(settings_.repeats->ForgetAfter).count();
    const std::int64_t ttl =
        std::min<std::int64_t>(t->integer, std::chrono::duration_cast<milliseconds>(d->duration).count() + own);
    MutexLock lock(cacheMu_);
    if (cache_.size() >= kCapacity && cache_.find(unit) == cache_.end()) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    cache_[unit] = Held{*d, now + milliseconds(ttl)};
  }
  return ok();
}

std::size_t RepeatShare::size() const {
  MutexLock lock(cacheMu_);
  return cache_.size();
}

}  // namespace tw::fleet
