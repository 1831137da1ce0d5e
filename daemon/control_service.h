// ControlService: the daemon's answers to the operator's requests on the
// control socket (status, block, unblock, reload, metrics), the reload that
// SIGHUP also asks for, and the per-tick work behind them (the minute
// history, the check that the firewall holds the blocks, the metrics file).
// Main thread only: what waits (the firewall work of a block or an unblock,
// a reload's filter swap) runs on its ControlJobs worker, and its answer is
// held until the work is done. What it changes on the capture side is read
// there through atomics or the Blocker's own locks.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/settings.h"
#include "control/report.h"
#include "control/server.h"
#include "daemon/control_jobs.h"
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

  using TimePoint = std::chrono::steady_clock::time_point;

  // What needs no work off the loop (status, metrics); the server asks
  // answerAt, which also gives the answers of held work.
  std::string answer(const Request& request) override;
  // A status waits for a listing of the firewall begun after it was asked,
  // so a block removed by hand shows at once. A block, an unblock or a
  // reload waits for its work on the worker, started by the first ask.
  bool holdAnswer(const Request& request, TimePoint readAt) override;
  bool holdsForWork(const Request& request) override {
    return request.kind == Request::Kind::kBlock || request.kind == Request::Kind::kUnblock ||
           request.kind == Request::Kind::kReload;
  }
  int holdWakeFd() override { return lister_.doneFd(); }
  std::string answerAt(const Request& request, TimePoint readAt) override;

  // Reads the configuration file again and applies what can change while
  // running; on any error nothing changes and the error is logged. The
  // Blocker's new settings and the kernel filter are applied on the worker;
  // the configuration block is logged once they are.
  Status reload();

  // Once per round of the main loop: finishes the work the worker has done
  // (a reload's closing lines), whether or not a client waits for it.
  void collectDone();

  // Shutdown: no further work starts; waits until `deadline` for the work in
  // hand.
  void stopWork(TimePoint deadline) { (void)jobs_.stopBy(deadline); }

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
  // Work of one request on the worker: `outcome` once done (for a reload,
  // the kernel filter's error text, empty when it went in).
  struct Work {
    Request::Kind kind{};
    std::optional<TimePoint> readAt;  // none: a reload for SIGHUP
    ControlJobs::Ticket ticket = 0;
    std::optional<std::string> outcome;
    std::optional<TimePoint> doneAt;
    std::unique_ptr<AppConfig> applied;  // a reload's settings
  };

  std::string status(bool json);
  // The work of the request read at `readAt`, started by the first ask.
  Work& workFor(const Request& request, TimePoint readAt);
  // Starts the work of `request`: its answer at once when it is refused
  // before any (a reload that cannot begin), else the job posted.
  void startWork(const Request& request, std::optional<TimePoint> readAt);
  ControlJobs::Job blockJob(const Request& request);
  ControlJobs::Job unblockJob(const Request& request);
  // A reload's work: its first part now, the job that applies the rest
  // posted; an error if the first part refused it.
  Status postReload(Work& work);
  // The reload up to what waits; an error, or the job that applies the rest.
  Result<ControlJobs::Job> beginReload(AppConfig& applied);
  std::string finishReload(const AppConfig& applied, const std::string& filterError);
  void writeMetricsFile();
  void fillCounters(StatusReport& report);

  Parts parts_;
  AppConfig current_;
  const std::string configPath_;
  const Timestamp startedAt_;
  MinuteHistory history_;
  DropLister lister_;
  HoldCheck holdCheck_;
  // Signals the listing's descriptor: the server watches one for both.
  ControlJobs jobs_;
  std::vector<Work> work_;  // in the order posted
  bool metricsFailing_ = false;  // logged once until a write succeeds
};

// Writes `text` to `path` through a temporary file in the same directory
// and a rename, so a reader sees the old file or the new one, never a part;
// mode 0644.
Status writeFileAtomically(const std::string& path, std::string_view text);

}  // namespace tw
