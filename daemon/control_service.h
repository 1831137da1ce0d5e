// ControlService: the daemon's answers to the operator's requests on the
// control socket (status, block, unblock, reload, metrics), the reload that
// SIGHUP also asks for, and the per-tick work behind them (the minute
// history, the check that the firewall holds the blocks, the metrics file). Main thread only; what it changes on the
// capture side is read there through atomics or the Blocker's own locks.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/settings.h"
#include "control/report.h"
#include "control/server.h"
#include "daemon/drop_lister.h"
#include "daemon/hold_check.h"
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
  // A status waits for a listing of the firewall begun after it was asked,
  // so a block removed by hand shows at once.
  bool holdAnswer(const Request& request, std::chrono::steady_clock::time_point readAt) override;
  int holdWakeFd() override { return lister_.doneFd(); }

  // Reads the configuration file again and applies what can change while
  // running; on any error nothing changes and the error is logged.
  Status reload();

  // Once per tick: the minute history, the check that the blocks are held,
  // and the metrics file when one is set.
  void onTick();

  // The status as the operator sees it. `asked`: a client's ask, judged
  // from the latest listing of the firewall (a fresh one is asked for when
  // it is old), with the orphans; otherwise the latest count of blocks not
  // held, and no listing.
  StatusReport report(bool asked);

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
  HoldCheck holdCheck_;
  bool metricsFailing_ = false;  // logged once until a write succeeds
};

// Writes `text` to `path` through a temporary file in the same directory
// and a rename, so a reader sees the old file or the new one, never a part;
// mode 0644.
Status writeFileAtomically(const std::string& path, std::string_view text);

}  // namespace tw
