// What a test reads of a Blocker beyond its public face: the pending
// unblocks in the order they were scheduled, the orphan listing in one
// call (the daemon runs its two halves on two threads), and a repeat
// history small enough to fill.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/result.h"
#include "enforce/blocker.h"

namespace tw {

class BlockerTestPeer {
 public:
  explicit BlockerTestPeer(Blocker& b) : b_(b) {}

  std::vector<UnblockTask> pendingUnblocks() const { return b_.unblockTasks_.pending(); }

  // A repeat history of `capacity` units in place of the Blocker's (which
  // must have one), so that a test can fill it.
  void replaceHistory(std::size_t capacity) {
    MutexLock lock(b_.stepMu_);
    auto fresh = std::make_unique<OffenderHistory>(*b_.repeats_, b_.clock_, capacity);
    b_.historySeen_.store(fresh.get(), std::memory_order_release);
    b_.history_ = std::move(fresh);
  }

  // The firewall's drops that have no pending unblock; an error when the
  // listing fails.
  Result<std::vector<Unit>> orphans() const {
    Result<std::vector<Unit>> dropped = b_.droppedAddresses();
    if (!dropped) return dropped.error();
    return b_.orphansAmong(dropped.value());
  }

 private:
  Blocker& b_;
};

}  // namespace tw
