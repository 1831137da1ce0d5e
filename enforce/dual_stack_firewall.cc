/*
 * Hands each operation on a unit to one of two backends by its family and returns the backend's
 * answer unchanged. The IPv6 side works on bare prefixes, so a unit is unwrapped on the way in and
 * prefixes become units again when drops are listed.
 */
#include "enforce/dual_stack_firewall.h"

#include <utility>

namespace tw {

DualStackFirewall::DualStackFirewall(std::unique_ptr<Firewall> ipv4, std::unique_ptr<Firewall6> ipv6)
    : ipv4_(std::move(ipv4)), ipv6_(std::move(ipv6)) {}

bool DualStackFirewall::isIPBlocked(const Unit& ip) {
  return ip.isIpv6() ? ipv6_->isBlocked(ip.network()) : ipv4_->isIPBlocked(ip);
}

Status DualStackFirewall::redirect(const Unit& ip) {
  return ip.isIpv6() ? ipv6_->redirect(ip.network()) : ipv4_->redirect(ip);
}

Status DualStackFirewall::drop(const Unit& ip, Duration lasting) {
  return ip.isIpv6() ? ipv6_->drop(ip.network(), lasting) : ipv4_->drop(ip, lasting);
}

// Overridden so that a backend's own combined operation is reached; the inherited default would
// split it into this class's redirect and drop.
Status DualStackFirewall::redirectAndDrop(const Unit& ip, Duration lasting, RedirectNotice& notice) {
  return ip.isIpv6() ? ipv6_->redirectAndDrop(ip.network(), lasting, notice)
                     : ipv4_->redirectAndDrop(ip, lasting, notice);
}

// Without this override the base's no-op would answer ok and the backend would not learn the new
// end.
Status DualStackFirewall::renewDrop(const Unit& ip, Duration lasting) {
  return ip.isIpv6() ? ipv6_->renewDrop(ip.network(), lasting) : ipv4_->renewDrop(ip, lasting);
}

Status DualStackFirewall::unblock(const Unit& ip) {
  return ip.isIpv6() ? ipv6_->unblock(ip.network()) : ipv4_->unblock(ip);
}

void DualStackFirewall::tick(EventLogger& logger) {
  ipv4_->tick(logger);
  ipv6_->tick(logger);
}

Result<std::vector<Unit>> DualStackFirewall::droppedAddresses() {
  Result<std::vector<Unit>> out = ipv4_->droppedAddresses();
  if (!out) return out;
  Result<std::vector<IpNetwork>> prefixes = ipv6_->droppedPrefixes();
  if (!prefixes) return prefixes.error();
  out->reserve(out->size() + prefixes->size());
  for (const IpNetwork& prefix : *prefixes) out->push_back(Unit::fromNetwork(prefix));
  return out;
}

}  // namespace tw
