// ScanTracker: connection attempts per source address, with the count
// starting again after a quiet period of BlockDuration. Bounded: at most
// kCapacity addresses, the least recently seen evicted first.
// Thread-safe (one lock); called from the capture task.
#pragma once

#include <cstddef>
#include <memory>
#include <cstdint>
#include <string_view>

#include "common/clock.h"
#include "common/settings.h"

namespace tw {

class ScanTracker {
 public:
  // Under a flood of spoofed sources memory stays bounded by this many entries.
  static constexpr std::size_t kCapacity = std::size_t{1} << 20;

  explicit ScanTracker(const Clock& clock = systemClock(), std::size_t capacity = kCapacity);
  ~ScanTracker();
  ScanTracker(const ScanTracker&) = delete;
  ScanTracker& operator=(const ScanTracker&) = delete;

  // Records one attempt from `ip` (canonical dotted decimal) now.
  void Add(std::string_view ip, const AppConfig& settings);
  // The current count of `ip`; 0 when it has no entry. Creates no entry.
  std::int64_t GetCount(std::string_view ip) const;
  // Number of entries held.
  std::size_t size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw
