// Pending unblocks: appended by the capture task when it blocks an address,
// swept by the main task on every tick. At most one pending (or running)
// unblock per address, so every block lasts its configured duration and the
// list is bounded by the number of blocked addresses. One lock guards it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "enforce/firewall.h"
#include "eventlog/event_logger.h"

namespace tw {

struct UnblockTask {
  std::string IP;
  Timestamp UnblockAt;  // wall part for the log line, monotonic part for the due test
};

class UnblockList {
 public:
  UnblockList();
  ~UnblockList();
  UnblockList(const UnblockList&) = delete;
  UnblockList& operator=(const UnblockList&) = delete;

  // Appends an unblock of `ip` at `at`, unless `ip` already has one pending
  // or running; returns the UnblockAt that holds for `ip` (the new or the pending one).
  Timestamp schedule(std::string_view ip, Timestamp at);

  // The sweep: takes every task due at `now` (monotonic now >= UnblockAt) out
  // under the lock, then runs firewall.unblockIP for each, in list order,
  // after releasing it; a task appended meanwhile is kept.
  void unblockExpiredIPs(Timestamp now, Firewall& firewall, EventLogger& logger);

  std::size_t size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw
