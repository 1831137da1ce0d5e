// Whether the firewall still holds the daemon's active blocks: an element or
// a drop rule removed by hand, by a flush or by a firewall reload leaves a
// block that the daemon counts as active while its address is let through.
// Judged from a listing of the firewall's drops; pure, any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "enforce/blocker.h"

namespace tw {

enum class Held {
  kYes,
  kNo,       // the listing has no drop for the address
  kUnknown,  // the block's latest step ended after the listing began (or is unknown)
};

// One verdict per block of `active`, in its order, against `dropped`, a
// listing of the firewall that began at `listingStarted` (monotonic clock):
// only a block whose latest step ended before the listing began can be
// missing from it.
std::vector<Held> heldBy(std::span<const ActiveBlock> active, std::span<const Unit> dropped,
                         std::chrono::steady_clock::time_point listingStarted);

}  // namespace tw
