// SightingReporter: the sources this host counted, on their way to the
// fleet's count. The capture thread hands each one over through a lock-free
// ring; the fleet thread reports them in batches, one round trip each, and
// blocks a source whose count of hosts has passed maxHosts.
//
// Threads: offer() from the capture thread only; the counters and
// failuresSince() from any; everything else from the fleet thread, which
// owns the batch buffers and the table of recent reports.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/thread_annotations.h"
#include "enforce/blocker.h"
#include "eventlog/event_logger.h"
#include "fleet/fleet_settings.h"
#include "fleet/redis_link.h"
#include "fleet/sighting_ring.h"

namespace tw::fleet {

class SightingReporter {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  SightingReporter(const FleetSettings& settings, Blocker& blocker, EventLogger& logger);

  // Capture thread. True when the fleet thread should be woken: only on the
  // edge after it drained the ring, so a flood costs one wake per batch.
  bool offer(const Unit& ip) {
    (void)ring_.push(ip);
    return wakeArmed_.load(std::memory_order_relaxed) && wakeArmed_.exchange(false, std::memory_order_acq_rel);
  }

  // Fleet thread.
  bool pending() const { return !ring_.empty(); }
  SteadyTime lastReport() const { return lastReport_; }
  // Nothing is counted while Redis is out of reach: the sources will be
  // seen again.
  void discard();
  // One batch, in one round trip. An error the server answers with fails
  // the batch only; a lost connection is the returned error.
  Status report(RedisLink& cmd);

  // Any thread.
  std::uint64_t reports() const { return reports_.load(std::memory_order_relaxed); }
  std::uint64_t crossed() const { return crossed_.load(std::memory_order_relaxed); }
  std::uint64_t failedReports() const { return failedReports_.load(std::memory_order_relaxed); }
  std::uint64_t dropped() const { return ring_.dropped(); }
  // The latest failed batch's error (escaped).
  std::string lastFailure() const TW_EXCLUDES(failedMu_);

 private:
  struct RecentReport {
    Unit ip;
    std::uint32_t atMs = 0;
  };
  bool reportedRecently(const Unit& ip, SteadyTime now);
  void failBatch(const redisReply& r) TW_EXCLUDES(failedMu_);

  const FleetSettings& settings_;
  Blocker& blocker_;
  EventLogger& logger_;
  const std::string seenPrefix_;
  const std::string seenTtl_;
  const std::string maxHostsText_;

  // Written by the capture thread, read by the fleet thread.
  SightingRing ring_;
  std::atomic<bool> wakeArmed_{true};

  // Fleet thread only.
  const SteadyTime startedAt_ = std::chrono::steady_clock::now();
  std::vector<RecentReport> recent_;
  std::vector<Unit> batch_;
  std::vector<Unit> due_;
  std::string keyText_;
  SteadyTime lastReport_{};

  std::atomic<std::uint64_t> reports_{0}, crossed_{0}, failedReports_{0};
  mutable Mutex failedMu_;
  std::string lastFailure_ TW_GUARDED_BY(failedMu_);
};

}  // namespace tw::fleet
