// The commands both iptables backends run through sudo, one argument vector
// each, for `tool` ("iptables" or "ip6tables") and a source in the text the
// tool takes (10.0.0.1, 2001:db8:1:2::/64). Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace tw::iptables {

// TOOL -t nat -A PREROUTING -s SOURCE -p tcp --dport 1:65535 -j REDIRECT --to-port 9999
Status appendRedirect(std::string_view tool, std::string_view source);
// TOOL -A INPUT -s SOURCE -j DROP
Status appendDrop(std::string_view tool, std::string_view source);
// TOOL -D INPUT -s SOURCE -j DROP
Status deleteDrop(std::string_view tool, std::string_view source);
// TOOL -L -n: the filter table, what the probe reads.
Result<std::string> filterListing(std::string_view tool);
// TOOL -S INPUT: the INPUT chain's rules as commands; an error names the command.
Result<std::string> inputRules(std::string_view tool);

}  // namespace tw::iptables
