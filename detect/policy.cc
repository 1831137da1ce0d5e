#include "detect/policy.h"

namespace tw {

DetectionPolicy::Rules::Rules(const AppConfig& config) : whitelist(config.WhitelistedIPs, config.WhitelistedNetworks) {
  for (std::int64_t port : config.IgnoredPorts) {
    // A port outside 0..65535 can never be a destination port.
    if (port >= 0 && port < static_cast<std::int64_t>(ignoredPorts.size()))
      ignoredPorts.set(static_cast<std::size_t>(port));
  }
}

DetectionPolicy::DetectionPolicy(const AppConfig& config) : maxScanAttempts_(config.MaxScanAttempts) {
  kept_.push_back(std::make_unique<const Rules>(config));
  rules_.store(kept_.back().get(), std::memory_order_release);
}

void DetectionPolicy::setRules(const AppConfig& config) {
  kept_.push_back(std::make_unique<const Rules>(config));
  rules_.store(kept_.back().get(), std::memory_order_release);
}

bool DetectionPolicy::isConnectionAttempt(const DecodedPacket& packet) {
  if (!packet.hasTcp) return false;
  // Only SYN and ACK are looked at: SYN+FIN or SYN+RST without ACK count.
  if (!packet.syn() || packet.ack()) return false;
  return packet.hasIpv4;  // attempts over IPv6 are never counted
}

bool DetectionPolicy::qualifies(const DecodedPacket& packet) const {
  if (!isConnectionAttempt(packet)) return false;
  const Rules& r = rules();  // one set of rules for the whole check
  if (r.whitelist.contains(packet.ipv4Src)) return false;
  return !r.ignoredPorts.test(packet.tcpDstPort);
}

Verdict DetectionPolicy::count(std::uint32_t src, ScanTracker& tracker) const {
  const std::int64_t n = tracker.Add(src);
  return {n > maxScanAttempts_.load(std::memory_order_relaxed) ? Outcome::kOverLimit : Outcome::kCounted, n};
}

Verdict DetectionPolicy::judge(const DecodedPacket& packet, ScanTracker& tracker) const {
  if (!qualifies(packet)) return {};
  return count(packet.ipv4Src, tracker);
}

}  // namespace tw
