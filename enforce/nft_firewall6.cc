/*
 * Moves ownership of the sets into `front_`, which every firewall call goes through.
 */
#include "enforce/nft_firewall6.h"

#include <utility>

namespace tw {

NftFirewall6::NftFirewall6(std::unique_ptr<NftSets6> sets, Duration tickPeriod, const Clock& clock)
    : front_(std::move(sets), "ip6 ternwatch", tickPeriod, clock) {}

}  // namespace tw
