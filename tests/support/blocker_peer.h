// What a test reads of a Blocker beyond its public face: the pending
// unblocks in the order they were scheduled, and the orphan listing in one
// call (the daemon runs its two halves on two threads).
#pragma once

#include <cstdint>
#include <vector>

#include "common/result.h"
#include "enforce/blocker.h"

namespace tw {

class BlockerTestPeer {
 public:
  explicit BlockerTestPeer(Blocker& b) : b_(b) {}

  std::vector<UnblockTask> pendingUnblocks() const { return b_.unblockTasks_.pending(); }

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
