// What the daemon tells an operator: the status (text or one JSON document)
// and the metrics (Prometheus text exposition), built from a StatusReport
// the daemon fills in. Pure functions; any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/unit.h"

namespace tw {

// The sparklines cover the last hour, one character a minute.
inline constexpr std::size_t kHistoryMinutes = 60;

// Each field is one row of the counter table in report.cc, which gives its
// status label, JSON key, metric and help.
struct StatusCounters {
  std::uint64_t attempts = 0;        // connection attempts counted
  std::uint64_t blocks = 0;          // block steps that added rules
  std::uint64_t operatorBlocks = 0;  // of those, an operator's
  std::uint64_t fleetBlocks = 0;     // of those, another host's
  std::uint64_t refusals = 0;        // blocks refused at the bound
  std::uint64_t unblocks = 0;        // unblock steps run
  std::uint64_t firewallErrors = 0;  // failed firewall operations
  std::uint64_t shed = 0;            // attempts of blocked addresses shed at a full queue
  std::uint64_t notSeen = 0;         // frames the kernel dropped before capture
  std::uint64_t captured = 0;        // frames the kernel filter passed to the capture
};

struct StatusRow {
  Unit ip;
  std::optional<Timestamp> blockedAt;
  Timestamp unblockAt{};
  std::int64_t attempts = 0;
  const char* how = "detected";  // detected, operator, fleet
  // Whether the firewall's listing holds the block; none when the listing
  // cannot tell (none taken, or the block began after it did).
  std::optional<bool> held;
  std::uint32_t timesBefore = 0;  // blocks of the unit remembered when this one began
  bool network = false;           // a network blocked as a whole
};

struct StatusReport {
  Timestamp now{};
  std::chrono::system_clock::time_point startedAt{};
  std::string timestampLayout;
  std::string device;
  std::string backend;  // iptables, nftables
  std::int64_t limit = 0;  // maxScanAttempts
  // repeatOffenders or networkBlocks set: each row also shows its repeat
  // count and whether it is a network (without either, the texts are as
  // they always were).
  bool repeatsAndNetworks = false;
  // With repeatsAndNetworks, what the repeat history and the network tally
  // hold and what their bounds cost since start (metrics only).
  std::size_t historyUnits = 0;
  std::uint64_t historyRefusals = 0;
  std::size_t tallyUnits = 0;
  std::uint64_t tallyEvictions = 0;
  std::uint64_t networkRejections = 0;
  std::size_t activeBlocks = 0;
  std::size_t maxActiveBlocks = 0;
  StatusCounters counters;
  std::vector<StatusRow> blocks;  // in the order their unblocks fall due
  // Blocks the daemon holds no unblock for; none when they could not be
  // listed, with the reason in orphanError.
  std::vector<Unit> orphans;
  std::optional<std::string> orphanError;
  std::chrono::nanoseconds orphansListedAgo{0};  // age of the firewall listing they come from
  // Active blocks the firewall no longer holds, as judged from the latest
  // listing; none before any listing was judged.
  std::optional<std::size_t> notHeld;
  // Oldest minute first; the last is the current minute.
  std::array<std::uint64_t, kHistoryMinutes> attemptsPerMinute{};
  std::array<std::uint64_t, kHistoryMinutes> blocksPerMinute{};
};

std::string statusText(const StatusReport& report);
std::string statusJson(const StatusReport& report);
std::string metricsText(const StatusReport& report);

// One block character (U+2581..U+2588) per value, scaled to the largest:
// zero is the lowest bar, any other value at least the second.
std::string sparkline(std::span<const std::uint64_t> values);

// "1h02m03s", "4m05s", "9s"; "0s" for anything not positive.
std::string durationText(std::chrono::nanoseconds d);

// Per-minute counts of two cumulative totals, fed by the main thread as
// time goes by (each tick, and before every report). A total's growth since
// the previous call is put in the minute of the call.
class MinuteHistory {
 public:
  explicit MinuteHistory(std::chrono::steady_clock::time_point start) : start_(start) {}
  void record(std::chrono::steady_clock::time_point now, std::uint64_t attemptsTotal,
              std::uint64_t blocksTotal);
  // The last kHistoryMinutes minutes up to `now`'s, oldest first.
  void fill(std::chrono::steady_clock::time_point now, StatusReport& report) const;

 private:
  struct Minute {
    std::int64_t index = -1;  // minutes since start; -1: unused
    std::uint64_t attempts = 0;
    std::uint64_t blocks = 0;
  };
  std::int64_t minuteOf(std::chrono::steady_clock::time_point t) const;

  const std::chrono::steady_clock::time_point start_;
  std::array<Minute, kHistoryMinutes> ring_{};
  std::uint64_t lastAttempts_ = 0;
  std::uint64_t lastBlocks_ = 0;
};

}  // namespace tw
