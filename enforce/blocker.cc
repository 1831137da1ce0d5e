#include "enforce/blocker.h"

#include <algorithm>
#include <limits>

#include "common/ipv4_text.h"
#include "common/timefmt.h"
#include "enforce/block_step.h"

namespace tw {

namespace {

std::size_t boundOf(std::int64_t configured) {
  if (configured <= 0) return static_cast<std::size_t>(kDefaultMaxActiveBlocks);
  return static_cast<std::size_t>(configured);
}

// The whitelist as addresses. An entry that is not canonical dotted decimal
// can never equal an address's text, so it matches nothing here either.
std::unordered_set<std::uint32_t> whitelistOf(const std::set<std::string>& entries) {
  std::unordered_set<std::uint32_t> out;
  for (const std::string& e : entries) {
    std::uint32_t ip = 0;
    if (parseIpv4Text(e, ip)) out.insert(ip);
  }
  return out;
}

}  // namespace

Blocker::Blocker(Firewall& firewall, EventLogger& logger, const AppConfig& config, const Clock& clock)
    : firewall_(firewall),
      logger_(logger),
      clock_(clock),
      blockDuration_(config.BlockDuration),
      timestampLayout_(config.Logging.TimestampFormat),
      maxActiveBlocks_(boundOf(config.MaxActiveBlocks)),
      whitelist_(whitelistOf(config.WhitelistedIPs)) {}

BlockOutcome Blocker::block(std::uint32_t ip, BlockOrigin origin, std::optional<Duration> lasting) {
  if (whitelist_.count(ip) != 0) return BlockOutcome::kRefusedWhitelisted;
  MutexLock step(stepMu_);
  // Refusing new blocks at the bound, rather than ending the oldest early,
  // keeps a flood of forged sources from lifting the blocks of real
  // scanners, and costs the flood no firewall command at all.
  if (!unblockTasks_.admits(ip, maxActiveBlocks_)) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return BlockOutcome::kRefusedAtBound;
  }
  // Told before the block step: from the decision on, the address's further
  // attempts are repeats, also those that arrive during the step.
  if (observer_ != nullptr) observer_->blocked(ip);
  (void)blockIP(firewall_, ip, logger_);
  // The block lasts its duration from the end of the block step. An address
  // that already has an unblock pending keeps that one: a second task would
  // delete the drop rule of a later block early.
  bool fresh = false;
  const Timestamp at = unblockTasks_.schedule(ip, addSaturating(clock_.now(), lasting.value_or(blockDuration_)), &fresh);
  const std::string when = formatTime(timestampLayout_, at.wall);
  Ipv4TextBuffer buf;
  const std::string_view text = ipv4Text(ip, buf);
  logger_.print("IP %.*s will be unblocked at %s", printfLen(text), text.data(), when.c_str());
  if (!fresh) return BlockOutcome::kRepeat;
  if (listener_ != nullptr) listener_->blockStarted(ip, origin, at.wall);
  return BlockOutcome::kBlocked;
}

bool Blocker::lift(std::uint32_t ip, BlockOrigin origin) {
  MutexLock step(stepMu_);
  if (!unblockTasks_.liftNow(ip, firewall_, logger_, observer_)) return false;
  if (listener_ != nullptr) listener_->blockLifted(ip, origin);
  return true;
}

void Blocker::unblockExpiredIPs(const UnblockList::StopFn& stopRequested) {
  unblockTasks_.unblockExpiredIPs(clock_.now(), firewall_, logger_, stopRequested, observer_);
}

void Blocker::reportTick() {
  firewall_.tick(logger_);
  const std::uint64_t refused = refused_.exchange(0, std::memory_order_relaxed);
  if (refused == 0) return;
  logger_.print("Block limit reached: %llu blocks refused since the last tick (%zu addresses blocked, limit %zu)",
                static_cast<unsigned long long>(refused), unblockTasks_.active(), maxActiveBlocks_);
}

}  // namespace tw
