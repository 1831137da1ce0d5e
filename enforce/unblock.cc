#include "enforce/unblock.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <ratio>
#include <type_traits>

namespace tw {

namespace {

template <typename TimePoint>
TimePoint addClamped(TimePoint t, Duration d) {
  using Rep = typename TimePoint::rep;
  static_assert(std::ratio_equal_v<typename TimePoint::period, Duration::period>,
                "both clocks are expected to tick in nanoseconds");
  Rep sum;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum))
    sum = d.count() > 0 ? std::numeric_limits<Rep>::max() : std::numeric_limits<Rep>::min();
  return TimePoint(typename TimePoint::duration(sum));
}

}  // namespace

Timestamp addSaturating(Timestamp t, Duration d) {
  return {addClamped(t.wall, d), addClamped(t.mono, d)};
}

struct UnblockList::Impl {
  // An unblock the sweep has taken out of the list and is running now.
  struct Running {
    std::string ip;
    bool reblocked = false;  // a block step for ip ended while this ran
    Timestamp reblockAt{};   // the UnblockAt that block step was told
    std::uint64_t blockSteps = 0;
  };

  mutable std::mutex mu;
  std::vector<UnblockTask> tasks;
  std::vector<Running> running;

  Running* findRunning(std::string_view ip) {
    for (Running& r : running)
      if (r.ip == ip) return &r;
    return nullptr;
  }

  // Ends the running mark of `ip`. When a block step for ip ended while its
  // unblock ran, nobody can tell from the order of calls whether that step
  // found the old drop rule (which the unblock has deleted since) or added a
  // new one after the deletion; the firewall listing tells, and only a
  // listed address gets its unblock scheduled. The probe runs without the
  // lock and is repeated if yet another block step ended meanwhile.
  void finish(const std::string& ip, Firewall& firewall) {
    std::unique_lock lock(mu);
    for (;;) {
      Running* r = findRunning(ip);
      if (!r->reblocked) break;
      const std::uint64_t seen = r->blockSteps;
      lock.unlock();
      const bool blocked = firewall.isIPBlocked(ip);
      lock.lock();
      r = findRunning(ip);
      if (r->blockSteps != seen) continue;
      if (blocked) tasks.push_back({ip, r->reblockAt});
      break;
    }
    running.erase(std::find_if(running.begin(), running.end(),
                               [&](const Running& r) { return r.ip == ip; }));
  }

  // Returns due tasks the sweep will not run to the front of the list, in
  // their order, and ends their running marks. A block step that ended
  // meanwhile found the drop rule still in place, so the task still holds.
  void putBack(std::vector<UnblockTask>::iterator first, std::vector<UnblockTask>::iterator last) {
    std::lock_guard lock(mu);
    for (auto t = first; t != last; ++t) {
      running.erase(std::find_if(running.begin(), running.end(),
                                 [&](const Running& r) { return r.ip == t->IP; }));
    }
    tasks.insert(tasks.begin(), std::make_move_iterator(first), std::make_move_iterator(last));
  }
};

UnblockList::UnblockList() : impl_(std::make_unique<Impl>()) {}
UnblockList::~UnblockList() = default;

Timestamp UnblockList::schedule(std::string_view ip, Timestamp at) {
  std::lock_guard lock(impl_->mu);
  for (const UnblockTask& t : impl_->tasks)
    if (t.IP == ip) return t.UnblockAt;
  if (Impl::Running* r = impl_->findRunning(ip)) {
    if (!r->reblocked) {
      r->reblocked = true;
      r->reblockAt = at;
    }
    ++r->blockSteps;
    return r->reblockAt;
  }
  impl_->tasks.push_back({std::string(ip), at});
  return at;
}

void UnblockList::unblockExpiredIPs(Timestamp now, Firewall& firewall, EventLogger& logger,
                                    const std::function<bool()>& stopRequested) {
  std::vector<UnblockTask> due;
  {
    std::lock_guard lock(impl_->mu);
    auto& tasks = impl_->tasks;
    // Only the monotonic readings are compared, so setting the wall clock
    // neither shortens nor lengthens a block.
    auto kept = std::stable_partition(tasks.begin(), tasks.end(), [&](const UnblockTask& t) {
      return now.mono < t.UnblockAt.mono;
    });
    due.assign(std::make_move_iterator(kept), std::make_move_iterator(tasks.end()));
    tasks.erase(kept, tasks.end());
    for (const UnblockTask& t : due) impl_->running.push_back({t.IP});
  }
  // The commands run without the lock so the capture task's appends never
  // wait on a sweep.
  for (auto t = due.begin(); t != due.end(); ++t) {
    if (stopRequested && stopRequested()) {
      impl_->putBack(t, due.end());
      return;
    }
    firewall.unblockIP(t->IP, logger);
    impl_->finish(t->IP, firewall);
  }
}

std::vector<UnblockTask> UnblockList::pending() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tasks;
}

std::size_t UnblockList::size() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tasks.size();
}

}  // namespace tw
