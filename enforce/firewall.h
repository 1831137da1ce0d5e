// Firewall operations on one address: probe, block (NAT redirect of every TCP
// port to the banner port plus an INPUT drop), unblock (the drop rule only).
// Outcomes are logged; callers are never told of failures. Called from the
// capture thread (block) and the main thread (unblock), possibly at the
// same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/clock.h"
#include "common/thread_annotations.h"
#include "eventlog/event_logger.h"

namespace tw {

class Firewall {
 public:
  virtual ~Firewall() = default;
  virtual bool isIPBlocked(std::string_view ip) = 0;
  virtual void blockIP(std::string_view ip, EventLogger& logger) = 0;
  virtual void unblockIP(std::string_view ip, EventLogger& logger) = 0;
};

// True when `listing` holds `ip` as a whole address: the characters right
// before and after the occurrence, where there are any, are neither digits
// nor dots, so 10.0.0.1 is not found inside 10.0.0.10 or 110.0.0.1.
bool listsAddress(std::string_view listing, std::string_view ip);

// A scanner that is blocked keeps sending, and every one of its attempts
// repeats the block step with its probe. One listing of the filter table
// answers the probes for this long, so a flood of repeats costs one sudo
// session per second instead of one per packet; a rule an operator removes
// by hand is seen within this time.
inline constexpr std::chrono::seconds kListingReuse{1};

// The real firewall: iptables run through sudo, looked up on PATH per command.
// The listing behind the probe is reused for kListingReuse, and this
// object's own changes are always seen at once: a drop rule it appended adds
// its address to the listing held (under a flood of new sources the next
// block step then needs no listing of its own), and any other change, an
// unblock or a failed drop, drops the listing.
class SudoIptables final : public Firewall {
 public:
  explicit SudoIptables(const Clock& clock = systemClock());
  bool isIPBlocked(std::string_view ip) override;
  void blockIP(std::string_view ip, EventLogger& logger) override;
  void unblockIP(std::string_view ip, EventLogger& logger) override;

 private:
  void invalidateListing() TW_EXCLUDES(mu_);
  void noteOwnDrop(std::string_view ip) TW_EXCLUDES(mu_);

  const Clock& clock_;
  Mutex mu_;
  bool haveListing_ TW_GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point listedAt_ TW_GUARDED_BY(mu_);
  // Every whole address in the listing; a rule change bumps the generation
  // so a listing taken before it is never stored.
  std::unordered_set<std::uint32_t> listed_ TW_GUARDED_BY(mu_);
  std::string listing_ TW_GUARDED_BY(mu_);
  std::uint64_t generation_ TW_GUARDED_BY(mu_) = 0;
};

// Every whole address (a maximal run of digits and dots that is canonical
// dotted decimal) in `listing`: exactly the addresses listsAddress finds.
std::unordered_set<std::uint32_t> listedAddresses(std::string_view listing);

}  // namespace tw
