#include "fleet/sighting_reporter.h"

#include <hiredis/hiredis.h>

#include <algorithm>

#include "common/unit.h"
#include "common/text.h"
#include "fleet/fleet.h"

namespace tw::fleet {

namespace {

using std::chrono::milliseconds;

// One report round trip carries at most this many sources; more wait for
// the next period.
constexpr std::size_t kReportBatch = 8192;
// The sources reported within kReportAgain are remembered in a table of
// 2^kRecentBits slots of 32 bytes (512 KiB); a source whose slot another
// took is simply reported once more.
constexpr unsigned kRecentBits = 14;

// The slot of a source: an IPv4 address by its own bits, as it always was,
// any other unit by its hash.
std::size_t recentSlot(const Unit& unit) {
  const std::uint32_t key =
      unit.isIpv4() && unit.isAddress() ? unit.ipv4() : static_cast<std::uint32_t>(UnitHash{}(unit));
  return (key * 2654435761u) >> (32 - kRecentBits);
}

// One round trip for a whole batch: the server adds this host to each
// source's set and renews its expiry, and answers only with the sources
// whose set has grown past maxHosts (position in the batch, then the
// count). One command per batch, and a reply the size of what crossed,
// rather than three commands and three replies per source, keeps counting
// on this host to a small share of a counted attempt's cost. A key that
// holds something other than a set (a member may write one) is skipped, so
// it costs only its own source's count, not the batch's; any other error
// ends the script and fails the batch.
constexpr const char* kCountScript =
    "local out = {} local limit = tonumber(ARGV[3]) "
    "for i, k in ipairs(KEYS) do "
    "local added = redis.pcall('SADD', k, ARGV[1]) "
    "if type(added) == 'number' then "
    "redis.call('EXPIRE', k, ARGV[2]) "
    "local n = redis.call('SCARD', k) "
    "if n > limit then out[#out + 1] = i - 1 out[#out + 1] = n end "
    "elseif string.sub(added.err, 1, 9) ~= 'WRONGTYPE' then return added end "
    "end return out";

std::string ttlText(Duration blockDuration) {
  const auto secs = std::chrono::ceil<std::chrono::seconds>(blockDuration).count();
  return std::to_string(std::max<std::int64_t>(1, secs));
}

}  // namespace

SightingReporter::SightingReporter(const FleetSettings& settings, Blocker& blocker, EventLogger& logger)
    : settings_(settings),
      blocker_(blocker),
      logger_(logger),
      seenPrefix_(settings.prefix + ":seen:"),
      seenTtl_(ttlText(settings.blockDuration)),
      maxHostsText_(std::to_string(settings.maxHosts)),
      ring_(kSightingCapacity),
      recent_(std::size_t{1} << kRecentBits),
      batch_(kReportBatch) {}

void SightingReporter::discard() {
  while (ring_.popInto(batch_.data(), batch_.size()) > 0) {
  }
  wakeArmed_.store(true, std::memory_order_release);
}

std::string SightingReporter::lastFailure() const {
  MutexLock lock(failedMu_);
  return lastFailure_;
}

void SightingReporter::failBatch(const redisReply& r) {
  {
    MutexLock lock(failedMu_);
    lastFailure_ = replyError(&r);
  }
  failedReports_.fetch_add(1, std::memory_order_relaxed);
}

// Whether `ip` was reported within kReportAgain: a direct-mapped table, so
// remembering costs no allocation; a collision only means one more report.
bool SightingReporter::reportedRecently(const Unit& ip, SteadyTime now) {
  // Milliseconds since this unit started, never 0 (0 marks a free slot).
  const auto ms =
      static_cast<std::uint32_t>(std::chrono::duration_cast<milliseconds>(now - startedAt_).count() + 1);
  RecentReport& slot = recent_[recentSlot(ip)];
  const auto again = static_cast<std::uint32_t>(std::chrono::duration_cast<milliseconds>(kReportAgain).count());
  if (slot.ip == ip && slot.atMs != 0 && ms - slot.atMs < again) return true;
  slot = {ip, ms};
  return false;
}

Status SightingReporter::report(RedisLink& cmd) {
  const SteadyTime now = std::chrono::steady_clock::now();
  std::size_t n = ring_.popInto(batch_.data(), batch_.size());
  if (ring_.empty()) wakeArmed_.store(true, std::memory_order_release);
  lastReport_ = now;
  if (settings_.maxHosts <= 0 || n == 0) return ok();
  due_.clear();
  for (std::size_t i = 0; i < n; ++i) {
    const Unit& ip = batch_[i];
    // A blocked source is reported all the same: asking the Blocker here
    // would take its lock once per source, and a crossing is checked
    // against it below.
    if (reportedRecently(ip, now)) continue;
    due_.push_back(ip);
  }
  if (due_.empty()) return ok();
  // The keys side by side in one buffer, so the argument vector's views
  // stay put and nothing is allocated per source.
  keyText_.clear();
  UnitTextBuffer buf;
  std::vector<std::size_t> ends;
  ends.reserve(due_.size());
  for (const Unit& ip : due_) {
    keyText_ += seenPrefix_;
    keyText_ += unitText(ip, buf);
    ends.push_back(keyText_.size());
  }
  const std::string keyCount = std::to_string(due_.size());
  Args a;
  a.add("EVAL").add(kCountScript).add(keyCount);
  std::size_t start = 0;
  for (std::size_t end : ends) {
    a.add(std::string_view(keyText_).substr(start, end - start));
    start = end;
  }
  a.add(settings_.name).add(seenTtl_).add(maxHostsText_);
  auto replies = cmd.roundTrip({a});
  if (!replies) return replies.error();
  reports_.fetch_add(1, std::memory_order_relaxed);
  const redisReply* r = replies.value()[0].get();
  // The server answered, so the connection holds: an error is this batch's
  // failure (a script not allowed, a server out of memory), and dropping
  // the connection for it would drop the other sources too.
  if (r->type == REDIS_REPLY_ERROR) {
    failBatch(*r);
    return ok();
  }
  if (r->type != REDIS_REPLY_ARRAY) return ok();
  for (std::size_t i = 0; i + 1 < r->elements; i += 2) {
    const redisReply* at = r->element[i];
    const redisReply* hosts = r->element[i + 1];
    if (at->type != REDIS_REPLY_INTEGER || hosts->type != REDIS_REPLY_INTEGER) continue;
    if (at->integer < 0 || static_cast<std::size_t>(at->integer) >= due_.size()) continue;
    const Unit& ip = due_[static_cast<std::size_t>(at->integer)];
    if (blocker_.blocks(ip)) continue;
    const std::string_view text = unitText(ip, buf);
    logger_.print("IP %.*s was seen by %lld hosts of the fleet (more than %lld), blocking it on every host",
                  printfLen(text), text.data(), hosts->integer, static_cast<long long>(settings_.maxHosts));
    // Made on counts the members post, which one of them could forge: kept
    // out of the network tally.
    if (blocker_.block(ip, BlockOrigin::kDetected, std::nullopt, {}, false) == BlockOutcome::kBlocked)
      crossed_.fetch_add(1, std::memory_order_relaxed);
  }
  return ok();
}

}  // namespace tw::fleet
