// DropLister: the firewall's listing of its drops, taken on a thread of its
// own: with thousands of rules it takes a sudo and a listing of hundreds of
// milliseconds (with the sets, a dump on a netlink socket of its own), which
// the main loop must not wait for. The status and the check that the active
// blocks are still held read the latest listing and ask for a fresh one.
// Main thread, but for the worker it starts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "common/thread_annotations.h"
#include "common/unique_fd.h"
#include "enforce/blocker.h"

namespace tw {

class DropLister {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit DropLister(Blocker& blocker, const Clock& clock = systemClock());
  ~DropLister();
  DropLister(const DropLister&) = delete;
  DropLister& operator=(const DropLister&) = delete;

  struct Listing {
    bool taken = false;  // false: none finished yet
    Result<std::vector<Unit>> dropped = std::vector<Unit>{};
    TimePoint startedAt{};  // every change of the firewall before this is in it
    TimePoint at{};         // when it was done
    std::uint64_t number = 0;  // 1 for the first listing, then counting up
  };
  // The latest listing. Unless it began at or after `freshFrom`, or one
  // that does is under way, a new one is asked for; the call never waits
  // for it. The thread is started by the first call, from the main loop, so
  // it inherits the loop's blocked signals.
  Listing latest(TimePoint freshFrom) TW_EXCLUDES(mu_);
  // The same without the copy: only asks.
  void ask(TimePoint freshFrom) TW_EXCLUDES(mu_);
  // Whether a listing that began at or after `freshFrom` is done.
  bool hasListingFrom(TimePoint freshFrom) TW_EXCLUDES(mu_);
  // Readable (an eventfd's count) after each listing is done; -1 if none
  // could be made.
  int doneFd() const { return done_.get(); }

 private:
  void run() TW_EXCLUDES(mu_);
  // Whether a new listing is to be asked for; sets wanted_ if so.
  bool needsListing(TimePoint freshFrom) TW_REQUIRES(mu_);
  void wake(bool asked);

  Blocker& blocker_;
  const Clock& clock_;
  Mutex mu_;
  std::condition_variable_any wake_;
  bool wanted_ TW_GUARDED_BY(mu_) = false;
  bool running_ TW_GUARDED_BY(mu_) = false;
  TimePoint runningFrom_ TW_GUARDED_BY(mu_){};
  bool stop_ TW_GUARDED_BY(mu_) = false;
  Listing last_ TW_GUARDED_BY(mu_);
  UniqueFd done_;
  std::thread worker_;  // main thread
};

// A listing older than this is taken again when a status is asked for.
inline constexpr std::chrono::seconds kDropListingMaxAge{5};

}  // namespace tw
