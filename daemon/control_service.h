// ControlService: the daemon's answers to the operator's requests on the
// control socket (status, block, unblock, reload, metrics), the reload that
// SIGHUP also asks for, and the per-tick work behind them (the minute
// history, the metrics file). Main thread only; what it changes on the
// capture side is read there through atomics or the Blocker's own locks.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/result.h"
#include "common/settings.h"
#include "control/report.h"
#include "control/server.h"
#include "daemon/sniffer.h"
#include "detect/tracker.h"
#include "enforce/blocker.h"
#include "eventlog/event_logger.h"
#include "eventlog/rotating_logger.h"

namespace tw {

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
  bool metricsFailing_ = false;  // logged once until a write succeeds
};

// Writes `text` to `path` through a temporary file in the same directory
// and a rename, so a reader sees the old file or the new one, never a part;
// mode 0644.
Status writeFileAtomically(const std::string& path, std::string_view text);

}  // namespace tw
