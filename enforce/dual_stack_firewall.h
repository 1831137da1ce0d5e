// DualStackFirewall: the backend the daemon hands its blocks to with ipv6
// on, and the one place a unit's family picks the firewall that applies it:
// an IPv6 prefix goes to the IPv6 backend (Ip6tablesFirewall beside
// SudoIptables, NftFirewall6 beside NftFirewall), every other unit to the
// IPv4 backend as it would without ipv6. The listing of drops holds both
// families, IPv4 first; the tick runs both. Same threads as every Firewall;
// it keeps no state of its own.
#pragma once

#include <memory>
#include <vector>

#include "common/duration.h"
#include "common/result.h"
#include "common/unit.h"
#include "enforce/firewall.h"
#include "enforce/firewall6.h"
#include "eventlog/event_logger.h"

namespace tw {

class DualStackFirewall final : public Firewall {
 public:
  // Both backends are required.
  DualStackFirewall(std::unique_ptr<Firewall> ipv4, std::unique_ptr<Firewall6> ipv6);

  bool isIPBlocked(const Unit& ip) override;
  Status redirect(const Unit& ip) override;
  Status drop(const Unit& ip, Duration lasting) override;
  Status redirectAndDrop(const Unit& ip, Duration lasting, RedirectNotice& notice) override;
  Status renewDrop(const Unit& ip, Duration lasting) override;
  Status unblock(const Unit& ip) override;
  void tick(EventLogger& logger) override;
  // The IPv4 backend's drops, then the IPv6 prefixes; either failing fails it.
  Result<std::vector<Unit>> droppedAddresses() override;

 private:
  const std::unique_ptr<Firewall> ipv4_;
  const std::unique_ptr<Firewall6> ipv6_;
};

}  // namespace tw
