// SentinelClient: finds the fleet's Redis primary through the sentinels
// that monitor it, as Redis's sentinel client protocol has it (hiredis has
// no sentinel support): each sentinel in turn, the one that answered last
// first, is asked SENTINEL get-master-addr-by-name within a short timeout,
// and the address it names is taken only once that server answers ROLE as
// the primary. It also keeps a subscription on one sentinel to
// +switch-master, the word that the primary has moved.
//
// Everything a sentinel says is checked (an address by the endpoint rule,
// text escaped before a log line): a sentinel is a member of the fleet's
// network, not of this host. Owned and used by the fleet thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "common/result.h"
#include "eventlog/event_logger.h"
#include "fleet/endpoint.h"
#include "fleet/fleet_settings.h"
#include "fleet/redis_link.h"

namespace tw::fleet {

class SentinelClient {
 public:
  SentinelClient(const FleetSettings& settings, EventLogger& logger);

  struct Primary {
    Endpoint at;
    RedisLink link;  // connected, logged in, and answering as the primary
  };
  // Asks the sentinels in turn. A sentinel whose answer did not hold (a
  // replica, or nothing there) while another's did is named in one line,
  // once per answer; when none holds, the error says what each one said.
  Result<Primary> locate(const Credentials& primaryLogin, std::chrono::milliseconds ioTimeout);
  // Whether the last locate() heard from no sentinel at all.
  bool noneAnswered() const { return noneAnswered_; }

  // Subscribes to +switch-master on the sentinel that answered last (or the
  // next that will); harmless when already subscribed.
  Status watch();
  bool watching() const { return static_cast<bool>(watch_); }
  int watchFd() const { return watch_.fd(); }
  void closeWatch() { watch_.close(); }
  // Reads what the subscription holds. True when it named a primary for
  // this master other than `current`. An error closes the subscription.
  Result<bool> readNews(const Endpoint& current);

 private:
  Credentials login() const;
  // What sentinel `i` names, or why it names nothing.
  Result<Endpoint> ask(std::size_t i);

  const FleetSettings& settings_;
  EventLogger& logger_;
  std::size_t first_ = 0;  // the sentinel that answered last
  bool noneAnswered_ = false;
  // Per sentinel, the last answer that did not hold and was logged, so a
  // sentinel that goes on lying costs one line, not one per reconnect.
  std::vector<std::string> loggedLies_;
  RedisLink watch_;
};

}  // namespace tw::fleet
