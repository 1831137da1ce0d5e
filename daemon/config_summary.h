// The configuration block: the lines the daemon logs when the capture
// starts, and that "Ternwatch --check-config" prints. One builder, so the
// two never drift apart.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/settings.h"

namespace tw {

// The listings the block shows: the ignored ports in ascending order, and
// the whitelisted addresses as written, in byte-wise order. The Sniffer's
// listings of its settings are these.
std::vector<std::int64_t> getSortedPorts(const AppConfig& config);
std::vector<std::string> getSortedIPs(const AppConfig& config);

// "Starting port scan detection", "Configuration:", then one indented line
// each for the device, the ignored ports and whitelisted addresses (sorted,
// as "[a b c]"), the whitelisted networks when there are any (IPv4 first,
// by address), the block duration in whole minutes (halves to even) and
// the attempt limit. Lines carry no line feed.
std::vector<std::string> configurationBlock(const AppConfig& config);

// What "Ternwatch --check-config" adds after the block: one indented line for
// each of the control socket, metrics file and capture user that is not its
// default, ipv6 and ipv6Prefix when ipv6 is on, one each for repeatOffenders
// and networkBlocks when set, and the fleet's settings when there is a fleet.
// The password file is named, never read. Empty when all of them are
// defaults, so the output is the block alone.
std::vector<std::string> checkedSettings(const AppConfig& config);

}  // namespace tw
