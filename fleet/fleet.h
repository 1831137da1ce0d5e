// Fleet: this host's part in a fleet that shares its blocks and counts its
// sources together through one Redis server, or through the primary that
// Redis sentinels name (and follow across a failover).
//
// One thread of its own (never the capture thread) owns both connections:
// one for commands and one subscribed to the fleet's channel. It publishes
// the blocks this host starts (detected or the operator's) and the
// operator's unblocks, applies those of the other hosts through this host's
// Blocker (so its backend, bound and whitelist hold), keeps the table of the
// fleet's active blocks in Redis, and reports the sources this host counted,
// in batches, to learn how many hosts each one reached. When Redis cannot be
// reached it retries with capped backoff while the host goes on alone; on
// every (re)connect it publishes its own active blocks again and applies the
// fleet's that have not ended.
//
// The parts: RedisLink (one connection), BlockTable (the table and the
// channel), SightingReporter (the counting), SentinelClient (the primary
// found and followed); this unit holds the outbox and the loop that drives
// them.
//
// Threads: counted() only from the capture thread; blockStarted and
// blockLifted from any; reportTick from the main thread; start and stop
// from the thread that owns the Fleet.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>

#include "common/clock.h"
#include "common/thread_annotations.h"
#include "common/unique_fd.h"
#include "detect/sighting_sink.h"
#include "enforce/blocker.h"
#include "eventlog/event_logger.h"
#include "fleet/message.h"
#include "fleet/fleet_settings.h"
#include "fleet/repeat_share.h"
#include "fleet/sighting_ring.h"

namespace tw::fleet {

// Sightings waiting for the fleet thread: room for one report period at
// 2.6 million counted attempts per second, or for a second of a round trip
// held up at 65,000 per second.
inline constexpr std::size_t kSightingCapacity = 65536;
// At most one report round trip per this period: longer periods make fewer
// and larger round trips (measured at 100,000 counted SYN/s: 10 ms cost
// 12.6% more CPU per SYN, 25 ms 8.6-9.5%), and a source over maxHosts waits at
// most this long more to be blocked everywhere.
inline constexpr std::chrono::milliseconds kReportPeriod{25};
// A source reported this recently is not reported again: its host set in
// Redis outlives the report by blockDuration anyway.
inline constexpr std::chrono::seconds kReportAgain{1};

struct FleetCounters {
  std::uint64_t attempts = 0;      // connection attempts, failed or not
  std::uint64_t connects = 0;       // joins: connected, own blocks sent again, the table applied
  std::uint64_t published = 0;     // blocks and unblocks this host sent
  std::uint64_t applied = 0;       // other hosts' blocks that became blocks here
  std::uint64_t lifted = 0;        // other hosts' unblocks that ended a block here
  std::uint64_t refused = 0;       // messages refused, for any reason
  std::uint64_t whitelisted = 0;   // shared blocks of addresses whitelisted here
  std::uint64_t reports = 0;       // report round trips
  std::uint64_t failedReports = 0; // of those, answered with an error: the batch was not counted
  std::uint64_t failedTableRequests = 0;  // table writes and reads answered with an error
  std::uint64_t crossed = 0;       // sources this host blocked for the fleet's count
  std::uint64_t sightingsDropped = 0;
};

class Fleet final : public BlockListener, public SightingSink {
 public:
  Fleet(FleetSettings settings, Blocker& blocker, EventLogger& logger, const Clock& clock = systemClock());
  ~Fleet() override;
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // Starts the fleet thread, which connects in the background: nothing
  // here waits for Redis.
  void start();
  // Ends the thread and closes the connections; safe more than once.
  void stop();
  // The same, waiting at most `limit` for the thread to end (it may be in
  // the middle of a round trip with a server that does not answer). True
  // once it has ended: from then on the fleet applies and logs nothing.
  // False leaves it ending in the background; `stop` still waits for it.
  bool stopWithin(std::chrono::steady_clock::duration limit);

  void blockStarted(const Unit& ip, BlockOrigin origin, std::chrono::system_clock::time_point until) override;
  void blockLifted(const Unit& ip, BlockOrigin origin) override;
  void counted(const Unit& ip) override;

  // The repeat history shared through Redis, for the Blocker (with
  // repeatOffenders): what this host records goes to the fleet, and what
  // the others recorded is answered from memory.
  Blocker::HistoryShare* historyShare();

  // Logs the messages refused since the last call, by reason, the shared
  // blocks refused for the whitelist, the failed report batches and the
  // failed table requests, if any.
  void reportTick();

  FleetCounters counters() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::fleet
