// The commands both iptables backends run through sudo, one argument vector
// each, for `tool` ("iptables" or "ip6tables") and a source in the text the
// tool takes (10.0.0.1, 2001:db8:1:2::/64), and the walk of the drop rules
// in what `TOOL -S INPUT` prints. Stateless; any thread.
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
// What `TOOL -S INPUT` printed: the source text of every line
// "-A INPUT -s SOURCE<tail>" (tail " -j DROP", or "/32 -j DROP" for an IPv4
// address), a CR before the line's end allowed, handed to `f` in order; a
// line with an empty source or of any other shape is passed over.
template <typename F>
void forEachInputDrop(std::string_view rules, std::string_view tail, F f) {
  constexpr std::string_view kHead = "-A INPUT -s ";
  while (!rules.empty()) {
    const std::size_t eol = rules.find('\n');
    std::string_view line = rules.substr(0, eol);
    rules = eol == std::string_view::npos ? std::string_view{} : rules.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() <= kHead.size() + tail.size() || !line.starts_with(kHead) || !line.ends_with(tail)) continue;
    f(line.substr(kHead.size(), line.size() - kHead.size() - tail.size()));
  }
}

// TOOL -C INPUT -s SOURCE -j DROP: whether the drop rule is there (any
// failure counts as not).
bool hasDrop(std::string_view tool, std::string_view source);
// TOOL -L -n: the filter table, what the probe reads.
Result<std::string> filterListing(std::string_view tool);
// TOOL -S INPUT: the INPUT chain's rules as commands; an error names the command.
Result<std::string> inputRules(std::string_view tool);

}  // namespace tw::iptables
