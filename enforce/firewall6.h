// IPv6 firewall backends: the operations of Firewall (enforce/firewall.h) on
// one IPv6 prefix (an IpNetwork of family kIpv6, a /128 for a single
// address) instead of an IPv4 address. Each says how it went and logs
// nothing but tick's own line. Same threads as Firewall: the capture thread
// (probe, redirect, drop) and the main thread (probe, unblock, tick,
// listing), possibly at the same time.
#pragma once

#include <vector>

#include "common/duration.h"
#include "common/ip_network.h"
#include "common/result.h"
#include "enforce/firewall.h"
#include "eventlog/event_logger.h"

namespace tw {

class Firewall6 {
 public:
  virtual ~Firewall6() = default;
  // Whether `prefix` is dropped now: by a rule of its own (ip6tables) or by
  // an element that holds all of it (the sets). A probe that cannot tell
  // answers false: the block step then goes ahead.
  virtual bool isBlocked(const IpNetwork& prefix) = 0;
  virtual Status redirect(const IpNetwork& prefix) = 0;
  virtual Status drop(const IpNetwork& prefix, Duration lasting) = 0;
  virtual Status unblock(const IpNetwork& prefix) = 0;
  virtual Status redirectAndDrop(const IpNetwork& prefix, Duration lasting, Firewall::RedirectNotice& notice) {
    notice.redirected(redirect(prefix));
    return drop(prefix, lasting);
  }
  virtual Status renewDrop(const IpNetwork& /*prefix*/, Duration /*lasting*/) { return ok(); }
  virtual void tick(EventLogger& /*logger*/) {}
  // Every prefix the firewall drops now, whoever added it.
  virtual Result<std::vector<IpNetwork>> droppedPrefixes() = 0;
};

}  // namespace tw
