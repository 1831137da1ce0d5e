/*
 * Carries out what an operator asks over the control socket and reloads the configuration, handing
 * the slow parts as jobs to a worker. Each block, unblock or reload becomes an entry in work_; a
 * client's is found again by the moment its request was read. The server asks holdAnswer until it
 * says false, then answerAt, which hands over the outcome and drops the entry. A status waits for
 * a firewall listing instead. A reload replaces current_ at once and leaves the Blocker and the
 * kernel filter to its job, so jobs carry copies of the settings they need and do not read
 * current_.
 */
#include "daemon/control_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/syserror.h"
#include "common/timefmt.h"
#include "common/unit.h"
#include "daemon/config.h"
#include "daemon/config_summary.h"

namespace tw {

namespace {

const char* backendName(FirewallBackend b) { return b == FirewallBackend::Nftables ? "nftables" : "iptables"; }

// TimestampFormat is not compared: a reload applies it through setTimeLayout, without opening the
// log file again.
bool sameLogFile(const LoggingConfig& a, const LoggingConfig& b) {
  return a.FilePath == b.FilePath && a.MaxSizeMB == b.MaxSizeMB && a.Backups == b.Backups &&
         a.CompressBackups == b.CompressBackups;
}

}  // namespace

Status writeFileAtomically(const std::string& path, std::string_view text) {
  // Beside the target, so the rename stays within one directory; across file systems it would
  // fail. O_NOFOLLOW makes the open fail if the temporary name is a symbolic link, rather than
  // write through it.
  const std::string temp = path + ".tmp";
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) return pathError("open", temp, errno);
  // The umask may have taken bits away: a collector running as another user
  // must be able to read the file.
  if (::fchmod(fd.get(), 0644) != 0) return pathError("chmod", temp, errno);
  // write may take only part: of 10000 bytes it may accept 4096, and the next round goes on with
  // the other 5904. On an error errno is saved before unlink, which may change it.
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
  // Closed before the rename, since close can still report a failed write, and the old file must
  // stay in that case. release() gives up the descriptor, so that fd does not close it a second
  // time.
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

// One eventfd serves both kinds of waiting: the jobs signal the lister's descriptor, so the one
// that holdWakeFd returns wakes the server for a finished listing and for a finished job.
ControlService::ControlService(Parts parts, const AppConfig& config, std::string configPath, Timestamp startedAt)
    : parts_(parts),
      current_(config),
      configPath_(std::move(configPath)),
      startedAt_(startedAt),
      history_(startedAt.mono),
      lister_(parts.blocker),
      holdCheck_(parts.blocker, lister_, parts.logger, config.Firewall),
      jobs_(lister_.doneFd()) {}

// True keeps the client waiting. A status is held until a listing begun at or after readAt has
// ended, even a failed one; metrics are answered from what is at hand. For the rest the first call
// starts the work and later calls with the same readAt find it, so asking again does not post the
// job twice.
bool ControlService::holdAnswer(const Request& request, TimePoint readAt) {
  if (request.kind == Request::Kind::kStatus) {
    lister_.ask(readAt);
    return !lister_.hasListingFrom(readAt);
  }
  if (request.kind == Request::Kind::kMetrics) return false;
  return !workFor(request, readAt).outcome;
}

std::string ControlService::answer(const Request& request) {
  switch (request.kind) {
    case Request::Kind::kStatus:
      return status(request.json);
    case Request::Kind::kMetrics:
      return okAnswer(metricsText(report(true)));
    case Request::Kind::kUnblock:
    case Request::Kind::kBlock:
    case Request::Kind::kReload:
      return answerAt(request, std::chrono::steady_clock::now());
  }
  return errorAnswer("unknown request");
}

std::string ControlService::answerAt(const Request& request, TimePoint readAt) {
  if (request.kind == Request::Kind::kStatus || request.kind == Request::Kind::kMetrics) return answer(request);
  Work& work = workFor(request, readAt);
  // The server asks only once holdAnswer said the work is done.
  if (!work.outcome) return errorAnswer("still at work on it; see the log");
  auto it = std::find_if(work_.begin(), work_.end(), [&](const Work& w) { return &w == &work; });
  std::string out = std::move(*it->outcome);
  work_.erase(it);
  return out;
}

// Finished outcomes are collected first, so the entry returned is up to date. A SIGHUP's reload
// has no read time and so matches no request. The reference is good only until work_ next changes.
ControlService::Work& ControlService::workFor(const Request& request, TimePoint readAt) {
  collectDone();
  auto it = std::find_if(work_.begin(), work_.end(), [&](const Work& w) { return w.readAt == readAt; });
  if (it != work_.end()) return *it;
  startWork(request, readAt);
  return work_.back();
}

// The job is posted before the entry is added, which keeps work_ in ticket order; collectDone
// relies on that. A reload refused at once has no ticket, only an outcome.
void ControlService::startWork(const Request& request, std::optional<TimePoint> readAt) {
  Work w;
  w.kind = request.kind;
  w.readAt = readAt;
  if (request.kind == Request::Kind::kBlock) {
    w.ticket = jobs_.post(blockJob(request));
  } else if (request.kind == Request::Kind::kUnblock) {
    w.ticket = jobs_.post(unblockJob(request));
  } else if (Status posted = postReload(w); !posted) {
    w.outcome = errorAnswer(posted.error().message());
  }
  if (w.outcome) w.doneAt = std::chrono::steady_clock::now();
  work_.push_back(std::move(w));
}

void ControlService::collectDone() {
  const TimePoint now = std::chrono::steady_clock::now();
  // The worker runs its jobs in order, so a reload's lines keep theirs.
  for (Work& w : work_) {
    if (w.outcome) continue;
    std::optional<std::string> done = jobs_.take(w.ticket);
    // Jobs finish in the order posted, so behind one that is not done there is none that is: with
    // tickets 4, 5 and 6 and 5 running, 4 is taken and the loop ends at 5.
    if (!done) break;
    w.outcome = w.kind == Request::Kind::kReload ? finishReload(*w.applied, *done) : std::move(*done);
    w.doneAt = now;
  }
  // A SIGHUP's reload has no one to answer, and a client that hung up
  // while its work ran is not asked about it again.
  std::erase_if(work_, [now](const Work& w) {
    return w.outcome && (!w.readAt || *w.doneAt + kClientTimeLimit < now);
  });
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
  r.repeatsAndNetworks = current_.RepeatOffenders.has_value() || current_.NetworkBlocks.has_value();
  if (r.repeatsAndNetworks) {
    const RepeatTableCounters m = parts_.blocker.repeatTableCounters();
    r.historyUnits = m.historyUnits;
    r.historyRefusals = m.historyRefusals;
    r.tallyUnits = m.tallyUnits;
    r.tallyEvictions = m.tallyEvictions;
    r.networkRejections = m.networkRejections;
  }
  r.maxActiveBlocks = parts_.blocker.maxActiveBlocks();
  fillCounters(r);
  // Recorded before fill, so that this moment's totals are in the history it reads.
  history_.record(r.now.mono, r.counters.attempts, r.counters.blocks);
  history_.fill(r.now.mono, r);
  const std::vector<ActiveBlock> active = parts_.blocker.snapshot();
  r.activeBlocks = parts_.blocker.activeBlocks();
  std::vector<Held> held(active.size(), Held::kUnknown);
  if (asked) {
    // Does not wait: it gives the last listing, however old, and asks for a new one if that began
    // more than kDropListingMaxAge ago. judge must return one entry per active block, as held[i]
    // is read for each of them below.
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
  // A network has no count of its own: it shows none.
  std::vector<Unit> units;
  units.reserve(active.size());
  for (const ActiveBlock& b : active) units.push_back(b.ip);
  std::vector<std::int64_t> attempts(active.size(), 0);
  parts_.tracker.GetCounts(units, attempts);
  r.blocks.reserve(active.size());
  for (std::size_t i = 0; i < active.size(); ++i) {
    const ActiveBlock& b = active[i];
    StatusRow row;
    row.ip = b.ip;
    row.blockedAt = b.blockedAt;
    row.unblockAt = b.unblockAt;
    row.attempts = attempts[i];
    row.how = blockOriginName(b.origin);
    row.timesBefore = b.timesBefore;
    row.network = b.network;
    if (held[i] != Held::kUnknown) row.held = held[i] == Held::kYes;
    r.blocks.push_back(row);
  }
  return r;
}

std::string ControlService::status(bool json) {
  const StatusReport r = report(true);
  return okAnswer(json ? statusJson(r) : statusText(r));
}

ControlJobs::Job ControlService::blockJob(const Request& request) {
  // What the job needs from current_ is read here, on the main thread, and copied into it, since a
  // reload may replace current_ before the worker gets to the job.
  const Duration duration = request.duration.value_or(current_.BlockDuration);
  // The log names a duration given with --for as it was written; the
  // configured one keeps its minutes.
  // The Blocker refuses by the one whitelist rule, under its step lock, so
  // a refusal too is worked out here, beside the loop.
  const Result<Unit> unit = resolveUnit(request, current_.Ipv6, current_.Ipv6Prefix);
  if (!unit) return [error = unit.error().message()] { return errorAnswer(error); };
  return [&blocker = parts_.blocker, ip = *unit, duration,
          givenAs = request.duration ? request.durationText : std::string(),
          layout = current_.Logging.TimestampFormat, configPath = configPath_] {
    using Refusal = Blocker::OperatorOutcome::Refusal;
    UnitTextBuffer buf;
    const std::string text(unitText(ip, buf));
    const Blocker::OperatorOutcome done = blocker.blockByOperator(ip, duration, givenAs);
    switch (done.refusal) {
      case Refusal::kNone:
        break;
      case Refusal::kWhitelisted:
        return errorAnswer("refused: " + text + " is whitelisted (" + done.why + " in " + configPath + ")");
      case Refusal::kNoDuration:
        return errorAnswer("refused: blockDuration is not positive; give --for DURATION");
      case Refusal::kAtBound:
        return errorAnswer("refused: " + done.why);
    }
    const std::string until = formatTime(layout, done.block.unblockAt.wall);
    if (done.block.step.failures > 0)
      return errorAnswer("blocking " + text + ": " + std::to_string(done.block.step.failures) +
                         " firewall operations failed (see the log); unblock at " + until);
    return okAnswer((done.block.step.alreadyBlocked ? text + " was blocked already; it is unblocked at " + until
                                                    : "blocked " + text + " until " + until) +
                    "\n");
  };
}

ControlJobs::Job ControlService::unblockJob(const Request& request) {
  const int networkPrefix = current_.NetworkBlocks ? static_cast<int>(current_.NetworkBlocks->Ipv6Prefix) : 0;
  const Result<Unit> unit = resolveUnit(request, current_.Ipv6, current_.Ipv6Prefix, networkPrefix);
  if (!unit) return [error = unit.error().message()] { return errorAnswer(error); };
  return [&blocker = parts_.blocker, &tracker = parts_.tracker, ip = *unit] {
    UnitTextBuffer buf;
    const std::string text(unitText(ip, buf));
    // A failure here does not skip the reset of the count, and the note about a missing pending
    // unblock goes with either answer.
    const UnblockList::NowOutcome done = blocker.unblockNow(ip);
    // Its next attempt counts from 1, as for an address never seen.
    tracker.Reset(ip);
    const std::string note = done.wasPending ? "" : " (it had no pending unblock)";
    if (!done.status) return errorAnswer("unblocking " + text + " failed: " + done.status.error().message() + note);
    return okAnswer("unblocked " + text + note + "\n");
  };
}

// The way without a client: the entry gets no read time, so the collectDone pass that finds it
// finished logs its end and drops it. ok() means that the job is posted, not that the kernel
// filter has changed.
Status ControlService::reload() {
  Work w;
  w.kind = Request::Kind::kReload;
  if (Status posted = postReload(w); !posted) return posted;
  work_.push_back(std::move(w));
  return ok();
}

Status ControlService::postReload(Work& work) {
  // On the heap because the job keeps a reference to it: moving the Work into work_ moves the
  // pointer and leaves the settings where they are.
  work.applied = std::make_unique<AppConfig>();
  Result<ControlJobs::Job> job = beginReload(*work.applied);
  if (!job) return job.error();
  work.ticket = jobs_.post(std::move(job).value());
  return ok();
}

Result<ControlJobs::Job> ControlService::beginReload(AppConfig& applied) {
  EventLogger& log = parts_.logger;
  Result<AppConfig> loaded = loadConfig(configPath_);
  if (!loaded) {
    log.print("Reload failed, the running configuration stays: %s", loaded.error().message().c_str());
    return loaded.error().wrap("reload failed, the running configuration stays");
  }
  AppConfig next = std::move(loaded).value();
  std::string fixed;
  // Collects the changed settings that need a restart, to name them in one message: a new device
  // and a new fleet section give "device, fleet".
  if (next.Device != current_.Device) fixed += fixed.empty() ? "device" : ", device";
  if (next.Firewall != current_.Firewall) fixed += fixed.empty() ? "firewall" : ", firewall";
  if (next.ControlSocket != current_.ControlSocket) fixed += fixed.empty() ? "controlSocket" : ", controlSocket";
  if (next.CaptureUser != current_.CaptureUser) fixed += fixed.empty() ? "captureUser" : ", captureUser";
  // The fleet thread holds its connections, name and counting from the start.
  if (next.Fleet != current_.Fleet) fixed += fixed.empty() ? "fleet" : ", fleet";
  // The tracker, the reader's blocked set and the kernel filter's IPv6 part
  // are made for one unit from the start.
  if (next.Ipv6 != current_.Ipv6) fixed += fixed.empty() ? "ipv6" : ", ipv6";
  // Compared only when the new file has ipv6 on: with it off the prefix is not in use, and a
  // changed one is no reason to refuse.
  if (next.Ipv6 && next.Ipv6Prefix != current_.Ipv6Prefix) fixed += fixed.empty() ? "ipv6Prefix" : ", ipv6Prefix";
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
    // The logger is pointed at the new writer before the old one is closed, so it is not left with
    // a closed one in between. Moving the unique_ptr does not move the writer, so the reference
    // given here stays good.
    log.setWriter(*freshWriter);
    std::unique_ptr<RotatingLogger> old = std::exchange(parts_.writer, std::move(freshWriter));
    (void)old->Close();
  }
  if (next.Logging.TimestampFormat != current_.Logging.TimestampFormat)
    log.setTimeLayout(next.Logging.TimestampFormat);
  parts_.tracker.setWindow(next.BlockDuration);
  // The job gets a copy of its own, as another reload may replace current_ while this one still
  // waits.
  applied = next;
  current_ = std::move(next);
  // The Blocker's settings wait for a block step in hand, the filter swap
  // for the capture reader.
  return ControlJobs::Job([&blocker = parts_.blocker, &sniffer = parts_.sniffer, &applied] {
    blocker.applySettings(applied);
    const Status filter = sniffer.applySettings(applied);
    // An empty string means success; other text is the filter's error, which finishReload logs.
    return filter ? std::string() : filter.error().message();
  });
}

std::string ControlService::finishReload(const AppConfig& applied, const std::string& filterError) {
  EventLogger& log = parts_.logger;
  // Logged from applied, not current_, which a later reload may have replaced already. Going
  // through "%s" keeps a percent sign in a setting from being read as a conversion.
  for (const std::string& line : configurationBlock(applied)) log.print("%s", line.c_str());
  if (!filterError.empty())
    log.print("Reload: the kernel filter stays as it was (%s); ports and addresses taken out of "
              "ignoredPorts or whitelistedIPs are seen again after a restart",
              filterError.c_str());
  return okAnswer("configuration reloaded\n");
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
  // A run of failures is logged once: failing at ticks 1 to 3, writing at 4 and failing at 5 gives
  // lines at 1 and 5.
  metricsFailing_ = !st;
}

}  // namespace tw
