// Firewall backends: the four operations the block and unblock steps are
// made of, on one unit (common/unit.h: an IPv4 address, an IPv4 network or
// an IPv6 prefix): probe,
// redirect (every TCP port to the banner port), drop, and unblock (the drop
// only). Each says how it went and logs nothing; the steps that log live in
// enforce/block_step.h. Called from the capture thread (probe, redirect,
// drop) and the main thread (probe, unblock), possibly at the same time.
// A drop is told how long its block lasts, for a backend whose drops end by
// themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/clock.h"
#include "common/duration.h"
#include "common/result.h"
#include "common/thread_annotations.h"
#include "common/unit.h"
#include "enforce/rule_listing.h"
#include "eventlog/event_logger.h"

namespace tw {

class Firewall {
 public:
  virtual ~Firewall() = default;
  // Whether `ip` is blocked now. A probe that cannot tell answers false:
  // the block step then goes ahead.
  virtual bool isIPBlocked(const Unit& ip) = 0;
  virtual Status redirect(const Unit& ip) = 0;
  // The drop of a block lasting `lasting` from now.
  virtual Status drop(const Unit& ip, Duration lasting) = 0;
  virtual Status unblock(const Unit& ip) = 0;

  // Told of the redirect's outcome between the two operations of a block step.
  class RedirectNotice {
   public:
    virtual void redirected(const Status& st) = 0;

   protected:
    ~RedirectNotice() = default;
  };
  // The redirect, then the drop: `notice` hears how the redirect went before
  // the drop's outcome is returned. A backend that can hand the kernel both
  // at once does so (each still succeeds or fails on its own); by default
  // they run one after the other.
  virtual Status redirectAndDrop(const Unit& ip, Duration lasting, RedirectNotice& notice) {
    notice.redirected(redirect(ip));
    return drop(ip, lasting);
  }
  // A block already in place now lasts `lasting` from now. Only a backend
  // whose drops end by themselves has anything to do.
  virtual Status renewDrop(const Unit& /*ip*/, Duration /*lasting*/) { return ok(); }
  // Once per tick, on the main thread: a backend puts back what it needs
  // and someone removed, and logs what it did (the one line a backend
  // writes itself, as only it knows what it keeps).
  virtual void tick(EventLogger& /*logger*/) {}
  // Every address the firewall drops now in the form this daemon blocks
  // with, whoever added it: main thread, for the operator's status.
  virtual Result<std::vector<Unit>> droppedAddresses() {
    return Error("this firewall cannot list its blocks");
  }
};

// What a backend of single IPv4 addresses applies a unit as: its address,
// or the error its operations return for a unit it cannot apply (an IPv6
// prefix, an IPv4 network). The one place such a backend looks at a unit's
// family, so that IPv6 units can be handed to a backend of their own here.
Result<std::uint32_t> ipv4AddressOf(const Unit& unit);

// The real firewall: iptables run through sudo, looked up on PATH per command.
// The listing behind the probe is reused and kept up to date with this
// object's own changes (enforce/rule_listing.h).
class SudoIptables final : public Firewall {
 public:
  explicit SudoIptables(const Clock& clock = systemClock());
  bool isIPBlocked(const Unit& ip) override;
  Status redirect(const Unit& ip) override;
  // A rule has no end of its own: the unblock deletes it.
  Status drop(const Unit& ip, Duration lasting) override;
  Status unblock(const Unit& ip) override;
  // The INPUT rules "-s ADDRESS/32 -j DROP", from "iptables -S INPUT".
  Result<std::vector<Unit>> droppedAddresses() override;

 private:
  // Every whole address in the listing.
  RuleListing<std::uint32_t, std::unordered_set<std::uint32_t>> listing_;
};

// Every whole address in `listing`: each maximal run of digits and dots that
// is canonical dotted decimal, so 10.0.0.1 is not found inside 10.0.0.10 or
// 110.0.0.1.
std::unordered_set<std::uint32_t> listedAddresses(std::string_view listing);

// The addresses of the rules "-A INPUT -s ADDRESS/32 -j DROP" in the output
// of "iptables -S", in listing order: exactly the drop rule the block step
// appends (iptables prints the address with /32), nothing else.
std::vector<std::uint32_t> inputDropRules(std::string_view rules);

}  // namespace tw
