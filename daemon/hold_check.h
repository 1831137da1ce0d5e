// HoldCheck: whether the firewall still holds what the daemon counts as
// blocked. Judges the active blocks against the DropLister's listings, keeps
// the latest count of blocks not held for the status and the metrics, and
// logs one line whenever that count changes. Nothing is put back: a block
// someone removed is shown, not re-added. With the sets backend it asks for
// a listing at most once a kHoldCheckPeriod on its own (a dump on a socket
// of its own); with iptables only a client's ask lists (no sudo per tick).
// Main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/clock.h"
#include "common/settings.h"
#include "daemon/drop_lister.h"
#include "enforce/blocker.h"
#include "enforce/held_blocks.h"
#include "eventlog/event_logger.h"

namespace tw {

// Without a client asking, the sets backend's blocks are checked this often.
inline constexpr std::chrono::seconds kHoldCheckPeriod{60};

class HoldCheck {
 public:
  HoldCheck(Blocker& blocker, DropLister& lister, EventLogger& logger, FirewallBackend backend,
            const Clock& clock = systemClock())
      : blocker_(blocker), lister_(lister), logger_(logger), backend_(backend), clock_(clock) {}

  // The verdicts on `active` (in its order) from `listing`, which a client's
  // ask took; an untaken or failed listing tells nothing. Logs a change of
  // the count.
  std::vector<Held> judge(const std::vector<ActiveBlock>& active, const DropLister::Listing& listing);

  // Once per tick: with the sets, a listing when the last is older than
  // kHoldCheckPeriod and blocks are active, judged once it is done; with no
  // block active the count is 0 without a listing.
  void onTick();

  // The count at the latest judgment; none before the first.
  std::optional<std::size_t> notHeld() const { return notHeld_; }

 private:
  // `notHeld6` of the `notHeld` are IPv6 units.
  void note(std::size_t notHeld, std::size_t active, std::size_t notHeld6);

  Blocker& blocker_;
  DropLister& lister_;
  EventLogger& logger_;
  const FirewallBackend backend_;
  const Clock& clock_;
  std::optional<std::size_t> notHeld_;
  std::uint64_t judgedListing_ = 0;  // number of the listing the tick judged last
};

}  // namespace tw
