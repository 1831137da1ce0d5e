// RepeatShare: the repeat history shared by the hosts of a fleet, so that
// a scanner blocked on one host and coming back on another is blocked there
// for longer. One Redis key per unit, "<prefix>:repeat:<unit>" holding
// "<times> <milliseconds>" (the blocks remembered and the latest one's
// duration), expiring forgetAfter after that block's end.
//
// This host writes a key for every block it records; it reads the keys a
// page at a time when it joins, into a bounded table that the Blocker asks
// from memory (a block step never waits on Redis). What a member wrote is
// hostile: a value that is not exactly two bounded whole numbers is
// refused and counted, and the Blocker lets it lengthen a block at most to
// this host's maxBlockDuration.
//
// Threads: recorded and remembered on any thread that blocks (under the
// Blocker's step lock); send and load on the fleet thread; the counters on
// any.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/clock.h"
#include "common/thread_annotations.h"
#include "common/unit.h"
#include "enforce/blocker.h"
#include "fleet/fleet_settings.h"
#include "fleet/redis_link.h"

namespace tw::fleet {

class RepeatShare final : public Blocker::HistoryShare {
 public:
  // Units held from the fleet's keys; more are refused (counted), never
  // made room for, as in the local history.
  static constexpr std::size_t kCapacity = 65536;
  // Records waiting for the fleet thread; more are dropped (counted): the
  // local history still holds them.
  static constexpr std::size_t kOutboxMax = 4096;
  // Pages of the keyspace read per join, at most, of about kPageKeys keys.
  static constexpr std::size_t kPageKeys = 1000;
  static constexpr std::size_t kPagesMax = 10'000;

  RepeatShare(const FleetSettings& settings, const Clock& clock, std::function<void()> wake);

  void recorded(const Unit& unit, Duration applied, std::uint32_t times) override TW_EXCLUDES(outMu_);
  std::optional<RepeatDecision> remembered(const Unit& unit) override TW_EXCLUDES(cacheMu_);

  // Writes the records waiting, in one round trip.
  Status send(RedisLink& cmd) TW_EXCLUDES(outMu_);
  // Reads every key of the fleet's history into the table.
  Status load(RedisLink& cmd) TW_EXCLUDES(cacheMu_);

  // A key's value as the Blocker takes it (fleet/repeat_value.h checks it).
  static std::optional<RepeatDecision> parseValue(std::string_view value);

  std::uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  std::size_t size() const TW_EXCLUDES(cacheMu_);

 private:
  struct Out {
    Unit unit;
    std::int64_t durationMs;
    std::uint32_t times;
  };
  struct Held {
    RepeatDecision decision;
    std::chrono::steady_clock::time_point forgetAt;
  };
  Status loadPage(const redisReply& entries) TW_EXCLUDES(cacheMu_);

  const FleetSettings& settings_;
  const Clock& clock_;
  const std::function<void()> wake_;
  const std::string keyPrefix_;  // "<prefix>:repeat:"

  Mutex outMu_;
  std::deque<Out> out_ TW_GUARDED_BY(outMu_);
  mutable Mutex cacheMu_;
  std::unordered_map<Unit, Held, UnitHash> cache_ TW_GUARDED_BY(cacheMu_);
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace tw::fleet
