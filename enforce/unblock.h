// Pending unblocks: appended by the capture task when it blocks an address,
// swept by the main task on every tick. At most one pending (or running)
// unblock per address, so every block lasts its configured duration and the
// list is bounded by the number of blocked addresses. One lock guards it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/duration.h"
#include "enforce/firewall.h"
#include "eventlog/event_logger.h"

namespace tw {

// `t` + `d` on both clocks, clamped to the representable range instead of
// wrapping (a huge blockDuration then means "never" rather than "at once").
Timestamp addSaturating(Timestamp t, Duration d);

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
  // While an unblock of `ip` is running, `at` is remembered and returned: the
  // sweep appends it once its own unblock has ended if the address is still
  // blocked then (the block step ran after the drop rule was deleted).
  Timestamp schedule(std::string_view ip, Timestamp at);

  // The sweep: takes every task due at `now` (monotonic now >= UnblockAt) out
  // under the lock, then runs firewall.unblockIP for each, in list order,
  // after releasing it; a task appended meanwhile is kept. Before each
  // unblock it asks `stopRequested` (when given); once that says yes, the
  // sweep ends there and the due tasks it has not run go back to the front
  // of the list, their drop rules untouched.
  void unblockExpiredIPs(Timestamp now, Firewall& firewall, EventLogger& logger,
                         const std::function<bool()>& stopRequested = {});

  // The pending tasks in list order (for inspection; not the running ones).
  std::vector<UnblockTask> pending() const;

  std::size_t size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw
