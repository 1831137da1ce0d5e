#include "daemon/control_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/ipv4_text.h"
#include "common/syserror.h"
#include "common/timefmt.h"
#include "daemon/config.h"
#include "daemon/config_summary.h"

namespace tw {

namespace {

const char* backendName(FirewallBackend b) { return b == FirewallBackend::Nftables ? "nftables" : "iptables"; }

bool sameLogFile(const LoggingConfig& a, const LoggingConfig& b) {
  return a.FilePath == b.FilePath && a.MaxSizeMB == b.MaxSizeMB && a.Backups == b.Backups &&
         a.CompressBackups == b.CompressBackups;
}

}  // namespace

Status writeFileAtomically(const std::string& path, std::string_view text) {
  const std::string temp = path + ".tmp";
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) return pathError("open", temp, errno);
  // The umask may have taken bits away: a collector running as another user
  // must be able to read the file.
  if (::fchmod(fd.get(), 0644) != 0) return pathError("chmod", temp, errno);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::unlink(temp.c_str());
      return pathError("write", temp, err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd.release()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return pathError("close", temp, err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return pathError("rename", temp, err);
  }
  return ok();
}

ControlService::ControlService(Parts parts, const AppConfig& config, std::string configPath, Timestamp startedAt)
    : parts_(parts),
      current_(config),
      configPath_(std::move(configPath)),
      startedAt_(startedAt),
      history_(startedAt.mono),
      lister_(parts.blocker),
      holdCheck_(parts.blocker, lister_, parts.logger, config.Firewall) {}

bool ControlService::holdAnswer(const Request& request, std::chrono::steady_clock::time_point readAt) {
  if (request.kind != Request::Kind::kStatus) return false;
  lister_.ask(readAt);
  return !lister_.hasListingFrom(readAt);
}

std::string ControlService::answer(const Request& request) {
  switch (request.kind) {
    case Request::Kind::kStatus:
      return status(request.json);
    case Request::Kind::kUnblock:
      return unblock(request);
    case Request::Kind::kBlock:
      return block(request);
    case Request::Kind::kReload: {
      Status st = reload();
      if (!st) return errorAnswer(st.error().message());
      return okAnswer("configuration reloaded\n");
    }
    case Request::Kind::kMetrics:
      return okAnswer(metricsText(report(true)));
  }
  return errorAnswer("unknown request");
}

void ControlService::fillCounters(StatusReport& r) {
  const BlockCounters b = parts_.blocker.counters();
  const CaptureCounters c = parts_.sniffer.captureCounters();
  r.counters.attempts = parts_.sniffer.attemptsCounted();
  r.counters.blocks = b.blocks;
  r.counters.operatorBlocks = b.operatorBlocks;
  r.counters.fleetBlocks = b.fleetBlocks;
  r.counters.refusals = b.refusals;
  r.counters.unblocks = b.unblocks;
  r.counters.firewallErrors = b.firewallErrors;
  r.counters.shed = c.shed;
  r.counters.notSeen = c.kernelDrops;
  r.counters.captured = c.captured;
}

StatusReport ControlService::report(bool asked) {
  StatusReport r;
  r.now = systemClock().now();
  r.startedAt = startedAt_.wall;
  r.timestampLayout = current_.Logging.TimestampFormat;
  r.device = current_.Device;
  r.backend = backendName(current_.Firewall);
  r.limit = current_.MaxScanAttempts;
  r.maxActiveBlocks = parts_.blocker.maxActiveBlocks();
  fillCounters(r);
  history_.record(r.now.mono, r.counters.attempts, r.counters.blocks);
  history_.fill(r.now.mono, r);
  const std::vector<ActiveBlock> active = parts_.blocker.snapshot();
  r.activeBlocks = parts_.blocker.activeBlocks();
  std::vector<Held> held(active.size(), Held::kUnknown);
  if (asked) {
    const DropLister::Listing listing = lister_.latest(r.now.mono - kDropListingMaxAge);
    held = holdCheck_.judge(active, listing);
    if (!listing.taken) {
      r.orphanError = "being listed now; ask again in a moment";
    } else if (!listing.dropped) {
      r.orphanError = listing.dropped.error().message();
    } else {
      r.orphans = parts_.blocker.orphansAmong(listing.dropped.value());
      r.orphansListedAgo = r.now.mono - listing.at;
      r.notHeld = holdCheck_.notHeld();
    }
  } else {
    r.notHeld = holdCheck_.notHeld();
  }
  std::vector<std::uint32_t> ips;
  ips.reserve(active.size());
  for (const ActiveBlock& b : active) ips.push_back(b.ip);
  std::vector<std::int64_t> attempts(ips.size());
  parts_.tracker.GetCounts(ips, attempts);
  r.blocks.reserve(active.size());
  for (std::size_t i = 0; i < active.size(); ++i) {
    const ActiveBlock& b = active[i];
    StatusRow row;
    row.ip = b.ip;
    row.blockedAt = b.blockedAt;
    row.unblockAt = b.unblockAt;
    row.attempts = attempts[i];
    row.how = blockOriginName(b.origin);
    if (held[i] != Held::kUnknown) row.held = held[i] == Held::kYes;
    r.blocks.push_back(row);
  }
  return r;
}

std::string ControlService::status(bool json) {
  const StatusReport r = report(true);
  return okAnswer(json ? statusJson(r) : statusText(r));
}

std::string ControlService::block(const Request& request) {
  Ipv4TextBuffer buf;
  const std::string text(ipv4Text(request.ip, buf));
  if (std::string by = parts_.sniffer.whitelistedBy(request.ip); !by.empty())
    return errorAnswer("refused: " + text + " is whitelisted (" + by + " in " + configPath_ + ")");
  const Duration duration = request.duration.value_or(current_.BlockDuration);
  if (duration <= Duration::zero())
    return errorAnswer("refused: blockDuration is not positive; give --for DURATION");
  // The log names a duration given with --for as it was written; the
  // configured one keeps its minutes.
  Result<Blocker::OperatorBlock> done =
      parts_.blocker.blockByOperator(request.ip, duration, request.duration ? request.durationText : "");
  if (!done) return errorAnswer("refused: " + done.error().message());
  const std::string until = formatTime(current_.Logging.TimestampFormat, done->unblockAt.wall);
  if (done->step.failures > 0)
    return errorAnswer("blocking " + text + ": " + std::to_string(done->step.failures) +
                       " firewall operations failed (see the log); unblock at " + until);
  return okAnswer((done->step.alreadyBlocked ? text + " was blocked already; it is unblocked at " + until
                                             : "blocked " + text + " until " + until) +
                  "\n");
}

std::string ControlService::unblock(const Request& request) {
  Ipv4TextBuffer buf;
  const std::string text(ipv4Text(request.ip, buf));
  const UnblockList::NowOutcome done = parts_.blocker.unblockNow(request.ip);
  // Its next attempt counts from 1, as for an address never seen.
  parts_.tracker.Reset(request.ip);
  const std::string note = done.wasPending ? "" : " (it had no pending unblock)";
  if (!done.status) return errorAnswer("unblocking " + text + " failed: " + done.status.error().message() + note);
  return okAnswer("unblocked " + text + note + "\n");
}

Status ControlService::reload() {
  EventLogger& log = parts_.logger;
  Result<AppConfig> loaded = loadConfig(configPath_);
  if (!loaded) {
    log.print("Reload failed, the running configuration stays: %s", loaded.error().message().c_str());
    return loaded.error().wrap("reload failed, the running configuration stays");
  }
  AppConfig next = std::move(loaded).value();
  std::string fixed;
  if (next.Device != current_.Device) fixed += fixed.empty() ? "device" : ", device";
  if (next.Firewall != current_.Firewall) fixed += fixed.empty() ? "firewall" : ", firewall";
  if (next.ControlSocket != current_.ControlSocket) fixed += fixed.empty() ? "controlSocket" : ", controlSocket";
  if (next.CaptureUser != current_.CaptureUser) fixed += fixed.empty() ? "captureUser" : ", captureUser";
  // The fleet thread holds its connections, name and counting from the start.
  if (next.Fleet != current_.Fleet) fixed += fixed.empty() ? "fleet" : ", fleet";
  if (!fixed.empty()) {
    log.print("Reload refused: a changed %s needs a restart; the running configuration stays", fixed.c_str());
    return Error("reload refused: a changed " + fixed + " needs a restart");
  }

  // The last step that can fail: nothing is applied before it.
  std::unique_ptr<RotatingLogger> freshWriter;
  if (!sameLogFile(next.Logging, current_.Logging)) {
    auto opened = RotatingLogger::NewRotatingLogger(next.Logging);
    if (!opened) {
      log.print("Reload failed, the running configuration stays: failed to initialize logger: %s",
                opened.error().message().c_str());
      return opened.error().wrap("reload failed, the running configuration stays: failed to initialize logger");
    }
    freshWriter = std::move(opened).value();
  }

  log.printLine("Reloading configuration");
  if (freshWriter) {
    log.setWriter(*freshWriter);
    std::unique_ptr<RotatingLogger> old = std::exchange(parts_.writer, std::move(freshWriter));
    (void)old->Close();
  }
  if (next.Logging.TimestampFormat != current_.Logging.TimestampFormat)
    log.setTimeLayout(next.Logging.TimestampFormat);
  parts_.tracker.setWindow(next.BlockDuration);
  parts_.blocker.applySettings(next);
  const Status filter = parts_.sniffer.applySettings(next);
  current_ = std::move(next);
  for (const std::string& line : configurationBlock(current_)) log.print("%s", line.c_str());
  if (!filter)
    log.print("Reload: the kernel filter stays as it was (%s); ports and addresses taken out of "
              "ignoredPorts or whitelistedIPs are seen again after a restart",
              filter.error().message().c_str());
  return ok();
}

void ControlService::onTick() {
  StatusReport r;
  fillCounters(r);
  history_.record(systemClock().now().mono, r.counters.attempts, r.counters.blocks);
  holdCheck_.onTick();
  if (!current_.MetricsFile.empty()) writeMetricsFile();
}

void ControlService::writeMetricsFile() {
  Status st = writeFileAtomically(current_.MetricsFile, metricsText(report(false)));
  if (!st && !metricsFailing_)
    parts_.logger.print("Failed to write metrics file: %s", st.error().message().c_str());
  metricsFailing_ = !st;
}

}  // namespace tw
