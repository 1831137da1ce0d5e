// ScanTracker: connection attempts per IPv4 source address (an integer,
// a<<24|b<<16|c<<8|d), with the count starting again after a quiet period
// (the block duration, measured on the monotonic reading of the injected
// clock). Thread-safe (one lock); the daemon calls it from the capture
// thread only.
//
// Bound: at most `capacity` addresses (kCapacity by default). An entry whose
// quiet period has passed would restart at 1 on its next attempt, exactly as
// an absent one, so Add drops a few such entries from the least recently seen
// end on every call; when the table is full of live entries, the least
// recently seen one is evicted to make room (its count starts again).
// Memory: 28 bytes of entry plus 6 bytes of hash index per address of
// capacity, 34 MiB at kCapacity, reserved at construction but touched only
// as addresses arrive. Add allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/clock.h"
#include "common/duration.h"

namespace tw {

class ScanTracker {
 public:
  // Under a flood of spoofed sources memory stays bounded by this many entries.
  static constexpr std::size_t kCapacity = std::size_t{1} << 20;
  // Largest capacity the constructor accepts; larger requests are cut to it.
  static constexpr std::size_t kMaxCapacity = std::size_t{1} << 26;

  // `window`: a count restarts when the previous attempt lies more than
  // this far back (a negative window restarts every count).
  explicit ScanTracker(Duration window, const Clock& clock = systemClock(),
                       std::size_t capacity = kCapacity);
  ~ScanTracker();
  ScanTracker(const ScanTracker&) = delete;
  ScanTracker& operator=(const ScanTracker&) = delete;

  // Records one attempt from `ip` now and returns its new count.
  std::int64_t Add(std::uint32_t ip);
  // The current count of `ip`; 0 when it has no entry. Creates no entry.
  std::int64_t GetCount(std::uint32_t ip) const;
  // GetCount of each of `ips` into `counts` (as many), taking the lock once
  // per few hundred addresses: a status of many blocks neither waits for
  // the capture thread per address nor holds it off for long.
  void GetCounts(std::span<const std::uint32_t> ips, std::span<std::int64_t> counts) const;
  // Forgets `ip`: its next attempt counts 1 (an operator lifted its block).
  void Reset(std::uint32_t ip);
  // A new quiet period, from the next Add on (a configuration reload).
  void setWindow(Duration window);
  // Number of entries held.
  std::size_t size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw
