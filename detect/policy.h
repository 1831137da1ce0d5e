// detect/: from captured frames to verdicts: live capture, decoder, scan
// tracker and this policy. Knows nothing of the firewall.
//
// DetectionPolicy: which decoded packets are connection attempts that count,
// and what counting one means. Pure: it logs nothing, runs no command and
// reads no clock (the tracker it is handed carries its own). The checks are
// read-only after construction, so the packet-reading thread may run
// `qualifies` while the capture thread runs `count`.
#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>

#include "common/settings.h"
#include "detect/decoder.h"
#include "detect/tracker.h"
#include "detect/whitelist.h"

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

  // Counts one qualifying attempt from `src` and judges the new count.
  Verdict count(std::uint32_t src, ScanTracker& tracker) const;

  // The whole decision for one packet: qualifies, then count.
  Verdict judge(const DecodedPacket& packet, ScanTracker& tracker) const;

  bool isWhitelisted(std::uint32_t src) const { return whitelist_.contains(src); }
  const Whitelist& whitelist() const { return whitelist_; }
  bool isIgnoredPort(std::uint16_t port) const { return ignoredPorts_.test(port); }

  // The limit of counts from the next one on (a configuration reload).
  void setMaxScanAttempts(std::int64_t limit) { maxScanAttempts_.store(limit, std::memory_order_relaxed); }
  std::int64_t maxScanAttempts() const { return maxScanAttempts_.load(std::memory_order_relaxed); }

 private:
  // A reload may change it while the capture thread counts.
  std::atomic<std::int64_t> maxScanAttempts_;
  const Whitelist whitelist_;
  std::bitset<65536> ignoredPorts_;
};

}  // namespace tw
