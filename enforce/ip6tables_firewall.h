// The iptables backend for IPv6: the same rules as SudoIptables
// (enforce/firewall.h), run as "sudo ip6tables" with the prefix in CIDR
// text (2001:db8:1:2::/64, 2001:db8::1/128), and the probe's listing reused
// the same way (enforce/rule_listing.h). Same threads as every Firewall6.
// What ip6tables prints is read as untrusted text: only canonical IPv6
// networks are taken from it, and none of it is logged.
#pragma once

#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/clock.h"
#include "common/ip_network.h"
#include "enforce/firewall6.h"
#include "enforce/rule_listing.h"

namespace tw {

using IpNetworkSet = std::unordered_set<IpNetwork, IpNetworkHash>;

class Ip6tablesFirewall final : public Firewall6 {
 public:
  explicit Ip6tablesFirewall(const Clock& clock = systemClock());
  // Whether "ip6tables -L -n" lists `prefix` itself.
  bool isBlocked(const IpNetwork& prefix) override;
  Status redirect(const IpNetwork& prefix) override;
  // A rule has no end of its own: the unblock deletes it.
  Status drop(const IpNetwork& prefix, Duration lasting) override;
  Status unblock(const IpNetwork& prefix) override;
  // The INPUT rules "-s PREFIX -j DROP", from "ip6tables -S INPUT".
  Result<std::vector<IpNetwork>> droppedPrefixes() override;

 private:
  RuleListing<IpNetwork, IpNetworkSet> listing_;
};

// Every IPv6 network in `listing` ("ip6tables -L -n"): each word (a maximal
// run of letters, digits, colons, dots and slashes) that holds a colon and
// reads as canonical ADDRESS/LENGTH, or as a canonical address alone (how
// -L prints a /128). A word longer than any such text is passed over unread.
IpNetworkSet listedNetworks6(std::string_view listing);

// The prefixes of the rules "-A INPUT -s PREFIX -j DROP" in the output of
// "ip6tables -S", in listing order: exactly the drop rule the block step
// appends (-S prints a /128 with its length), nothing else.
std::vector<IpNetwork> inputDropRules6(std::string_view rules);

}  // namespace tw
