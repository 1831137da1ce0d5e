/*
 * Works out how long a drop element lives in the kernel and builds the firewall over its sets.
 */
#include "enforce/nft_firewall.h"

#include <cstdint>
#include <utility>

namespace tw {

std::chrono::seconds nftElementTimeout(Duration block, Duration tickPeriod) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  auto ceilSeconds = [](Duration d) -> std::int64_t {
    if (d.count() <= 0) return 0;
    const std::int64_t s = duration_cast<seconds>(d).count();
    return Duration(seconds(s)) == d ? s : s + 1;
  };
  // Each part is rounded up by itself: a 1.5 s block with a 1 s tick gives 2 + 1 + 10 = 13 s.
  return seconds(ceilSeconds(block) + ceilSeconds(tickPeriod) + kNftTimeoutMargin.count());
}

NftFirewall::NftFirewall(std::unique_ptr<NftSets> sets, Duration tickPeriod, const Clock& clock)
    : front_(std::move(sets), "ip ternwatch", tickPeriod, clock) {}

}  // namespace tw
