// What the fleet unit is told at start-up: where Redis is, who this host is
// in the fleet, and the limits it shares with the rest of the daemon. Built
// once by the daemon from its configuration; read-only afterwards.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/duration.h"
#include "common/result.h"
#include "common/settings.h"
#include "fleet/endpoint.h"

namespace tw::fleet {

struct FleetSettings {
  Endpoint redis;  // unused when sentinels is not empty
  // Where the sentinels are that name the primary called `master`; empty:
  // the one server at `redis`.
  std::vector<Endpoint> sentinels;
  std::string master;
  std::string sentinelUser;
  std::string sentinelPassword;      // used as is when sentinelPasswordFile is empty
  std::string sentinelPasswordFile;  // read at every connect to a sentinel
  // Each sentinel asked gets this long to answer before the next is asked:
  // a sentinel that is down must not hold the discovery for long.
  std::chrono::milliseconds sentinelTimeout{300};
  std::string user;      // empty: authenticate as the default user
  std::string password;      // used as is when passwordFile is empty
  std::string passwordFile;  // read at every connect: a fixed file needs no restart
  std::string name;      // this host in the fleet
  std::string prefix = kDefaultFleetPrefix;
  std::int64_t maxHosts = 0;  // 0: no fleet-wide counting
  Duration blockDuration{0};
  // With repeatOffenders: the repeat history is shared too, and a shared
  // block may last up to its maxBlockDuration.
  std::optional<RepeatOffendersConfig> repeats;
  // The longest block a host of the fleet may share: blockDuration, or
  // maxBlockDuration when repeats are on and it is longer.
  Duration longestBlock() const {
    return repeats ? std::max(blockDuration, repeats->MaxBlockDuration) : blockDuration;
  }
  // Whether this host blocks IPv6 prefixes; without it a message naming one
  // is refused as an address this host cannot parse.
  bool ipv6 = false;
  // How far past now + blockDuration a shared block may end: allows for
  // hosts whose clocks disagree a little, and no more.
  std::chrono::milliseconds clockMargin{60'000};
  // Reconnect attempts back off from the first to the cap, doubling.
  std::chrono::milliseconds firstBackoff{100};
  std::chrono::milliseconds maxBackoff{5'000};
  // Connecting, and each command on the command connection, gives up after
  // this; a partition is noticed within one health check plus this.
  std::chrono::milliseconds ioTimeout{1'000};
  std::chrono::milliseconds healthCheck{1'000};
};

// The fleet's settings from the daemon's: the endpoint checked, the name
// defaulted to the host name and checked as the message format requires.
Result<FleetSettings> fleetSettingsFrom(const FleetConfig& fleet, const AppConfig& config);

// The password from `path`: refused unless it is a regular file owned by
// this process's user with no access for group or others. One trailing line
// feed is dropped. The error never holds the file's contents.
Result<std::string> readPasswordFile(const std::string& path);

}  // namespace tw::fleet
