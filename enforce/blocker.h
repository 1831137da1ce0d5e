// enforce/: what is done to an address: process runner, firewall commands,
// pending unblocks, and this Blocker. Knows nothing of the capture.
//
// Blocker: everything the daemon does to an address that went over the
// limit, behind one interface. The block step (firewall probe, redirect and
// drop), the pending unblock that ends the block, the bound on how many
// addresses are blocked at once, and the sweep that lifts due blocks.
// `block` runs on the capture thread, and on the fleet's thread for blocks
// that come from other hosts; block steps run one at a time, so the bound
// is checked and taken in one step. `unblockExpiredIPs` and `reportTick` run
// on the main thread's tick. The pending list is the state they share, and
// it has its own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/clock.h"
#include "common/duration.h"
#include "common/settings.h"
#include "enforce/firewall.h"
#include "enforce/unblock.h"
#include "eventlog/event_logger.h"

namespace tw {

// Where a block came from: this host's detection, its operator, or another
// host of the fleet.
enum class BlockOrigin { kDetected, kOperator, kFleet };

enum class BlockOutcome {
  kBlocked,             // a new block: the step ran and the unblock is scheduled
  kRepeat,              // the address was blocked here already; its end stays
  kRefusedAtBound,      // counted for reportTick; no firewall command ran
  kRefusedWhitelisted,  // never blocked, whoever asks
};

// Told of blocks this host starts and ends other than by their time running
// out, with where they came from: the fleet publishes its own and leaves
// those it applied for others alone. Called on the thread that blocks.
class BlockListener {
 public:
  virtual ~BlockListener() = default;
  virtual void blockStarted(std::uint32_t ip, BlockOrigin origin, std::chrono::system_clock::time_point until) = 0;
  virtual void blockLifted(std::uint32_t ip, BlockOrigin origin) = 0;
};

class Blocker {
 public:
  Blocker(Firewall& firewall, EventLogger& logger, const AppConfig& config,
          const Clock& clock = systemClock());
  Blocker(const Blocker&) = delete;
  Blocker& operator=(const Blocker&) = delete;

  // Optional; set before the capture starts.
  void setObserver(BlockObserver* observer) { observer_ = observer; }
  // Optional; set before the capture starts.
  void setListener(BlockListener* listener) { listener_ = listener; }

  // The block step for `ip`, whose count went over the limit: runs
  // blockIP, then schedules the unblock (the pending one, for an address
  // already blocked) and logs when it will happen. At the bound of active
  // blocks a new address is refused instead, and counted for reportTick.
  // A whitelisted address is refused whatever the origin. `lasting` replaces
  // blockDuration (a shared block lasts what remains of it).
  BlockOutcome block(std::uint32_t ip, BlockOrigin origin = BlockOrigin::kDetected,
                     std::optional<Duration> lasting = std::nullopt);

  // Ends the block of `ip` now (an operator's unblock, here or on another
  // host). False when `ip` is not blocked here.
  bool lift(std::uint32_t ip, BlockOrigin origin);

  // The sweep: unblocks every address whose block has lasted its duration.
  void unblockExpiredIPs(const UnblockList::StopFn& stopRequested = {});

  // The firewall's own tick, then the blocks refused at the bound since the
  // last call, if any.
  void reportTick();

  // Whether `ip` is blocked here now (its unblock pending or running).
  bool blocks(std::uint32_t ip) const { return unblockTasks_.admits(ip, 0); }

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
  const std::unordered_set<std::uint32_t> whitelist_;
  UnblockList unblockTasks_;
  BlockObserver* observer_ = nullptr;
  BlockListener* listener_ = nullptr;
  Mutex stepMu_;  // one block step at a time, across the threads that block
  std::atomic<std::uint64_t> refused_{0};  // since the last reportTick
};

}  // namespace tw
