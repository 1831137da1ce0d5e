// enforce/: what is done to an address: process runner, firewall commands,
// pending unblocks, and this Blocker. Knows nothing of the capture.
//
// Blocker: everything the daemon does to an address that went over the
// limit, behind one interface. The block step (firewall probe, redirect and
// drop), the pending unblock that ends the block, the bound on how many
// addresses are blocked at once, and the sweep that lifts due blocks.
// `block` runs on the capture thread only; `unblockExpiredIPs` and
// `reportTick` on the main thread's tick. The pending list is the one piece
// of state the two share, and it has its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/duration.h"
#include "common/settings.h"
#include "enforce/firewall.h"
#include "enforce/unblock.h"
#include "eventlog/event_logger.h"

namespace tw {

class Blocker {
 public:
  Blocker(Firewall& firewall, EventLogger& logger, const AppConfig& config,
          const Clock& clock = systemClock());
  Blocker(const Blocker&) = delete;
  Blocker& operator=(const Blocker&) = delete;

  // Optional; set before the capture starts.
  void setObserver(BlockObserver* observer) { observer_ = observer; }

  // The block step for `ip`, whose count went over the limit: runs
  // blockIP, then schedules the unblock (the pending one, for an address
  // already blocked) and logs when it will happen. At the bound of active
  // blocks a new address is refused instead, and counted for reportTick.
  void block(std::uint32_t ip);

  // The sweep: unblocks every address whose block has lasted its duration.
  void unblockExpiredIPs(const UnblockList::StopFn& stopRequested = {});

  // The firewall's own tick, then the blocks refused at the bound since the
  // last call, if any.
  void reportTick();

  // Addresses blocked now (pending unblocks plus the one being run).
  std::size_t activeBlocks() const { return unblockTasks_.active(); }
  // The pending unblocks, in the order they were scheduled.
  std::vector<UnblockTask> pendingUnblocks() const { return unblockTasks_.pending(); }

 private:
  Firewall& firewall_;
  EventLogger& logger_;
  const Clock& clock_;
  const Duration blockDuration_;
  const std::string timestampLayout_;
  const std::size_t maxActiveBlocks_;
  UnblockList unblockTasks_;
  BlockObserver* observer_ = nullptr;
  std::atomic<std::uint64_t> refused_{0};  // since the last reportTick
};

}  // namespace tw
