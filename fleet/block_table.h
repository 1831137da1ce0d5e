// BlockTable: the fleet's blocks on this host's side of Redis. It writes
// this host's blocks and unblocks to the table and the channel, reads the
// table a page at a time when it joins, and applies what the other hosts
// say (from the table or the channel) through this host's Blocker, whose
// bound and whitelist hold for them as for a local block.
//
// Threads: everything but the counters runs on the fleet thread, which owns
// the table; the counters are atomics any thread may read, and the last
// failure's text is under its lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "common/thread_annotations.h"
#include "enforce/blocker.h"
#include "fleet/fleet_settings.h"
#include "fleet/message.h"
#include "fleet/redis_link.h"

namespace tw::fleet {

inline std::int64_t unixMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A block this host started or an unblock its operator asked for.
struct OwnEvent {
  MessageKind kind;
  Unit ip;
  std::int64_t endUnixMs;  // blocks only
};

inline constexpr std::size_t kRejectReasons = static_cast<std::size_t>(Reject::kExtraField) + 1;

class BlockTable {
 public:
  BlockTable(const FleetSettings& settings, Blocker& blocker, const Clock& clock);

  // Records each in the table and publishes it, in one round trip. A
  // request the server answers with an error (the table's key holding
  // something else, a server out of memory) is counted as failed: the
  // connection holds, so it is not a lost one.
  Status publish(RedisLink& cmd, const std::vector<OwnEvent>& events);
  // Applies every entry of the table that has not ended and deletes those
  // that have, a page at a time.
  Status apply(RedisLink& cmd);
  // One reply pushed to the subscribed connection.
  void pushed(const redisReply& reply);

  const std::string& channel() const { return channel_; }

  // Any thread.
  std::uint64_t refused(Reject r) const { return refusedBy_[static_cast<std::size_t>(r)].load(std::memory_order_relaxed); }
  std::uint64_t refusedTotal() const;
  std::uint64_t whitelisted() const { return whitelisted_.load(std::memory_order_relaxed); }
  std::uint64_t published() const { return published_.load(std::memory_order_relaxed); }
  std::uint64_t applied() const { return applied_.load(std::memory_order_relaxed); }
  std::uint64_t lifted() const { return lifted_.load(std::memory_order_relaxed); }
  std::uint64_t failedRequests() const { return failed_.load(std::memory_order_relaxed); }
  // The latest failed request's error (escaped).
  std::string lastFailure() const TW_EXCLUDES(failedMu_);

 private:
  TimeWindow window() const;
  void refuse(Reject r) { refusedBy_[static_cast<std::size_t>(r)].fetch_add(1, std::memory_order_relaxed); }
  Status applyPage(RedisLink& cmd, const redisReply& entries);
  void handle(const ParseResult& p, std::int64_t nowMs);
  // Whether `r` is an error reply, which is then counted.
  bool failed(const redisReply& r) TW_EXCLUDES(failedMu_);

  const FleetSettings& settings_;
  Blocker& blocker_;
  const Clock& clock_;
  const std::string blocksKey_;
  const std::string channel_;

  std::array<std::atomic<std::uint64_t>, kRejectReasons> refusedBy_{};
  std::atomic<std::uint64_t> whitelisted_{0}, published_{0}, applied_{0}, lifted_{0}, failed_{0};
  mutable Mutex failedMu_;
  std::string lastFailure_ TW_GUARDED_BY(failedMu_);
};

}  // namespace tw::fleet
