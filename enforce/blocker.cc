#include "enforce/blocker.h"

#include <algorithm>
#include <limits>

#include "common/ipv4_text.h"
#include "common/timefmt.h"

namespace tw {

namespace {


std::size_t boundOf(std::int64_t configured) {
  if (configured <= 0) return static_cast<std::size_t>(kDefaultMaxActiveBlocks);
  return static_cast<std::size_t>(configured);
}

// Passes the sweep's unblocks on to the real firewall and tells the
// observer of each one.
class ObservedFirewall final : public Firewall {
 public:
  ObservedFirewall(Firewall& inner, BlockObserver& observer) : inner_(inner), observer_(observer) {}
  bool isIPBlocked(std::string_view ip) override { return inner_.isIPBlocked(ip); }
  void blockIP(std::string_view ip, EventLogger& logger) override { inner_.blockIP(ip, logger); }
  void unblockIP(std::string_view ip, EventLogger& logger) override {
    inner_.unblockIP(ip, logger);
    std::uint32_t key = 0;
    if (parseIpv4Text(ip, key)) observer_.unblocked(key);
  }

 private:
  Firewall& inner_;
  BlockObserver& observer_;
};

}  // namespace

Blocker::Blocker(Firewall& firewall, EventLogger& logger, const AppConfig& config, const Clock& clock)
    : firewall_(firewall),
      logger_(logger),
      clock_(clock),
      blockDuration_(config.BlockDuration),
      timestampLayout_(config.Logging.TimestampFormat),
      maxActiveBlocks_(boundOf(config.MaxActiveBlocks)) {}

void Blocker::block(std::uint32_t ip) {
  Ipv4TextBuffer buf;
  const std::string_view text = ipv4Text(ip, buf);
  // Refusing new blocks at the bound, rather than ending the oldest early,
  // keeps a flood of forged sources from lifting the blocks of real
  // scanners, and costs the flood no firewall command at all.
  if (!unblockTasks_.admits(text, maxActiveBlocks_)) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Told before the block step: from the decision on, the address's further
  // attempts are repeats, also those that arrive during the step.
  if (observer_ != nullptr) observer_->blocked(ip);
  firewall_.blockIP(text, logger_);
  // The block lasts its duration from the end of the block step. An address
  // that already has an unblock pending keeps that one: a second task would
  // delete the drop rule of a later block early.
  const Timestamp at = unblockTasks_.schedule(text, addSaturating(clock_.now(), blockDuration_));
  const std::string when = formatTime(timestampLayout_, at.wall);
  logger_.print("IP %.*s will be unblocked at %s", printfLen(text), text.data(), when.c_str());
}

void Blocker::unblockExpiredIPs(const UnblockList::StopFn& stopRequested) {
  if (observer_ == nullptr) {
    unblockTasks_.unblockExpiredIPs(clock_.now(), firewall_, logger_, stopRequested);
    return;
  }
  ObservedFirewall observed(firewall_, *observer_);
  unblockTasks_.unblockExpiredIPs(clock_.now(), observed, logger_, stopRequested);
}

void Blocker::reportTick() {
  const std::uint64_t refused = refused_.exchange(0, std::memory_order_relaxed);
  if (refused == 0) return;
  logger_.print("Block limit reached: %llu blocks refused since the last tick (%zu addresses blocked, limit %zu)",
                static_cast<unsigned long long>(refused), unblockTasks_.active(), maxActiveBlocks_);
}

}  // namespace tw
