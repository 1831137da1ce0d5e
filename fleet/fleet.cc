#include "fleet/fleet.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/syserror.h"
#include "fleet/block_table.h"
#include "fleet/redis_link.h"
#include "fleet/sentinel_client.h"
#include "fleet/sighting_reporter.h"

namespace tw::fleet {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;
using std::chrono::milliseconds;

// Unblocks made while Redis was out of reach, kept to be sent on reconnect.
constexpr std::size_t kHeldUnblocksMax = 4096;

// What a running count gained since it was last told, which it now is.
std::uint64_t takeSince(std::uint64_t now, std::uint64_t& told) {
  const std::uint64_t since = now - told;
  told = now;
  return since;
}

}  // namespace

// The outbox (what this host must tell the fleet, and what it holds while
// Redis is away) and the fleet thread's loop. The links, the table and the
// reporter are the fleet thread's; the outbox is filled from any thread
// under its lock; the *Reported counters are the main thread's, for its
// tick.
struct Fleet::Impl {
  Impl(FleetSettings s, Blocker& b, EventLogger& l, const Clock& c)
      : settings(std::move(s)),
        logger(l),
        clock(c),
        table(settings, b, c),
        sentinels(settings, l),
        reporter(settings, b, l),
        repeats(settings, c, [this] { notify(); }),
        wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        where(settings.sentinels.empty() ? settings.redis.text() : "the primary for " + settings.master) {}

  const FleetSettings settings;
  EventLogger& logger;
  const Clock& clock;
  BlockTable table;
  SentinelClient sentinels;  // used only when settings.sentinels is set
  SightingReporter reporter;
  RepeatShare repeats;
  UniqueFd wake;
  std::atomic<bool> stopping{false};

  // --- any thread ------------------------------------------------------------
  Mutex outboxMu;
  std::deque<OwnEvent> outbox TW_GUARDED_BY(outboxMu);
  // Written by the fleet thread, read by any.
  std::atomic<std::uint64_t> attempts{0}, connects{0};

  // --- main thread -------------------------------------------------------------
  std::array<std::uint64_t, kRejectReasons> refusedReported{};
  std::uint64_t whitelistedReported = 0;
  std::uint64_t failedReported = 0;
  std::uint64_t tableFailedReported = 0;

  std::thread thread;
  std::promise<void> ended;  // kept by the thread when run() returns
  std::future<void> endedSeen = ended.get_future();

  // --- fleet thread only ---------------------------------------------------
  RedisLink cmd;
  RedisLink sub;
  std::string where;  // the server, for log lines
  // With sentinels: the primary last connected to, and whether one was.
  Endpoint primary;
  bool hadPrimary = false;
  // A sentinel said the primary moved: leave it, and join the new one
  // without a pause.
  bool primaryMoved = false;
  bool sentinelsSilentLogged = false;
  // A lost watch is sought again no sooner than this: each try may cost a
  // timeout per sentinel, on the thread that sends the outbox.
  SteadyTime nextWatchTry{};
  bool outageLogged = false;
  // This host's blocks that are on, with their ends, to publish again after
  // a reconnect (Redis may have restarted empty, or missed them while out
  // of reach).
  std::unordered_map<Unit, std::int64_t, UnitHash> ownBlocks;
  std::vector<Unit> heldUnblocks;
  SteadyTime nextHealthCheck{};

  void notify() {
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }

  void push(OwnEvent e) {
    {
      MutexLock lock(outboxMu);
      outbox.push_back(e);
    }
    notify();
  }

  Credentials login() const { return {settings.user, settings.password, settings.passwordFile}; }

  // --- connection ----------------------------------------------------------
  Status connect() {
    if (!settings.sentinels.empty()) return connectThroughSentinels();
    auto c = RedisLink::open(settings.redis, login(), settings.ioTimeout);
    if (!c) return c.error();
    auto s = RedisLink::open(settings.redis, login(), settings.ioTimeout);
    if (!s) return s.error();
    cmd = std::move(c).value();
    sub = std::move(s).value();
    return sub.subscribe("SUBSCRIBE", table.channel());
  }

  // The command connection is the one that answered ROLE as the primary;
  // the subscription goes to the same server. The watch on a sentinel
  // outlives both, so that the word of a new primary reaches a host that
  // is waiting to retry.
  Status connectThroughSentinels() {
    auto found = sentinels.locate(login(), settings.ioTimeout);
    if (!found) {
      // Sentinels all silent while the outage line already named the
      // primary: worth a line of its own, once, since no failover can
      // reach this host until one answers.
      if (sentinels.noneAnswered() && outageLogged && !sentinelsSilentLogged)
        logger.print("fleet: %s; retrying", found.error().message().c_str());
      sentinelsSilentLogged = sentinels.noneAnswered();
      return found.error();
    }
    sentinelsSilentLogged = false;
    const Endpoint at = found.value().at;
    if (hadPrimary && !(at == primary))
      logger.print("fleet: redis primary for %s moved from %s to %s", settings.master.c_str(),
                   primary.text().c_str(), at.text().c_str());
    primary = at;
    hadPrimary = true;
    where = at.text();
    auto s = RedisLink::open(at, login(), settings.ioTimeout);
    if (!s) return s.error();
    cmd = std::move(found.value().link);
    sub = std::move(s).value();
    nextWatchTry = SteadyTime{};  // a sentinel has just answered
    watchSentinel();
    return sub.subscribe("SUBSCRIBE", table.channel());
  }

  void watchSentinel() {
    const SteadyTime now = std::chrono::steady_clock::now();
    if (sentinels.watching() || now < nextWatchTry) return;
    if (!sentinels.watch()) nextWatchTry = now + settings.maxBackoff;
  }

  // What the watched sentinel said; true when the primary moved.
  bool readSentinelNews() {
    auto moved = sentinels.readNews(primary);
    return moved && moved.value();
  }

  void disconnect() {
    cmd.close();
    sub.close();
  }

  void lose(const Error& e) {
    if (!outageLogged) {
      logger.print("Cannot reach redis at %s: %s; retrying", where.c_str(), e.message().c_str());
      outageLogged = true;
    }
    disconnect();
  }

  // Waits for `d` or until stop is asked.
  void pause(milliseconds d) {
    const SteadyTime until = std::chrono::steady_clock::now() + d;
    while (!stopping.load()) {
      const auto left = std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p[2] = {{wake.get(), POLLIN, 0}, {sentinels.watchFd(), POLLIN, 0}};
      (void)::poll(p, 2, static_cast<int>(left.count()) + 1);
      drainWake();
      // Word of a new primary ends the pause: it is where to go now.
      if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) && readSentinelNews()) return;
      // Nothing is sent while out of reach; sightings wait for no one.
      reporter.discard();
      takeOutboxOffline();
    }
  }

  void drainWake() {
    std::uint64_t n = 0;
    while (::read(wake.get(), &n, sizeof n) > 0) {
    }
  }

  // Out of reach: remember what must be told once connected again.
  void takeOutboxOffline() {
    std::deque<OwnEvent> events;
    {
      MutexLock lock(outboxMu);
      events.swap(outbox);
    }
    for (const OwnEvent& e : events) remember(e);
  }

  void remember(const OwnEvent& e) {
    if (e.kind == MessageKind::kBlock) {
      ownBlocks[e.ip] = e.endUnixMs;
      return;
    }
    ownBlocks.erase(e.ip);
    if (heldUnblocks.size() < kHeldUnblocksMax) heldUnblocks.push_back(e.ip);
  }

  Status sendOutbox() {
    std::deque<OwnEvent> taken;
    {
      MutexLock lock(outboxMu);
      taken.swap(outbox);
    }
    if (Status st = repeats.send(cmd); !st) return st;
    if (taken.empty()) return ok();
    std::vector<OwnEvent> events(taken.begin(), taken.end());
    // Remembered first: if the round trip fails, the reconnect sends them.
    for (const OwnEvent& e : events) remember(e);
    if (Status st = table.publish(cmd, events); !st) return st;
    heldUnblocks.clear();
    return ok();
  }

  // After every connect: this host's active blocks go out again, then the
  // fleet's table is applied. The subscription is already on, so nothing
  // published meanwhile is missed.
  Status onConnected() {
    const std::int64_t now = unixMs(clock.now().wall);
    std::vector<OwnEvent> again;
    for (auto it = ownBlocks.begin(); it != ownBlocks.end();) {
      if (it->second <= now) {
        it = ownBlocks.erase(it);
        continue;
      }
      again.push_back({MessageKind::kBlock, it->first, it->second});
      ++it;
    }
    for (const Unit& ip : heldUnblocks) again.push_back({MessageKind::kUnblock, ip, 0});
    if (Status st = table.publish(cmd, again); !st) return st;
    heldUnblocks.clear();
    if (Status st = sendOutbox(); !st) return st;
    if (Status st = table.apply(cmd); !st) return st;
    return repeats.load(cmd);
  }

  Status healthCheck() {
    Args a;
    a.add("PING");
    auto replies = cmd.roundTrip({a});
    if (!replies) return replies.error();
    // A server that answers with an error (still loading its data, asking
    // for a login it was not given) is not one this host is joined to.
    const redisReply* r = replies.value()[0].get();
    if (r->type == REDIS_REPLY_ERROR) return Error("health check answered: " + replyError(r));
    return ok();
  }

  // --- the thread ------------------------------------------------------------
  // The backoff grows with every failed attempt and with every connection
  // lost before it lasted one health-check period, and every loss is
  // followed by a pause: a server (or a member with the right to kill
  // clients) that drops each connection right after it is made costs one
  // join per backoff step, not one per round trip, each of which would
  // publish this host's blocks again and read the whole table.
  void run() {
    milliseconds backoff = settings.firstBackoff;
    SteadyTime connectedAt{};
    bool lasted = false;
    auto lost = [&](const Error& e) {
      lose(e);
      pause(backoff);
      backoff = std::min(backoff * 2, settings.maxBackoff);
    };
    while (!stopping.load()) {
      if (!cmd) {
        takeOutboxOffline();
        reporter.discard();
        attempts.fetch_add(1, std::memory_order_relaxed);
        if (Status st = connect(); !st) {
          lost(st.error());
          continue;
        }
        outageLogged = false;
        logger.print("Connected to redis at %s as fleet host %s", where.c_str(), settings.name.c_str());
        if (Status st = onConnected(); !st) {
          lost(st.error());
          continue;
        }
        connects.fetch_add(1, std::memory_order_relaxed);
        connectedAt = std::chrono::steady_clock::now();
        lasted = false;
        nextHealthCheck = connectedAt + settings.healthCheck;
      }
      if (Status st = step(); !st) {
        lost(st.error());
        continue;
      }
      if (primaryMoved) {
        primaryMoved = false;
        disconnect();
        continue;
      }
      if (!lasted && std::chrono::steady_clock::now() - connectedAt >= settings.healthCheck) {
        lasted = true;
        backoff = settings.firstBackoff;
      }
    }
    disconnect();
  }

  // One wait and what it brought.
  Status step() {
    SteadyTime now = std::chrono::steady_clock::now();
    SteadyTime until = nextHealthCheck;
    if (reporter.pending()) until = std::min(until, reporter.lastReport() + kReportPeriod);
    const auto wait = std::chrono::duration_cast<milliseconds>(until - now).count();
    pollfd fds[3] = {{sub.fd(), POLLIN, 0}, {wake.get(), POLLIN, 0}, {sentinels.watchFd(), POLLIN, 0}};
    const int ready = ::poll(fds, 3, wait <= 0 ? 0 : static_cast<int>(wait) + 1);
    if (ready < 0 && errno != EINTR) return Error("poll: " + sysErrorText(errno));
    if (fds[1].revents & POLLIN) drainWake();
    if (stopping.load()) return ok();
    if ((fds[2].revents & (POLLIN | POLLHUP | POLLERR)) && readSentinelNews()) {
      primaryMoved = true;
      return ok();
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (Status st = sub.readPushed([this](const redisReply& r) { table.pushed(r); }); !st) return st;
    }
    if (Status st = sendOutbox(); !st) return st;
    now = std::chrono::steady_clock::now();
    if (reporter.pending() && now - reporter.lastReport() >= kReportPeriod) {
      if (Status st = reporter.report(cmd); !st) return st;
    }
    if (now >= nextHealthCheck) {
      nextHealthCheck = now + settings.healthCheck;
      if (Status st = healthCheck(); !st) return st;
      if (!settings.sentinels.empty()) watchSentinel();
    }
    return ok();
  }
};

Fleet::Fleet(FleetSettings settings, Blocker& blocker, EventLogger& logger, const Clock& clock)
    : impl_(std::make_unique<Impl>(std::move(settings), blocker, logger, clock)) {}

Fleet::~Fleet() { stop(); }

void Fleet::start() {
  if (impl_->thread.joinable()) return;
  impl_->ended = std::promise<void>();
  impl_->endedSeen = impl_->ended.get_future();
  impl_->thread = std::thread([this] {
    impl_->run();
    impl_->ended.set_value();
  });
}

void Fleet::stop() {
  impl_->stopping.store(true);
  impl_->notify();
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool Fleet::stopWithin(std::chrono::steady_clock::duration limit) {
  impl_->stopping.store(true);
  impl_->notify();
  if (!impl_->thread.joinable()) return true;
  if (impl_->endedSeen.wait_for(limit) != std::future_status::ready) return false;
  impl_->thread.join();
  return true;
}

void Fleet::blockStarted(const Unit& ip, BlockOrigin origin, std::chrono::system_clock::time_point until) {
  // What this host applied for others is theirs to publish.
  if (origin == BlockOrigin::kFleet) return;
  // The others take no block longer than blockDuration (maxBlockDuration
  // with repeatOffenders; and a little), so an operator's longer block is
  // shared for that long.
  const auto longest = impl_->clock.now().wall + impl_->settings.longestBlock();
  impl_->push({MessageKind::kBlock, ip, unixMs(std::min(until, longest))});
}

Blocker::HistoryShare* Fleet::historyShare() { return &impl_->repeats; }

void Fleet::blockLifted(const Unit& ip, BlockOrigin origin) {
  if (origin != BlockOrigin::kOperator) return;
  impl_->push({MessageKind::kUnblock, ip, 0});
}

void Fleet::counted(const Unit& ip) {
  if (impl_->reporter.offer(ip)) impl_->notify();
}

void Fleet::reportTick() {
  Impl& m = *impl_;
  std::string reasons;
  std::uint64_t total = 0;
  for (std::size_t i = 1; i < kRejectReasons; ++i) {
    const std::uint64_t since = takeSince(m.table.refused(static_cast<Reject>(i)), m.refusedReported[i]);
    if (since == 0) continue;
    total += since;
    if (!reasons.empty()) reasons += ", ";
    reasons += rejectName(static_cast<Reject>(i));
    reasons += ' ';
    reasons += std::to_string(since);
  }
  if (total > 0)
    m.logger.print("Fleet messages refused since the last tick: %llu (%s)", static_cast<unsigned long long>(total),
                   reasons.c_str());
  if (const std::uint64_t n = takeSince(m.table.whitelisted(), m.whitelistedReported))
    m.logger.print("Fleet blocks of whitelisted addresses refused since the last tick: %llu",
                   static_cast<unsigned long long>(n));
  if (const std::uint64_t n = takeSince(m.reporter.failedReports(), m.failedReported))
    m.logger.print("Fleet counting failed since the last tick: %llu batches (last error: %s)",
                   static_cast<unsigned long long>(n), m.reporter.lastFailure().c_str());
  if (const std::uint64_t n = takeSince(m.table.failedRequests(), m.tableFailedReported))
    m.logger.print("Fleet table failed since the last tick: %llu requests (last error: %s)",
                   static_cast<unsigned long long>(n), m.table.lastFailure().c_str());
}

FleetCounters Fleet::counters() const {
  const Impl& m = *impl_;
  FleetCounters c;
  c.attempts = m.attempts.load();
  c.connects = m.connects.load();
  c.published = m.table.published();
  c.applied = m.table.applied();
  c.lifted = m.table.lifted();
  c.refused = m.table.refusedTotal();
  c.whitelisted = m.table.whitelisted();
  c.reports = m.reporter.reports();
  c.crossed = m.reporter.crossed();
  c.failedReports = m.reporter.failedReports();
  c.failedTableRequests = m.table.failedRequests();
  c.sightingsDropped = m.reporter.dropped();
  return c;
}

}  // namespace tw::fleet
