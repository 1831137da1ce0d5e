#include "enforce/unblock.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <ratio>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "common/thread_annotations.h"
#include "enforce/block_step.h"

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
    Unit ip;
    // Whether ip had a pending unblock, so was blocked by this daemon: only
    // then is a block step that meets the unblock a repeat, admitted at the
    // bound. An operator's unblock of an address with no pending unblock
    // does not open the bound to that address.
    bool wasPending = true;
    bool reblocked = false;  // a block step for ip ended while this ran
    Timestamp reblockAt{};   // the UnblockAt that block step was told
    std::uint64_t blockSteps = 0;
  };
  // In the order they were scheduled, each under its sequence number.
  using Tasks = std::map<std::uint64_t, UnblockTask>;

  mutable Mutex mu;
  Tasks tasks TW_GUARDED_BY(mu);
  // Where each address's task is, so a blocked scanner's repeats cost one
  // look-up, not a walk of the list.
  std::unordered_map<Unit, Tasks::iterator, UnitHash> byIP TW_GUARDED_BY(mu);
  std::vector<Running> running TW_GUARDED_BY(mu);
  std::uint64_t nextSeq TW_GUARDED_BY(mu) = 0;

  void append(const Unit& ip, Timestamp at) TW_REQUIRES(mu) {
    auto it = tasks.emplace(nextSeq++, UnblockTask{ip, at}).first;
    byIP.emplace(ip, it);
  }

  Running* findRunning(const Unit& ip) TW_REQUIRES(mu) {
    for (Running& r : running)
      if (r.ip == ip) return &r;
    return nullptr;
  }

  // The sequence numbers of the tasks due at `now`, in list order.
  std::vector<std::uint64_t> due(Timestamp now) TW_EXCLUDES(mu) {
    MutexLock lock(mu);
    std::vector<std::uint64_t> out;
    // Only the monotonic readings are compared, so setting the wall clock
    // neither shortens nor lengthens a block.
    for (const auto& [seq, task] : tasks)
      if (now.mono >= task.UnblockAt.mono) out.push_back(seq);
    return out;
  }

  // Takes task `seq` out of the list and marks it running; nothing when it
  // has left the list since.
  std::optional<UnblockTask> take(std::uint64_t seq) TW_EXCLUDES(mu) {
    MutexLock lock(mu);
    auto it = tasks.find(seq);
    if (it == tasks.end()) return std::nullopt;
    UnblockTask task = it->second;
    byIP.erase(task.IP);
    tasks.erase(it);
    running.push_back({task.IP});
    return task;
  }

  // Ends the running mark of `ip`. When a block step for ip ended while its
  // unblock ran, nobody can tell from the order of calls whether that step
  // found the old drop (which the unblock has deleted since) or added a new
  // one after the deletion; the firewall tells, and only a blocked address
  // gets its unblock scheduled. The probe runs without the lock and is
  // repeated if yet another block step ended meanwhile.
  void finish(const Unit& ip, Firewall& firewall) TW_EXCLUDES(mu) {
    mu.lock();
    for (;;) {
      Running* r = findRunning(ip);
      if (!r->reblocked) break;
      const std::uint64_t seen = r->blockSteps;
      mu.unlock();
      const bool blocked = firewall.isIPBlocked(ip);
      mu.lock();
      r = findRunning(ip);
      if (r->blockSteps != seen) continue;
      if (blocked) append(ip, r->reblockAt);
      break;
    }
    running.erase(std::find_if(running.begin(), running.end(),
                               [&](const Running& r) { return r.ip == ip; }));
    mu.unlock();
  }
};

UnblockList::UnblockList() : impl_(std::make_unique<Impl>()) {}
UnblockList::~UnblockList() = default;

Timestamp UnblockList::schedule(const Unit& ip, Timestamp at) {
  MutexLock lock(impl_->mu);
  if (auto it = impl_->byIP.find(ip); it != impl_->byIP.end()) return it->second->second.UnblockAt;
  if (Impl::Running* r = impl_->findRunning(ip)) {
    if (!r->reblocked) {
      r->reblocked = true;
      r->reblockAt = at;
    }
    ++r->blockSteps;
    return r->reblockAt;
  }
  impl_->append(ip, at);
  return at;
}

Timestamp UnblockList::reschedule(const Unit& ip, Timestamp at) {
  {
    MutexLock lock(impl_->mu);
    if (auto it = impl_->byIP.find(ip); it != impl_->byIP.end()) {
      it->second->second.UnblockAt = at;
      return at;
    }
  }
  return schedule(ip, at);
}

UnblockList::NowOutcome UnblockList::unblockNow(const Unit& ip, Firewall& firewall, EventLogger& logger,
                                                BlockObserver* observer) {
  NowOutcome out;
  {
    MutexLock lock(impl_->mu);
    if (auto it = impl_->byIP.find(ip); it != impl_->byIP.end()) {
      impl_->tasks.erase(it->second);
      impl_->byIP.erase(it);
      out.wasPending = true;
    }
    // Marked running even without a task, so a block step that meets the
    // unblock is settled by the firewall's answer afterwards, as in a sweep.
    impl_->running.push_back({ip, out.wasPending});
  }
  out.status = unblockIP(firewall, ip, logger);
  if (observer != nullptr) observer->unblocked(ip);
  impl_->finish(ip, firewall);
  return out;
}

bool UnblockList::admits(const Unit& ip, std::size_t limit) const {
  Impl& m = *impl_;
  MutexLock lock(m.mu);
  if (m.byIP.count(ip) != 0) return true;
  if (const Impl::Running* r = m.findRunning(ip); r != nullptr && r->wasPending) return true;
  return m.byIP.size() + m.running.size() < limit;
}

void UnblockList::unblockExpiredIPs(Timestamp now, Firewall& firewall, EventLogger& logger,
                                    const StopFn& stopRequested, BlockObserver* observer) {
  // Each task is taken out just before its own unblock runs: a task marked
  // running long before its command would tell a repeat of its address
  // that a fresh block holds, while the sweep is about to delete the drop
  // that repeat found. A task appended meanwhile waits for the next sweep.
  // The commands run without the lock so the
  // capture thread's appends never wait on a sweep.
  const std::vector<std::uint64_t> due = impl_->due(now);
  for (std::size_t i = 0; i < due.size(); ++i) {
    if (i > 0 && stopRequested && stopRequested()) return;
    const std::optional<UnblockTask> task = impl_->take(due[i]);
    if (!task) continue;
    (void)unblockIP(firewall, task->IP, logger);
    if (observer != nullptr) observer->unblocked(task->IP);
    impl_->finish(task->IP, firewall);
  }
}

std::vector<UnblockTask> UnblockList::pending() const {
  MutexLock lock(impl_->mu);
  std::vector<UnblockTask> out;
  out.reserve(impl_->tasks.size());
  for (const auto& [seq, task] : impl_->tasks) out.push_back(task);
  return out;
}

std::size_t UnblockList::size() const {
  MutexLock lock(impl_->mu);
  return impl_->tasks.size();
}

std::size_t UnblockList::active() const {
  MutexLock lock(impl_->mu);
  return impl_->tasks.size() + impl_->running.size();
}

}  // namespace tw
