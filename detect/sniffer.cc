#include "detect/sniffer.h"

#include <utility>

#include "common/duration.h"
#include "common/timefmt.h"
#include "detect/capture.h"

namespace tw {

namespace {

// "%v" of a list: "[" + elements separated by single blanks + "]".
std::string listText(const std::vector<std::int64_t>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(values[i]);
  }
  return out + "]";
}

std::string listText(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    out += values[i];
  }
  return out + "]";
}

int textLen(std::string_view s) { return static_cast<int>(s.size()); }

}  // namespace

Sniffer::Sniffer(ScanTracker& tracker, const AppConfig& config, EventLogger& logger, Firewall& firewall,
                 const Clock& clock)
    : tracker_(tracker),
      config_(config),
      logger_(logger),
      firewall_(firewall),
      clock_(clock),
      whitelist_(config.WhitelistedIPs.begin(), config.WhitelistedIPs.end()) {
  for (std::int64_t port : config.IgnoredPorts) {
    // A port outside 0..65535 can never be a destination port.
    if (port >= 0 && port < static_cast<std::int64_t>(ignoredPorts_.size()))
      ignoredPorts_.set(static_cast<std::size_t>(port));
  }
}

Sniffer::~Sniffer() = default;

std::vector<std::int64_t> Sniffer::getSortedPorts() const {
  return std::vector<std::int64_t>(config_.IgnoredPorts.begin(), config_.IgnoredPorts.end());
}

std::vector<std::string> Sniffer::getSortedIPs() const {
  // std::string orders by unsigned bytes, which is the byte-wise order wanted.
  return std::vector<std::string>(config_.WhitelistedIPs.begin(), config_.WhitelistedIPs.end());
}

bool Sniffer::isWhitelisted(std::string_view ip) const {
  return !whitelist_.empty() && whitelist_.find(ip) != whitelist_.end();
}

void Sniffer::logConfiguration() {
  logger_.Printf("Starting port scan detection");
  logger_.Printf("Configuration:");
  logger_.Printf("  Device: %s", config_.Device.c_str());
  logger_.Printf("  Ignored ports: %s", listText(getSortedPorts()).c_str());
  logger_.Printf("  Whitelisted IPs: %s", listText(getSortedIPs()).c_str());
  logger_.Printf("  Block duration: %.0f minutes", durationMinutes(config_.BlockDuration));
  logger_.Printf("  Max scan attempts before blocking: %lld",
                 static_cast<long long>(config_.MaxScanAttempts));
}

Status Sniffer::StartSniffing() {
  logConfiguration();
  auto opened = CaptureHandle::openLive(config_.Device);
  if (!opened) return opened.error();
  return sniff(std::move(opened).value());
}

Status Sniffer::sniff(std::shared_ptr<CaptureHandle> handle) {
  {
    // Published before the filter goes in, so a shutdown from now on closes
    // the handle even if installing the filter fails.
    std::lock_guard lock(handleMu_);
    handle_ = handle;
  }
  if (Status s = handle->setFilter("tcp"); !s) return s;

  // Packets that handlePacket would pass over without a trace are left on
  // the reading thread: under a flood of them the hand-over to this thread
  // would cost more than everything else. handlePacket still checks all.
  handle->setKeep(
      [](const void* self, const DecodedPacket& packet) {
        Ipv4TextBuffer buf;
        std::string_view src;
        return static_cast<const Sniffer*>(self)->counts(packet, buf, src);
      },
      this);

  handle->startReader();
  PacketQueue& queue = handle->queue();
  while (const PacketSlot* slot = queue.front()) {
    handlePacket(slot->decoded);
    queue.pop();
  }
  handle->joinReader();
  return ok();
}

void Sniffer::closeHandle() {
  std::shared_ptr<CaptureHandle> handle;
  {
    std::lock_guard lock(handleMu_);
    handle = handle_;
  }
  if (handle) handle->close();
}

bool Sniffer::counts(const DecodedPacket& packet, Ipv4TextBuffer& buf, std::string_view& src) const {
  if (!packet.hasTcp) return false;
  if (!packet.syn() || packet.ack()) return false;
  if (!packet.hasIpv4) return false;
  src = ipv4Text(packet.ipv4Src, buf);
  if (isWhitelisted(src)) return false;
  if (ignoredPorts_.test(packet.tcpDstPort)) return false;
  return true;
}

void Sniffer::handlePacket(const DecodedPacket& packet) {
  Ipv4TextBuffer buf;
  std::string_view src;
  if (!counts(packet, buf, src)) return;
  const unsigned port = packet.tcpDstPort;

  logger_.Printf("Scan detected on port %u from %.*s", port, textLen(src), src.data());
  tracker_.Add(src, config_);
  const std::int64_t count = tracker_.GetCount(src);
  if (count <= config_.MaxScanAttempts) return;

  logger_.Printf("IP %.*s exceeded scan limit (%lld attempts), blocking for %.0f minutes", textLen(src),
                 src.data(), static_cast<long long>(config_.MaxScanAttempts),
                 durationMinutes(config_.BlockDuration));
  firewall_.blockIP(src, logger_);
  // The block lasts BlockDuration from the end of the block step. An address
  // that already has an unblock pending keeps that one: a second task would
  // delete the drop rule of a later block early.
  const Timestamp at = unblockTasks_.schedule(src, addSaturating(clock_.now(), config_.BlockDuration));
  const std::string when = formatTime(config_.Logging.TimestampFormat, at.wall);
  logger_.Printf("IP %.*s will be unblocked at %s", textLen(src), src.data(), when.c_str());
}

void Sniffer::unblockExpiredIPs(const std::function<bool()>& stopRequested) {
  unblockTasks_.unblockExpiredIPs(clock_.now(), firewall_, logger_, stopRequested);
}

}  // namespace tw
