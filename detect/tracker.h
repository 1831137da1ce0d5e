// ScanTracker: connection attempts per IPv4 source address (an integer,
// a<<24|b<<16|c<<8|d) and, with ipv6 on, per IPv6 unit (a prefix, see
// common/unit.h), with the count starting again after a quiet period
// (the block duration, measured on the monotonic reading of the injected
// clock). Thread-safe (one lock per family); the daemon calls it from the
// capture thread only.
//
// Bound: at most `capacity` addresses (kCapacity by default). An entry whose
// quiet period has passed would restart at 1 on its next attempt, exactly as
// an absent one, so Add drops a few such entries from the least recently seen
// end on every call; when the table is full of live entries, the least
// recently seen one is evicted to make room (its count starts again).
// IPv6 units have a table of their own with the same capacity and rules,
// created only when IPv6 is counted; without it the tracker is exactly the
// IPv4 table. A flood of sources inside one prefix is one entry, since the
// caller counts the prefix.
// Memory: 28 bytes of entry plus 6 bytes of hash index per address of
// capacity, 34 MiB at kCapacity; the IPv6 table 41 bytes of entry (the
// prefix's 16 bytes and its length in place of the 4-byte address) plus 6
// of index, 47 MiB more at kCapacity. Reserved at construction, touched
// only as units arrive. Add allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/clock.h"
#include "common/duration.h"
#include "common/unit.h"

namespace tw {

class ScanTracker {
 public:
  // Under a flood of spoofed sources memory stays bounded by this many entries.
  static constexpr std::size_t kCapacity = std::size_t{1} << 20;
  // Largest capacity the constructor accepts; larger requests are cut to it.
  static constexpr std::size_t kMaxCapacity = std::size_t{1} << 26;

  // `window`: a count restarts when the previous attempt lies more than
  // this far back (a negative window restarts every count).
  // `ipv6`: keep the IPv6 table too (of `capacity` units of its own).
  explicit ScanTracker(Duration window, const Clock& clock = systemClock(),
                       std::size_t capacity = kCapacity, bool ipv6 = false);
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

  // The same for a unit: an IPv4 address goes to the IPv4 table, an IPv6
  // unit (any length, counted as given) to the IPv6 one. An IPv4 network,
  // or an IPv6 unit without the IPv6 table, is never counted: Add returns
  // 0 and keeps nothing.
  std::int64_t Add(const Unit& unit);
  std::int64_t GetCount(const Unit& unit) const;
  void GetCounts(std::span<const Unit> units, std::span<std::int64_t> counts) const;
  void Reset(const Unit& unit);
  // Whether the IPv6 table exists.
  bool countsIpv6() const;
  // A new quiet period, from the next Add on (a configuration reload).
  void setWindow(Duration window);
  // Number of entries held, of both families.
  std::size_t size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw
