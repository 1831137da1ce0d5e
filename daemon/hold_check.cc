#include "daemon/hold_check.h"

#include <algorithm>

namespace tw {

std::vector<Held> HoldCheck::judge(const std::vector<ActiveBlock>& active, const DropLister::Listing& listing) {
  if (!listing.taken || !listing.dropped) return std::vector<Held>(active.size(), Held::kUnknown);
  std::vector<Held> held = heldBy(active, listing.dropped.value(), listing.startedAt);
  note(static_cast<std::size_t>(std::count(held.begin(), held.end(), Held::kNo)), active.size());
  return held;
}

void HoldCheck::onTick() {
  if (blocker_.activeBlocks() == 0) {
    if (notHeld_.value_or(0) > 0) note(0, 0);
    return;
  }
  if (backend_ != FirewallBackend::Nftables) return;
  const DropLister::Listing listing = lister_.latest(clock_.now().mono - kHoldCheckPeriod);
  if (!listing.taken || listing.number == judgedListing_) return;
  judgedListing_ = listing.number;
  (void)judge(blocker_.snapshot(), listing);
}

void HoldCheck::note(std::size_t notHeld, std::size_t active) {
  const bool changed = notHeld_.value_or(0) != notHeld;
  notHeld_ = notHeld;
  if (!changed) return;
  if (notHeld == 0) {
    logger_.print("Firewall check: no active block is missing from the firewall now");
    return;
  }
  const char* where = backend_ == FirewallBackend::Nftables ? "are missing from the drop set of table ip ternwatch"
                                                            : "have no drop rule in INPUT";
  logger_.print("Firewall check: %zu of %zu active blocks %s (removed outside this daemon); they are not put back, "
                "and their addresses pass until their next connection attempt blocks them again",
                notHeld, active, where);
}

}  // namespace tw
