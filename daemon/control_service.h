// ControlService: the daemon's answers to the operator's requests on the
// control socket (status, block, unblock, reload, metrics), the reload that
// SIGHUP also asks for, and the per-tick work behind them (the minute
// history, the metrics file). Main thread only; what it changes on the
// capture side is read there through atomics or the Blocker's own locks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>
#include <memory>
#include <string>

#include "common/result.h"
#include "common/settings.h"
#include "common/thread_annotations.h"
#include "control/report.h"
#include "control/server.h"
#include "daemon/sniffer.h"
#include "detect/tracker.h"
#include "enforce/blocker.h"
#include "eventlog/event_logger.h"
#include "eventlog/rotating_logger.h"

namespace tw {

// The firewall's listing of its drops, taken on a thread of its own: with
// thousands of rules it takes a sudo and a listing of hundreds of
// milliseconds, which the main loop must not wait for. The status shows
// the latest listing and its age, and asks for a fresh one when it is old.
class DropLister {
 public:
  explicit DropLister(Blocker& blocker) : blocker_(blocker) {}
  ~DropLister();
  DropLister(const DropLister&) = delete;
  DropLister& operator=(const DropLister&) = delete;

  struct Listing {
    bool taken = false;  // false: none finished yet
    Result<std::vector<std::uint32_t>> dropped = std::vector<std::uint32_t>{};
    std::chrono::steady_clock::time_point at{};
  };
  // Main thread: the latest listing; starts a new one when that is older
  // than `maxAge` (or there is none) and none is under way. The thread is
  // started by the first call, from the main loop, so it inherits the loop's
  // blocked signals.
  Listing latest(std::chrono::steady_clock::duration maxAge) TW_EXCLUDES(mu_);

 private:
  void run() TW_EXCLUDES(mu_);

  Blocker& blocker_;
  Mutex mu_;
  std::condition_variable_any wake_;
  bool wanted_ TW_GUARDED_BY(mu_) = false;
  bool running_ TW_GUARDED_BY(mu_) = false;
  bool stop_ TW_GUARDED_BY(mu_) = false;
  Listing last_ TW_GUARDED_BY(mu_);
  std::thread worker_;  // main thread
};

// A listing older than this is taken again when a status is asked for; the
// answer does not wait for it.
inline constexpr std::chrono::seconds kDropListingMaxAge{5};

class ControlService final : public ControlHandler {
 public:
  struct Parts {
    Blocker& blocker;
    ScanTracker& tracker;
    Sniffer& sniffer;
    EventLogger& logger;
    // The log file behind `logger`; a reload that changes the logging
    // section opens a new one and closes this.
    std::unique_ptr<RotatingLogger>& writer;
  };
  ControlService(Parts parts, const AppConfig& config, std::string configPath, Timestamp startedAt);

  std::string answer(const Request& request) override;

  // Reads the configuration file again and applies what can change while
  // running; on any error nothing changes and the error is logged.
  Status reload();

  // Once per tick: the minute history, and the metrics file when one is set.
  void onTick();

  // The status as the operator sees it; `withOrphans` runs the firewall's
  // listing.
  StatusReport report(bool withOrphans);

  const AppConfig& settings() const { return current_; }

 private:
  std::string status(bool json);
  std::string block(const Request& request);
  std::string unblock(const Request& request);
  void writeMetricsFile();
  void fillCounters(StatusReport& report);

  Parts parts_;
  AppConfig current_;
  const std::string configPath_;
  const Timestamp startedAt_;
  MinuteHistory history_;
  DropLister lister_;
  bool metricsFailing_ = false;  // logged once until a write succeeds
};

// Writes `text` to `path` through a temporary file in the same directory
// and a rename, so a reader sees the old file or the new one, never a part;
// mode 0644.
Status writeFileAtomically(const std::string& path, std::string_view text);

}  // namespace tw
