/*
 * Looks each block up in a hash set of the dropped units, once its step time shows that the
 * listing can speak for it.
 */
#include "enforce/held_blocks.h"

#include <unordered_set>

namespace tw {

std::vector<Held> heldBy(std::span<const ActiveBlock> active, std::span<const Unit> dropped,
                         std::chrono::steady_clock::time_point listingStarted) {
  const std::unordered_set<Unit, UnitHash> listed(dropped.begin(), dropped.end());
  std::vector<Held> out;
  out.reserve(active.size());
  for (const ActiveBlock& b : active) {
    // Equal times count as unknown too, since the order of step and listing is then undecided.
    if (!b.steppedAt || *b.steppedAt >= listingStarted) {
      out.push_back(Held::kUnknown);
    } else {
      out.push_back(listed.contains(b.ip) ? Held::kYes : Held::kNo);
    }
  }
  return out;
}

}  // namespace tw
