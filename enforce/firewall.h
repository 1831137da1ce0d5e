// Firewall operations on one address: probe, block (NAT redirect of every TCP
// port to 9999 plus an INPUT drop), unblock (the drop rule only). Outcomes
// are logged; callers are never told of failures. Called from the capture
// task (block) and the main task (unblock), possibly at the same time.
#pragma once

#include <string_view>

#include "eventlog/event_logger.h"

namespace tw {

class Firewall {
 public:
  virtual ~Firewall() = default;
  virtual bool isIPBlocked(std::string_view ip) = 0;
  virtual void blockIP(std::string_view ip, EventLogger& logger) = 0;
  virtual void unblockIP(std::string_view ip, EventLogger& logger) = 0;
};

// True when `listing` holds `ip` as a whole address: the characters right
// before and after the occurrence, where there are any, are neither digits
// nor dots, so 10.0.0.1 is not found inside 10.0.0.10 or 110.0.0.1.
bool listsAddress(std::string_view listing, std::string_view ip);

// The real firewall: iptables run through sudo, looked up on PATH per command.
class SudoIptables final : public Firewall {
 public:
  bool isIPBlocked(std::string_view ip) override;
  void blockIP(std::string_view ip, EventLogger& logger) override;
  void unblockIP(std::string_view ip, EventLogger& logger) override;
};

}  // namespace tw
