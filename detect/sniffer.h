// Sniffer: ties capture, detection and enforcement together. StartSniffing is
// the capture task's body; handlePacket runs on the capture task for every
// decoded packet in arrival order; unblockExpiredIPs runs on the main task's
// tick; closeHandle runs once at shutdown on the main task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "common/settings.h"
#include "detect/decoder.h"
#include "detect/tracker.h"
#include "enforce/firewall.h"
#include "enforce/unblock.h"
#include "eventlog/event_logger.h"

namespace tw {

class CaptureHandle;  // detect/capture.h

class Sniffer {
 public:
  Sniffer(ScanTracker& tracker, const AppConfig& config, EventLogger& logger, Firewall& firewall,
          const Clock& clock = systemClock());
  ~Sniffer();
  Sniffer(const Sniffer&) = delete;
  Sniffer& operator=(const Sniffer&) = delete;

  // Logs the configuration block, opens the live capture with the "tcp"
  // filter and handles packets until the handle is closed. Returns an error
  // only when opening or filtering fails.
  Status StartSniffing();

  void handlePacket(const DecodedPacket& packet);
  bool isWhitelisted(std::string_view ip) const;
  void unblockExpiredIPs();

  // Shutdown: closes the capture handle if one was published; safe to call
  // from another thread while StartSniffing runs, and more than once.
  void closeHandle();

  std::vector<std::int64_t> getSortedPorts() const;
  std::vector<std::string> getSortedIPs() const;

  UnblockList& unblockTasks() { return unblockTasks_; }

 private:
  UnblockList unblockTasks_;
  ScanTracker& tracker_;
  std::shared_ptr<CaptureHandle> handle_;  // published under handleMu_
  const AppConfig& config_;
  EventLogger& logger_;
  Firewall& firewall_;
  const Clock& clock_;
};

}  // namespace tw
