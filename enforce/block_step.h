// The block step and the unblock step: the firewall operations on one
// address in their order, and every line they log. The only place these
// lines are written, whichever backend runs the operations. Any thread may
// call them; the backend serialises what it must.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "common/unit.h"
#include "enforce/firewall.h"
#include "eventlog/event_logger.h"

namespace tw {

struct BlockStepResult {
  bool alreadyBlocked = false;  // the probe found the address blocked; nothing else ran
  unsigned failures = 0;        // operations that failed (each logged)
};

// Probe, then the redirect and the drop of a block lasting `lasting`. A
// failed redirect still drops: it must not keep the scanner out of the drop
// rule.
BlockStepResult blockIP(Firewall& firewall, const Unit& ip, EventLogger& logger, Duration lasting);

// A block found in place that now ends `lasting` from now: its drop follows
// the new end. Logs only a failure, in the drop's error line.
Status renewBlock(Firewall& firewall, const Unit& ip, EventLogger& logger, Duration lasting);

// Ends the drop of `ip`; the redirect stays.
Status unblockIP(Firewall& firewall, const Unit& ip, EventLogger& logger);

}  // namespace tw
