// Sniffer: ties capture, detection and enforcement together. StartSniffing is
// the capture task's body; handlePacket runs on the capture task for every
// decoded packet in arrival order; unblockExpiredIPs runs on the main task's
// tick; closeHandle runs once at shutdown on the main task.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/ipv4_text.h"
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
  // The sweep (see UnblockList::unblockExpiredIPs); it ends early once
  // `stopRequested` says yes.
  void unblockExpiredIPs(const std::function<bool()>& stopRequested = {});

  // Shutdown: closes the capture handle if one was published; safe to call
  // from another thread while StartSniffing runs, and more than once.
  void closeHandle();

  std::vector<std::int64_t> getSortedPorts() const;
  std::vector<std::string> getSortedIPs() const;

  UnblockList& unblockTasks() { return unblockTasks_; }

  // StartSniffing from the open handle on: publishes it, installs the "tcp"
  // filter and handles its packets until the queue ends. Also runs an
  // offline handle (a capture file) through the same path.
  Status sniff(std::shared_ptr<CaptureHandle> handle);

 private:
  void logConfiguration();
  // Steps up to the whitelist and ignored-port checks: whether `packet` is a
  // connection attempt that counts, with its source text in `buf`. Reads only
  // what is fixed at construction, so the reading thread may call it too.
  bool counts(const DecodedPacket& packet, Ipv4TextBuffer& buf, std::string_view& src) const;

  UnblockList unblockTasks_;
  ScanTracker& tracker_;
  std::mutex handleMu_;
  std::shared_ptr<CaptureHandle> handle_;  // published under handleMu_
  const AppConfig& config_;
  EventLogger& logger_;
  Firewall& firewall_;
  const Clock& clock_;
  // Per-packet lookups without allocating: the whitelist with a transparent
  // comparator (texts compared exactly as written), the ignored ports as bits.
  std::set<std::string, std::less<>> whitelist_;
  std::bitset<65536> ignoredPorts_;
};

}  // namespace tw
