// Pending unblocks: appended by the capture thread when it blocks an address,
// swept by the main thread on every tick. At most one pending (or running)
// unblock per address, so every block lasts its configured duration and the
// list is bounded by the number of blocked addresses. One lock guards it;
// the firewall commands of a sweep run without it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/clock.h"
#include "common/duration.h"
#include "common/unit.h"
#include "enforce/firewall.h"
#include "eventlog/event_logger.h"

namespace tw {

// `t` + `d` on both clocks, clamped to the representable range instead of
// wrapping (a huge blockDuration then means "never" rather than "at once").
Timestamp addSaturating(Timestamp t, Duration d);

struct UnblockTask {
  Unit IP;
  Timestamp UnblockAt;  // wall part for the log line, monotonic part for the due test
};

// Told of every address this daemon starts or stops blocking, on the thread
// that does it (capture thread for blocks, main thread for unblocks).
class BlockObserver {
 public:
  virtual ~BlockObserver() = default;
  virtual void blocked(const Unit& ip) = 0;
  virtual void unblocked(const Unit& ip) = 0;
};

class UnblockList {
 public:
  UnblockList();
  ~UnblockList();
  UnblockList(const UnblockList&) = delete;
  UnblockList& operator=(const UnblockList&) = delete;

  // Appends an unblock of `ip` at `at`, unless `ip` already has one pending
  // or running; returns the UnblockAt that holds for `ip` (the new or the
  // pending one). While an unblock of `ip` is running, `at` is remembered
  // and returned: the sweep appends it once its own unblock has ended if the
  // address is still blocked then (the block step ran after the drop was
  // deleted).
  Timestamp schedule(const Unit& ip, Timestamp at);
  // The same, except that a pending unblock of `ip` is moved to `at` (an
  // operator's block sets its own duration).
  Timestamp reschedule(const Unit& ip, Timestamp at);

  // Whether a block step for `ip` may run when at most `limit` addresses may
  // be blocked at once: a repeat for an address already pending or being
  // unblocked is always admitted, a new one only below the limit. Only the
  // capture thread schedules, so what it is told here still holds when it
  // schedules after its block step (a sweep can only free room meanwhile).
  bool admits(const Unit& ip, std::size_t limit) const;

  // Asked between two unblocks of a sweep; true ends the sweep there (an
  // interrupt is waiting). The tasks not run stay in the list.
  using StopFn = std::function<bool()>;

  // The sweep: runs the unblock step (enforce/block_step.h) for every task
  // due at `now` (monotonic now >= UnblockAt), in list order, and tells
  // `observer` of each. A task stays pending until its own unblock starts,
  // so a block step that meets it meanwhile is told the time that holds;
  // a task appended during the sweep waits for the next one.
  void unblockExpiredIPs(Timestamp now, Firewall& firewall, EventLogger& logger,
                         const StopFn& stopRequested = {}, BlockObserver* observer = nullptr);

  // An operator's unblock: runs the unblock step of `ip` at once, as the
  // sweep runs a due task, taking its pending task (if any) out of the list
  // first. Returns whether one was pending, and the step's outcome. Any
  // thread beside the sweep (the control worker, the fleet's).
  struct NowOutcome {
    bool wasPending = false;
    Status status;
  };
  NowOutcome unblockNow(const Unit& ip, Firewall& firewall, EventLogger& logger,
                        BlockObserver* observer = nullptr);

  // The pending tasks in list order (not the running one).
  std::vector<UnblockTask> pending() const;

  std::size_t size() const;
  // Addresses blocked now: pending plus being unblocked.
  std::size_t active() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw
