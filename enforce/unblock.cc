#include "enforce/unblock.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <ratio>
#include <type_traits>
#include <unordered_map>

#include "common/ipv4_text.h"
#include "common/thread_annotations.h"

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

  mutable Mutex mu;
  std::vector<UnblockTask> tasks TW_GUARDED_BY(mu);
  // The UnblockAt of every address in `tasks`, so a blocked scanner's
  // repeats cost one look-up, not a walk of the list.
  std::unordered_map<std::uint32_t, Timestamp> pendingAt TW_GUARDED_BY(mu);
  std::vector<Running> running TW_GUARDED_BY(mu);

  static std::uint32_t key(std::string_view ip) {
    std::uint32_t k = 0;
    parseIpv4Text(ip, k);  // the daemon only ever passes its own formatting
    return k;
  }
  void append(const std::string& ip, Timestamp at) TW_REQUIRES(mu) {
    tasks.push_back({ip, at});
    pendingAt.emplace(key(ip), at);
  }

  Running* findRunning(std::string_view ip) TW_REQUIRES(mu) {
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
  void finish(const std::string& ip, Firewall& firewall) TW_EXCLUDES(mu) {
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

Timestamp UnblockList::schedule(std::string_view ip, Timestamp at) {
  MutexLock lock(impl_->mu);
  if (auto it = impl_->pendingAt.find(Impl::key(ip)); it != impl_->pendingAt.end()) return it->second;
  if (Impl::Running* r = impl_->findRunning(ip)) {
    if (!r->reblocked) {
      r->reblocked = true;
      r->reblockAt = at;
    }
    ++r->blockSteps;
    return r->reblockAt;
  }
  impl_->append(std::string(ip), at);
  return at;
}

bool UnblockList::admits(std::string_view ip, std::size_t limit) const {
  Impl& m = *impl_;
  MutexLock lock(m.mu);
  if (m.pendingAt.count(Impl::key(ip)) != 0) return true;
  if (m.findRunning(ip) != nullptr) return true;
  return m.pendingAt.size() + m.running.size() < limit;
}

void UnblockList::unblockExpiredIPs(Timestamp now, Firewall& firewall, EventLogger& logger,
                                    const StopFn& stopRequested) {
  std::vector<UnblockTask> due;
  {
    MutexLock lock(impl_->mu);
    auto& tasks = impl_->tasks;
    // Only the monotonic readings are compared, so setting the wall clock
    // neither shortens nor lengthens a block.
    auto kept = std::stable_partition(tasks.begin(), tasks.end(), [&](const UnblockTask& t) {
      return now.mono < t.UnblockAt.mono;
    });
    due.assign(std::make_move_iterator(kept), std::make_move_iterator(tasks.end()));
    tasks.erase(kept, tasks.end());
    for (const UnblockTask& t : due) {
      impl_->pendingAt.erase(Impl::key(t.IP));
      impl_->running.push_back({t.IP});
    }
  }
  // The commands run without the lock so the capture thread's appends never
  // wait on a sweep.
  std::size_t i = 0;
  for (; i < due.size(); ++i) {
    if (i > 0 && stopRequested && stopRequested()) break;
    firewall.unblockIP(due[i].IP, logger);
    impl_->finish(due[i].IP, firewall);
  }
  if (i == due.size()) return;
  // Stopped early: what was not run goes back, ahead of the rest, in order.
  MutexLock lock(impl_->mu);
  auto& tasks = impl_->tasks;
  tasks.insert(tasks.begin(), std::make_move_iterator(due.begin() + static_cast<std::ptrdiff_t>(i)),
               std::make_move_iterator(due.end()));
  for (std::size_t j = i; j < due.size(); ++j) {
    const std::string& ip = tasks[j - i].IP;
    impl_->pendingAt.emplace(Impl::key(ip), tasks[j - i].UnblockAt);
    auto r = std::find_if(impl_->running.begin(), impl_->running.end(),
                          [&](const Impl::Running& x) { return x.ip == ip; });
    if (r != impl_->running.end()) impl_->running.erase(r);
  }
}

std::vector<UnblockTask> UnblockList::pending() const {
  MutexLock lock(impl_->mu);
  return impl_->tasks;
}

std::size_t UnblockList::size() const {
  MutexLock lock(impl_->mu);
  return impl_->tasks.size();
}

std::size_t UnblockList::active() const {
  MutexLock lock(impl_->mu);
  return impl_->pendingAt.size() + impl_->running.size();
}

}  // namespace tw
