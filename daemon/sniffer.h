// daemon/: the Ternwatch program: start-up, main loop, shutdown, the
// configuration loader, and this wiring of detection to enforcement.
//
// Sniffer: the wiring of detection and enforcement, and nothing more. Where
// each of its operations lives:
//   StartSniffing      logs the configuration block, opens the live capture
//                      (detect/capture.h), starts its reader (on a thread,
//                      or in the daemon a confined process of its own) and
//                      feeds its packets to handlePacket until the capture
//                      is closed or the reader's process ends;
//   handlePacket       asks the detection policy (detect/policy.h) what the
//                      packet is, logs the detection and decision lines, and
//                      hands an address over the limit to the Blocker
//                      (enforce/blocker.h), which runs the block step and
//                      schedules the unblock;
//   unblockExpiredIPs  the Blocker's sweep of due unblocks;
//   captureCounters    what the capture shed or the kernel dropped, for the
//                      main loop's once-per-tick loss lines;
//   isWhitelisted, getSortedPorts, getSortedIPs  read the settings.
// Threads: StartSniffing and handlePacket run on the capture thread;
// unblockExpiredIPs, reportTick and closeHandle on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/settings.h"
#include "common/thread_annotations.h"
#include "detect/blocked_set.h"
#include "detect/capture.h"
#include "detect/decoder.h"
#include "detect/policy.h"
#include "detect/sighting_sink.h"
#include "detect/tracker.h"
#include "enforce/blocker.h"
#include "eventlog/event_logger.h"

namespace tw {

// The Sniffer is also the Blocker's observer: it keeps the capture's set of
// blocked addresses, whose repeats the reading thread may shed.
class Sniffer final : private BlockObserver {
 public:
  // Where the live capture's reader runs: on a thread of this process, or in
  // a confined process of its own as the configured CaptureUser
  // (detect/reader_confinement.h), so that no frame is parsed as root.
  enum class ReaderPlacement { kThread, kConfinedProcess };

  Sniffer(ScanTracker& tracker, const AppConfig& config, EventLogger& logger, Blocker& blocker,
          ReaderPlacement placement = ReaderPlacement::kThread);
  ~Sniffer() override;
  Sniffer(const Sniffer&) = delete;
  Sniffer& operator=(const Sniffer&) = delete;

  // Logs the configuration block, opens the live capture and handles packets
  // until the handle is closed. Returns an error only when opening or
  // filtering fails.
  Status StartSniffing();

  // Optional; set before the capture starts. Told of every counted attempt.
  void setSightingSink(SightingSink* sink) { sightings_ = sink; }
  // Optional; set before the capture starts. Called on the capture thread
  // once the reader runs (the capture open, its filter in, the reader's
  // process started), before the first packet is handled.
  void setReaderStarted(std::function<void()> started) { readerStarted_ = std::move(started); }

  void handlePacket(const DecodedPacket& packet);
  // Connection attempts counted since start (any thread).
  std::uint64_t attemptsCounted() const { return attempts_.load(std::memory_order_relaxed); }
  // The limit, block duration, whitelist and ignored ports of a reloaded
  // configuration, for the attempts from now on, and the kernel filter that
  // goes with them (one thread at a time: the control service's worker). An error says the kernel filter could not
  // be replaced: detection applies the new rules, but sources or ports the
  // old filter left out stay unseen.
  Status applySettings(const AppConfig& config) TW_EXCLUDES(handleMu_);
  bool isWhitelisted(std::string_view ip) const;
  void unblockExpiredIPs(const UnblockList::StopFn& stopRequested = {});

  // Shutdown: closes the capture handle if one was published; safe to call
  // from another thread while StartSniffing runs, and more than once. The
  // packet being handled is handled to the end, its block step included;
  // what is still queued behind it is not, and StartSniffing then returns.
  void closeHandle() TW_EXCLUDES(handleMu_);

  // Cumulative counts of the open capture (zero before it opens).
  CaptureCounters captureCounters() TW_EXCLUDES(handleMu_);

  // The ignored ports and whitelisted addresses, as the configuration block
  // lists them (daemon/config_summary.h).
  std::vector<std::int64_t> getSortedPorts() const;
  std::vector<std::string> getSortedIPs() const;

  // StartSniffing from the open handle on: publishes it, installs the filter
  // and handles its packets until the queue ends. Also runs an offline
  // handle (a capture file) through the same path.
  Status sniff(std::shared_ptr<CaptureHandle> handle);

 private:
  void logConfiguration();
  // The reader's set of blocked units (an IPv4 network is not held there,
  // and its members are just not shed).
  void blocked(const Unit& unit) override { blockedSet_.mark(unit); }
  void unblocked(const Unit& unit) override { blockedSet_.unmark(unit); }
  // handlePacket for a packet the policy already found qualifying.
  void handleAttempt(const DecodedPacket& packet);
  // The same for an IPv6 source (ipv6 on): counted and blocked as its unit.
  void handleIpv6Attempt(const DecodedPacket& packet);

  const ReaderPlacement placement_;
  ScanTracker& tracker_;
  const AppConfig& config_;
  EventLogger& logger_;
  Blocker& blocker_;
  DetectionPolicy policy_;
  BlockedSet blockedSet_;
  SightingSink* sightings_ = nullptr;
  std::function<void()> readerStarted_;
  // Written by the capture thread only.
  std::atomic<std::uint64_t> attempts_{0};
  Mutex handleMu_;
  std::shared_ptr<CaptureHandle> handle_ TW_GUARDED_BY(handleMu_);
  std::set<std::int64_t> ignoredPorts_ TW_GUARDED_BY(handleMu_);  // of the kernel filter
  std::atomic<bool> closing_{false};  // set by closeHandle, read per packet
};

}  // namespace tw
