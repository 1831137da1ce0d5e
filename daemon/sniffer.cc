#include "daemon/sniffer.h"

#include <cstdio>
#include <utility>

#include "common/duration.h"
#include "common/ipv4_text.h"
#include "common/unit.h"
#include "daemon/config_summary.h"
#include "detect/capture.h"
#include "detect/capture_filter.h"

namespace tw {

Sniffer::Sniffer(ScanTracker& tracker, const AppConfig& config, EventLogger& logger, Blocker& blocker,
                 ReaderPlacement placement)
    : placement_(placement),
      tracker_(tracker),
      config_(config),
      logger_(logger),
      blocker_(blocker),
      policy_(config),
      blockedSet_(config.Ipv6) {
  {
    MutexLock lock(handleMu_);
    ignoredPorts_ = config.IgnoredPorts;
  }
  blocker_.setObserver(this);
}

Sniffer::~Sniffer() = default;

std::vector<std::int64_t> Sniffer::getSortedPorts() const { return tw::getSortedPorts(config_); }

std::vector<std::string> Sniffer::getSortedIPs() const { return tw::getSortedIPs(config_); }

bool Sniffer::isWhitelisted(std::string_view ip) const { return policy_.whitelist().contains(ip); }

void Sniffer::logConfiguration() {
  // The same lines `Ternwatch --check-config` prints.
  for (const std::string& line : configurationBlock(config_)) logger_.print("%s", line.c_str());
}

Status Sniffer::StartSniffing() {
  logConfiguration();
  auto opened = CaptureHandle::openLive(config_.Device);
  if (!opened) return opened.error();
  return sniff(std::move(opened).value());
}

Status Sniffer::sniff(std::shared_ptr<CaptureHandle> handle) {
  std::set<std::int64_t> ignoredPorts;
  {
    // Published before the filter goes in, so a shutdown from now on closes
    // the handle even if installing the filter fails.
    MutexLock lock(handleMu_);
    handle_ = handle;
    ignoredPorts = ignoredPorts_;
    // A shutdown that came before the handle was published ends it now.
    if (closing_.load(std::memory_order_acquire)) handle->close();
  }
  // The kernel hands over only what can count (and not what the ignored
  // ports and the whitelist exclude), so established traffic never reaches
  // this process.
  const std::string filter = connectionAttemptFilter(ignoredPorts, policy_.whitelist(), config_.Ipv6);
  if (Status s = handle->setFilter(filter.c_str()); !s) return s;

  ReaderOptions options;
  // Packets the policy passes over without a trace are left on the reading
  // thread: under a flood of them the hand-over to this thread would cost
  // more than everything else.
  options.keep = [](const void* policy, const DecodedPacket& packet) {
    return static_cast<const DetectionPolicy*>(policy)->qualifies(packet);
  };
  options.keepContext = &policy_;
  options.blocked = &blockedSet_;
  if (placement_ == ReaderPlacement::kConfinedProcess) {
    auto identity = lookUpReaderIdentity(config_.CaptureUser);
    if (!identity) return identity.error();
    // The reader's process has a copy of the policy as it is now, which a
    // reload does not reach: there it keeps what is an attempt under any
    // rules, and the whitelist and the ignored ports are judged here (and,
    // up to the filter's terms, by the kernel filter a reload swaps).
    // A non-null context says IPv6 attempts are kept too.
    static constexpr bool kKeepsIpv6 = true;
    options.keep = [](const void* ipv6, const DecodedPacket& packet) {
      return DetectionPolicy::isConnectionAttempt(packet, ipv6 != nullptr);
    };
    options.keepContext = config_.Ipv6 ? &kKeepsIpv6 : nullptr;
    if (Status s = handle->startConfinedReader(options, *identity); !s) return s;
  } else {
    handle->startReader(options);
  }
  if (readerStarted_) readerStarted_();
  PacketQueue& queue = handle->queue();
  while (const PacketSlot* slot = queue.front()) {
    if (closing_.load(std::memory_order_acquire)) break;
    // Judged again with the rules current now: the reader's keep test may
    // have run before a reload, or, in a process of its own, without rules.
    // Judged and acted on from one copy of this thread's own.
    const DecodedPacket packet = slot->decoded;
    queue.pop();
    handlePacket(packet);
  }
  // A reader that broke the queue is ended and reported like one that died.
  if (!queue.fault().empty()) handle->failReader(queue.fault());
  handle->joinReader();
  // A reader process that ended on its own (killed, say) ended the queue.
  return handle->readerStatus();
}

CaptureCounters Sniffer::captureCounters() {
  MutexLock lock(handleMu_);
  return handle_ ? handle_->counters() : CaptureCounters{};
}

void Sniffer::closeHandle() {
  closing_.store(true, std::memory_order_release);
  std::shared_ptr<CaptureHandle> handle;
  {
    MutexLock lock(handleMu_);
    handle = handle_;
  }
  if (handle) handle->close();
}

void Sniffer::handlePacket(const DecodedPacket& packet) {
  if (policy_.qualifies(packet)) handleAttempt(packet);
}

void Sniffer::handleAttempt(const DecodedPacket& packet) {
  if (!packet.hasIpv4) {
    handleIpv6Attempt(packet);
    return;
  }
  Ipv4TextBuffer buf;
  const std::string_view src = ipv4Text(packet.ipv4Src, buf);
  logger_.print("Scan detected on port %u from %.*s", unsigned{packet.tcpDstPort}, printfLen(src),
                src.data());
  const Verdict verdict = policy_.count(packet.ipv4Src, tracker_);
  // One writer: a plain store, no locked add on the packet path.
  attempts_.store(attempts_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (sightings_ != nullptr && verdict.outcome != Outcome::kIgnored) sightings_->counted(Unit::ipv4(packet.ipv4Src));
  if (verdict.outcome != Outcome::kOverLimit) return;
  // The Blocker writes the decision line: only it knows how long a repeat
  // offender's block lasts.
  blocker_.blockDetected(Unit::ipv4(packet.ipv4Src), policy_.maxScanAttempts());
}

void Sniffer::handleIpv6Attempt(const DecodedPacket& packet) {
  UnitTextBuffer addressBuf;
  const std::string_view address = ipv6AddressText(packet.ipv6Src, addressBuf);
  logger_.print("Scan detected on port %u from %.*s", unsigned{packet.tcpDstPort}, printfLen(address),
                address.data());
  Unit unit;
  const Verdict verdict = policy_.count(packet.ipv6Src, tracker_, unit);
  attempts_.store(attempts_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (sightings_ != nullptr && verdict.outcome != Outcome::kIgnored) sightings_->counted(unit);
  if (verdict.outcome != Outcome::kOverLimit) return;
  if (verdict.perAddress) {
    // The prefix it would have been blocked as holds a whitelisted address.
    UnitTextBuffer prefixBuf;
    const std::string_view prefix = unitText(Unit::ipv6(packet.ipv6Src, policy_.ipv6Prefix()), prefixBuf);
    char note[128];
    std::snprintf(note, sizeof note, "(per address: %.*s holds a whitelisted address or network)",
                  printfLen(prefix), prefix.data());
    blocker_.blockDetected(unit, policy_.maxScanAttempts(), note);
  } else {
    blocker_.blockDetected(unit, policy_.maxScanAttempts());
  }
}

Status Sniffer::applySettings(const AppConfig& config) {
  policy_.setMaxScanAttempts(config.MaxScanAttempts);
  policy_.setRules(config);
  std::shared_ptr<CaptureHandle> handle;
  {
    // Before the capture opens, the filter is built from these.
    MutexLock lock(handleMu_);
    handle = handle_;
    ignoredPorts_ = config.IgnoredPorts;
  }
  if (!handle) return ok();
  const std::string filter = connectionAttemptFilter(config.IgnoredPorts, policy_.whitelist(), policy_.countsIpv6());
  return handle->replaceFilter(filter.c_str());
}

void Sniffer::unblockExpiredIPs(const UnblockList::StopFn& stopRequested) {
  blocker_.unblockExpiredIPs(stopRequested);
}

}  // namespace tw
