/*
 * Turns a decoded packet into a verdict. Header tests come first, then the whitelist and
 * ignored-port lookups, and only a packet that passes them all reaches the tracker, so ignored
 * traffic leaves its counts alone. judge() chains these steps; a caller that uses count() directly
 * must run qualifies() first, since count() repeats neither lookup.
 */
#include "detect/policy.h"

namespace tw {

DetectionPolicy::Rules::Rules(const AppConfig& config) : whitelist(config.WhitelistedIPs, config.WhitelistedNetworks) {
  // The range test precedes the cast: -1 would become a huge index, on which bitset::set throws.
  for (std::int64_t port : config.IgnoredPorts) {
    // A port outside 0..65535 can never be a destination port.
    if (port >= 0 && port < static_cast<std::int64_t>(ignoredPorts.size()))
      ignoredPorts.set(static_cast<std::size_t>(port));
  }
}

DetectionPolicy::DetectionPolicy(const AppConfig& config)
    : ipv6_(config.Ipv6), ipv6Prefix_(config.Ipv6Prefix), maxScanAttempts_(config.MaxScanAttempts) {
  kept_.push_back(std::make_unique<const Rules>(config));
  rules_.store(kept_.back().get(), std::memory_order_release);
}

void DetectionPolicy::setRules(const AppConfig& config) {
  // Owned by kept_ before the release store publishes it, so a thread that loads the pointer finds
  // a fully built set.
  kept_.push_back(std::make_unique<const Rules>(config));
  rules_.store(kept_.back().get(), std::memory_order_release);
}

bool DetectionPolicy::isConnectionAttempt(const DecodedPacket& packet) {
  if (!packet.hasTcp) return false;
  // Only SYN and ACK are looked at: SYN+FIN or SYN+RST without ACK count.
  if (!packet.syn() || packet.ack()) return false;
  return packet.hasIpv4;  // attempts over IPv6 are never counted
}

bool DetectionPolicy::isConnectionAttempt(const DecodedPacket& packet, bool ipv6) {
  if (!packet.hasTcp || !packet.syn() || packet.ack()) return false;
  return packet.hasIpv4 || (ipv6 && packet.hasIpv6);
}

bool DetectionPolicy::qualifies(const DecodedPacket& packet) const {
  if (!isConnectionAttempt(packet, ipv6_)) return false;
  const Rules& r = rules();  // one set of rules for the whole check
  if (packet.hasIpv4 ? r.whitelist.contains(packet.ipv4Src) : r.whitelist.contains(packet.ipv6Src)) return false;
  return !r.ignoredPorts.test(packet.tcpDstPort);
}

Verdict DetectionPolicy::judgeCount(std::int64_t n, bool perAddress) const {
  Verdict v;
  // Strictly above: with a limit of 3, the third attempt is still kCounted and the fourth is
  // kOverLimit.
  v.outcome = n > maxScanAttempts_.load(std::memory_order_relaxed) ? Outcome::kOverLimit : Outcome::kCounted;
  v.perAddress = perAddress;
  v.count = n;
  return v;
}

Verdict DetectionPolicy::count(std::uint32_t src, ScanTracker& tracker) const {
  return judgeCount(tracker.Add(src), false);
}

Unit DetectionPolicy::unitOf(const Ipv6Bytes& src, bool& perAddress) const {
  const Unit prefix = Unit::ipv6(src, ipv6Prefix_);
  // With a prefix of 64, one whitelisted address in the /64 makes its neighbours count as /128s,
  // so no block covers that address.
  perAddress = !prefix.isAddress() && rules().whitelist.touches(prefix);
  return perAddress ? Unit::ipv6(src, 128) : prefix;
}

Verdict DetectionPolicy::count(const Ipv6Bytes& src, ScanTracker& tracker, Unit& unit) const {
  if (!ipv6_) return {};
  bool perAddress = false;
  unit = unitOf(src, perAddress);
  const std::int64_t n = tracker.Add(unit);
  // `unit` is already filled in here, although the verdict is kIgnored.
  if (n == 0) return {};  // the tracker keeps no IPv6 units
  return judgeCount(n, perAddress);
}

Verdict DetectionPolicy::judge(const DecodedPacket& packet, ScanTracker& tracker, Unit& unit) const {
  if (!qualifies(packet)) return {};
  if (!packet.hasIpv4) return count(packet.ipv6Src, tracker, unit);
  unit = Unit::ipv4(packet.ipv4Src);
  return count(packet.ipv4Src, tracker);
}

Verdict DetectionPolicy::judge(const DecodedPacket& packet, ScanTracker& tracker) const {
  Unit unit;
  return judge(packet, tracker, unit);
}

}  // namespace tw
