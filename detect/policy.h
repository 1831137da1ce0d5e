// detect/: from captured frames to verdicts: live capture, decoder, scan
// tracker and this policy. Knows nothing of the firewall.
//
// DetectionPolicy: which decoded packets are connection attempts that count,
// and what counting one means. Pure: it logs nothing, runs no command and
// reads no clock (the tracker it is handed carries its own). The whitelist
// and the ignored ports are one immutable set of rules, replaced whole by a
// reload (setRules, main thread) while the packet-reading thread runs
// `qualifies` and the capture thread runs `count`: each check reads the
// rules that are current when it starts.
#pragma once

#include <atomic>
#include <bitset>
#include <memory>
#include <vector>
#include <cstdint>

#include "common/settings.h"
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
  std::int64_t count = 0;  // the source's count after this attempt (0 when ignored)
};

class DetectionPolicy {
 public:
  explicit DetectionPolicy(const AppConfig& config);

  // A TCP segment with SYN set and ACK clear, under an IPv4 header, from a
  // source that is not whitelisted, to a port that is not ignored.
  bool qualifies(const DecodedPacket& packet) const;
  // The part of `qualifies` no reload changes: a TCP segment with SYN set
  // and ACK clear under an IPv4 header, from any source to any port.
  static bool isConnectionAttempt(const DecodedPacket& packet);

  // Counts one qualifying attempt from `src` and judges the new count.
  Verdict count(std::uint32_t src, ScanTracker& tracker) const;

  // The whole decision for one packet: qualifies, then count.
  Verdict judge(const DecodedPacket& packet, ScanTracker& tracker) const;

  bool isWhitelisted(std::uint32_t src) const { return rules().whitelist.contains(src); }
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

  // A reload may change it while the capture thread counts.
  std::atomic<std::int64_t> maxScanAttempts_;
  std::atomic<const Rules*> rules_;
  // Every set of rules ever current stays until the policy goes: a check on
  // another thread may still be reading the one a reload replaced, and
  // nothing tells when it is done. A reload costs 8 KiB and the whitelist
  // (with more than 16 ranges, 128 KiB of it its /16 table).
  std::vector<std::unique_ptr<const Rules>> kept_;  // main thread (construction, setRules)
};

}  // namespace tw
