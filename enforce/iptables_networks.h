// The iptables backend's network blocks (networkBlocks): one CIDR rule in
// each chain, "-s 198.51.100.0/24", beside the address rules and in their
// shape. A network is probed by asking iptables for its own drop rule
// (-C), which is rare enough (a network block is made once per `after`
// blocks) to need no listing of its own. Any thread, as every Firewall.
#pragma once

#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/unit.h"

namespace tw {

// Whether `unit` is handed to the network rules: an IPv4 network.
inline bool isIpv4Network(const Unit& unit) { return unit.isIpv4() && !unit.isAddress(); }

namespace iptables_networks {

// Whether the drop rule of `network` is in INPUT; false when iptables
// cannot tell, so the block step goes ahead.
bool isDropped(const Unit& network);
Status redirect(const Unit& network);
Status drop(const Unit& network);
Status unblock(const Unit& network);

// The networks of the rules "-A INPUT -s ADDRESS/LENGTH -j DROP" (LENGTH 8
// to 31, no host bit set) in the output of "iptables -S", in listing order:
// exactly the rule drop() appends, nothing else.
std::vector<Unit> inputDropNetworks(std::string_view rules);

}  // namespace iptables_networks
}  // namespace tw
