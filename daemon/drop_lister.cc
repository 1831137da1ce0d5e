/*
 * Lists the dropped addresses through the Blocker on a thread of its own and keeps the latest
 * result. Callers name the earliest start they accept; if no listing kept, running or wanted will
 * do, the worker is woken for another, and the caller goes on without waiting. The mutex guards
 * this shared state and is released while the Blocker is asked.
 */
#include "daemon/drop_lister.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <utility>

namespace tw {

DropLister::DropLister(Blocker& blocker, const Clock& clock)
    : blocker_(blocker), clock_(clock), done_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

DropLister::~DropLister() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

bool DropLister::needsListing(TimePoint freshFrom) {
  // The start counts, not the end: a listing that ran from 10 s to 13 s may miss a change made at
  // 12 s, so it does not serve an ask from 12 s.
  const bool fresh = last_.taken && last_.startedAt >= freshFrom;
  const bool coming = running_ && runningFrom_ >= freshFrom;
  if (fresh || coming || wanted_) return false;
  // A listing under way that began too early is followed by one more.
  wanted_ = true;
  return true;
}

void DropLister::wake(bool asked) {
  if (!asked) return;
  if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
  wake_.notify_all();
}

DropLister::Listing DropLister::latest(TimePoint freshFrom) {
  bool asked = false;
  Listing out;
  {
    MutexLock lock(mu_);
    out = last_;
    asked = needsListing(freshFrom);
  }
  wake(asked);
  return out;
}

void DropLister::ask(TimePoint freshFrom) {
  bool asked = false;
  {
    MutexLock lock(mu_);
    asked = needsListing(freshFrom);
  }
  wake(asked);
}

bool DropLister::hasListingFrom(TimePoint freshFrom) {
  MutexLock lock(mu_);
  return last_.taken && last_.startedAt >= freshFrom;
}

void DropLister::run() {
  MutexLock lock(mu_);
  for (;;) {
    while (!wanted_ && !stop_) wake_.wait(mu_);
    if (stop_) return;
    wanted_ = false;
    running_ = true;
    const TimePoint from = clock_.now().mono;
    runningFrom_ = from;
    mu_.unlock();
    Result<std::vector<Unit>> dropped = blocker_.droppedAddresses();
    const TimePoint at = clock_.now().mono;
    mu_.lock();
    running_ = false;
    // A failed listing is kept too, so those waiting get its error instead of waiting on.
    last_ = Listing{true, std::move(dropped), from, at, last_.number + 1};
    if (done_.valid()) {
      const std::uint64_t one = 1;
      (void)!::write(done_.get(), &one, sizeof one);
    }
  }
}

}  // namespace tw
