// detect/: from captured frames to verdicts: live capture, decoder, scan
// tracker and this policy. Knows nothing of the firewall.
//
// DetectionPolicy: which decoded packets are connection attempts that count,
// and what counting one means. Pure: it logs nothing, runs no command and
// reads no clock (the tracker it is handed carries its own). With ipv6 on,
// IPv6 attempts count too, each source as its prefix of ipv6Prefix bits, or
// as its own address when that prefix holds something whitelisted; ipv6 and
// ipv6Prefix are fixed for the policy's life (a reload keeps them). The whitelist
// and the ignored ports are one immutable set of rules, replaced whole by a
// reload (setRules, one thread at a time) while the packet-reading thread runs
// `qualifies` and the capture thread runs `count`: each check reads the
// rules that are current when it starts.
#pragma once

#include <atomic>
#include <bitset>
#include <memory>
#include <vector>
#include <cstdint>

#include "common/settings.h"
#include "common/unit.h"
#include "detect/decoder.h"
#include "detect/tracker.h"
#include "common/whitelist.h"

namespace tw {

enum class Outcome {
  kIgnored,    // not an attempt that counts: no line, no count
  kCounted,    // counted, still within the limit
  kOverLimit,  // counted, and the count exceeds maxScanAttempts: block
};

struct Verdict {
  Outcome outcome = Outcome::kIgnored;
  // IPv6 only: the source's prefix holds a whitelisted address or meets a
  // whitelisted network, so the unit counted (and blocked when over the
  // limit) is the source's own /128 instead, which the decision line says.
  bool perAddress = false;
  std::int64_t count = 0;  // the source's count after this attempt (0 when ignored)
};
// Returned in two registers on the packet path.
static_assert(sizeof(Verdict) == 16);

class DetectionPolicy {
 public:
  explicit DetectionPolicy(const AppConfig& config);

  // A TCP segment with SYN set and ACK clear, under an IPv4 header (or, with
  // ipv6 on, an IPv6 one), from a source that is not whitelisted, to a port
  // that is not ignored.
  bool qualifies(const DecodedPacket& packet) const;
  // The part of `qualifies` no reload changes: a TCP segment with SYN set
  // and ACK clear under an IPv4 header (or, with `ipv6`, an IPv6 one), from
  // any source to any port.
  static bool isConnectionAttempt(const DecodedPacket& packet);
  static bool isConnectionAttempt(const DecodedPacket& packet, bool ipv6);

  // Counts one qualifying attempt from `src` and judges the new count.
  Verdict count(std::uint32_t src, ScanTracker& tracker) const;
  // The same for an IPv6 source: counts its unit (see unitOf), which it
  // puts in `unit` for the lines and the block. Ignored with ipv6 off
  // (`unit` then untouched), or when the tracker keeps no IPv6 table.
  Verdict count(const Ipv6Bytes& src, ScanTracker& tracker, Unit& unit) const;
  // The unit an IPv6 source is counted and blocked as: its ipv6Prefix
  // prefix, or its /128 (perAddress set) when that prefix holds a
  // whitelisted address or meets a whitelisted network.
  Unit unitOf(const Ipv6Bytes& src, bool& perAddress) const;

  // The whole decision for one packet: qualifies, then count; `unit` is
  // what was counted (the IPv4 address, or the IPv6 unit).
  Verdict judge(const DecodedPacket& packet, ScanTracker& tracker) const;
  Verdict judge(const DecodedPacket& packet, ScanTracker& tracker, Unit& unit) const;

  bool isWhitelisted(std::uint32_t src) const { return rules().whitelist.contains(src); }
  bool isWhitelisted(const Ipv6Bytes& src) const { return rules().whitelist.contains(src); }
  bool countsIpv6() const { return ipv6_; }
  int ipv6Prefix() const { return ipv6Prefix_; }
  const Whitelist& whitelist() const { return rules().whitelist; }
  bool isIgnoredPort(std::uint16_t port) const { return rules().ignoredPorts.test(port); }

  // The whitelist and ignored ports of `config`, for every check from now on.
  void setRules(const AppConfig& config);

  // The limit of counts from the next one on (a configuration reload).
  void setMaxScanAttempts(std::int64_t limit) { maxScanAttempts_.store(limit, std::memory_order_relaxed); }
  std::int64_t maxScanAttempts() const { return maxScanAttempts_.load(std::memory_order_relaxed); }

 private:
  struct Rules {
    explicit Rules(const AppConfig& config);
    const Whitelist whitelist;
    std::bitset<65536> ignoredPorts;
  };
  const Rules& rules() const { return *rules_.load(std::memory_order_acquire); }

  Verdict judgeCount(std::int64_t n, bool perAddress) const;

  const bool ipv6_;
  const int ipv6Prefix_;
  // A reload may change it while the capture thread counts.
  std::atomic<std::int64_t> maxScanAttempts_;
  std::atomic<const Rules*> rules_;
  // Every set of rules ever current stays until the policy goes: a check on
  // another thread may still be reading the one a reload replaced, and
  // nothing tells when it is done. A reload costs 8 KiB and the whitelist
  // (with more than 16 ranges, 128 KiB of it its /16 table).
  std::vector<std::unique_ptr<const Rules>> kept_;  // construction, then setRules
};

}  // namespace tw
