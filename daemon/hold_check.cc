/*
 * Turns a firewall listing into one verdict per active block and a count of the missing ones,
 * logged only when it changes. Both a client's ask and the tick go through the same judging step,
 * so they share one remembered count.
 */
#include "daemon/hold_check.h"

namespace tw {

std::vector<Held> HoldCheck::judge(const std::vector<ActiveBlock>& active, const DropLister::Listing& listing) {
  // No verdict is possible, so the remembered count stays as it was and nothing is logged.
  if (!listing.taken || !listing.dropped) return std::vector<Held>(active.size(), Held::kUnknown);
  std::vector<Held> held = heldBy(active, listing.dropped.value(), listing.startedAt);
  std::size_t notHeld = 0, notHeld6 = 0;
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (held[i] != Held::kNo) continue;
    ++notHeld;
    if (active[i].ip.isIpv6()) ++notHeld6;
  }
  note(notHeld, active.size(), notHeld6);
  return held;
}

void HoldCheck::onTick() {
  if (blocker_.activeBlocks() == 0) {
    if (notHeld_.value_or(0) > 0) note(0, 0, 0);
    return;
  }
  if (backend_ != FirewallBackend::Nftables) return;
  // This returns at once with the latest finished listing; one asked for now is judged on a later
  // tick.
  const DropLister::Listing listing = lister_.latest(clock_.now().mono - kHoldCheckPeriod);
  // Listing numbers start at 1, so the initial 0 matches none, and each listing is judged here
  // once.
  if (!listing.taken || listing.number == judgedListing_) return;
  judgedListing_ = listing.number;
  (void)judge(blocker_.snapshot(), listing);
}

void HoldCheck::note(std::size_t notHeld, std::size_t active, std::size_t notHeld6) {
  // Compared before the store: a first count of 0 is kept silently, 3 then 2 logs again.
  const bool changed = notHeld_.value_or(0) != notHeld;
  notHeld_ = notHeld;
  if (!changed) return;
  if (notHeld == 0) {
    logger_.print("Firewall check: no active block is missing from the firewall now");
    return;
  }
  // IPv6 blocks (only with ipv6 on) are missing from a table of their own.
  const char* where = "have no drop rule in INPUT";
  if (backend_ == FirewallBackend::Nftables) {
    where = notHeld6 == 0         ? "are missing from the drop set of table ip ternwatch"
            : notHeld6 == notHeld ? "are missing from the drop set of table ip6 ternwatch"
                                  : "are missing from the drop sets of tables ip ternwatch and ip6 ternwatch";
  }
  logger_.print("Firewall check: %zu of %zu active blocks %s (removed outside this daemon); they are not put back, "
                "and their addresses pass until their next connection attempt blocks them again",
                notHeld, active, where);
}

}  // namespace tw
