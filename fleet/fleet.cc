#include "fleet/fleet.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/ipv4_text.h"
#include "common/syserror.h"
#include "common/text.h"

namespace tw::fleet {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;
using std::chrono::milliseconds;

// One report round trip carries at most this many sources; more wait for
// the next period.
constexpr std::size_t kReportBatch = 8192;
// The sources reported within kReportAgain are remembered in a table of
// 2^kRecentBits slots of 8 bytes (128 KiB, so that it mostly stays in
// cache); a source whose slot another took is simply reported once more.
constexpr unsigned kRecentBits = 14;
// Unblocks made while Redis was out of reach, kept to be sent on reconnect.
constexpr std::size_t kHeldUnblocksMax = 4096;
// The fleet's table is read in pages of about this many entries (the
// server's hint; a page of 1,000 entries is about 100 KiB of replies).
constexpr std::size_t kTablePageEntries = 1000;
// At most this many pages per join: the server hands out the cursor, and one
// that never comes back to 0 must not hold the fleet thread for ever. Room
// for ten million entries, far above any table of active blocks.
constexpr std::size_t kTablePagesMax = 10'000;

constexpr std::size_t kReasons = static_cast<std::size_t>(Reject::kExtraField) + 1;

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;
struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

timeval toTimeval(milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(ms.count() % 1000 * 1000);
  return tv;
}

// hiredis's error texts quote what the server sent (a protocol error names
// the byte it choked on), so they are escaped like any text from outside.
std::string contextError(const redisContext* c) {
  if (c == nullptr) return "out of memory";
  if (c->err == REDIS_ERR_EOF) return "connection closed by the server";
  if (c->err == REDIS_ERR_IO && c->errstr[0] == '\0') return sysErrorText(errno);
  return printableText(c->errstr);
}

// An error reply, as it may go into a log line: the server, or anyone who
// can make it echo a text, chooses its bytes.
std::string replyError(const redisReply* r) { return printableText(std::string_view(r->str, r->len)); }

std::int64_t unixMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

// Argument vectors for hiredis, built from views without copying.
struct Args {
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  Args& add(std::string_view s) {
    argv.push_back(s.data());
    lens.push_back(s.size());
    return *this;
  }
  int count() const { return static_cast<int>(argv.size()); }
  // hiredis takes the vector as non-const; it does not write to it.
  const char** data() const { return const_cast<const char**>(argv.data()); }
};

}  // namespace

struct Fleet::Impl {
  Impl(FleetSettings s, Blocker& b, EventLogger& l, const Clock& c)
      : settings(std::move(s)),
        blocker(b),
        logger(l),
        clock(c),
        where(settings.redis.text()),
        blocksKey(settings.prefix + ":blocks"),
        channel(settings.prefix + ":events"),
        seenPrefix(settings.prefix + ":seen:"),
        sightings(kSightingCapacity),
        wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    const auto secs = std::chrono::ceil<std::chrono::seconds>(settings.blockDuration).count();
    seenTtl = std::to_string(std::max<std::int64_t>(1, secs));
    maxHostsText = std::to_string(settings.maxHosts);
  }

  // --- shared with other threads -------------------------------------------
  struct Event {
    MessageKind kind;
    std::uint32_t ip;
    std::int64_t endUnixMs;
  };

  const FleetSettings settings;
  Blocker& blocker;
  EventLogger& logger;
  const Clock& clock;
  const std::string where;
  const std::string blocksKey;
  const std::string channel;
  const std::string seenPrefix;
  std::string seenTtl;
  std::string maxHostsText;

  SightingRing sightings;
  // Set by the fleet thread when it has drained the ring; the capture thread
  // wakes it only on that edge, so a flood costs one eventfd write per batch.
  std::atomic<bool> sightingWakeArmed{true};
  UniqueFd wake;
  std::atomic<bool> stopping{false};

  Mutex outboxMu;
  std::deque<Event> outbox TW_GUARDED_BY(outboxMu);

  std::array<std::atomic<std::uint64_t>, kReasons> refusedBy{};
  std::array<std::uint64_t, kReasons> refusedReported{};  // main thread
  std::atomic<std::uint64_t> whitelisted{0};
  std::uint64_t whitelistedReported = 0;  // main thread
  std::atomic<std::uint64_t> attempts{0}, connects{0}, published{0}, applied{0}, lifted{0}, reports{0}, crossed{0};
  // Report round trips the server answered with an error, and its latest
  // text (escaped), for the main thread's tick.
  std::atomic<std::uint64_t> failedReports{0};
  std::uint64_t failedReported = 0;  // main thread
  Mutex failedMu;
  std::string lastFailure TW_GUARDED_BY(failedMu);

  std::thread thread;

  // --- fleet thread only ---------------------------------------------------
  Context cmd;
  Context sub;
  bool outageLogged = false;
  // This host's blocks that are on, with their ends, to publish again after
  // a reconnect (Redis may have restarted empty, or missed them while out
  // of reach).
  std::unordered_map<std::uint32_t, std::int64_t> ownBlocks;
  std::vector<std::uint32_t> heldUnblocks;
  struct RecentReport {
    std::uint32_t ip = 0;
    std::uint32_t atMs = 0;
  };
  const SteadyTime startedAt = std::chrono::steady_clock::now();
  std::vector<RecentReport> recent = std::vector<RecentReport>(std::size_t{1} << kRecentBits);
  std::vector<std::uint32_t> due;
  std::string keyText;
  std::vector<std::uint32_t> batch = std::vector<std::uint32_t>(kReportBatch);
  SteadyTime lastReport{};
  SteadyTime nextHealthCheck{};

  void notify() {
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }

  void push(Event e) {
    {
      MutexLock lock(outboxMu);
      outbox.push_back(e);
    }
    notify();
  }

  TimeWindow window() const {
    const auto ahead = std::chrono::duration_cast<milliseconds>(settings.blockDuration) + settings.clockMargin;
    return {unixMs(clock.now().wall), std::max<std::int64_t>(0, ahead.count())};
  }

  void refuse(Reject r) { refusedBy[static_cast<std::size_t>(r)].fetch_add(1, std::memory_order_relaxed); }

  // --- connection ----------------------------------------------------------
  Result<Context> open() const {
    const timeval tv = toTimeval(settings.ioTimeout);
    Context c(settings.redis.unixPath.empty()
                  ? redisConnectWithTimeout(settings.redis.host.c_str(), settings.redis.port, tv)
                  : redisConnectUnixWithTimeout(settings.redis.unixPath.c_str(), tv));
    if (!c || c->err) return Error(contextError(c.get()));
    if (redisSetTimeout(c.get(), tv) != REDIS_OK) return Error(contextError(c.get()));
    std::string password = settings.password;
    if (!settings.passwordFile.empty()) {
      auto read = readPasswordFile(settings.passwordFile);
      if (!read) return read.error();
      password = std::move(read).value();
    }
    if (!password.empty()) {
      Args a;
      a.add("AUTH");
      if (!settings.user.empty()) a.add(settings.user);
      a.add(password);
      Reply r(static_cast<redisReply*>(redisCommandArgv(c.get(), a.count(), a.data(), a.lens.data())));
      if (!r) return Error(contextError(c.get()));
      if (r->type == REDIS_REPLY_ERROR) {
        const std::string who = settings.user.empty() ? "the default user" : "user " + settings.user;
        return Error("authentication as " + who + " refused: " + replyError(r.get()));
      }
    }
    return c;
  }

  Status connect() {
    auto c = open();
    if (!c) return c.error();
    auto s = open();
    if (!s) return s.error();
    cmd = std::move(c).value();
    sub = std::move(s).value();
    Args a;
    a.add("SUBSCRIBE").add(channel);
    if (redisAppendCommandArgv(sub.get(), a.count(), a.data(), a.lens.data()) != REDIS_OK)
      return Error(contextError(sub.get()));
    void* raw = nullptr;
    if (redisGetReply(sub.get(), &raw) != REDIS_OK) return Error(contextError(sub.get()));
    Reply r(static_cast<redisReply*>(raw));
    if (r->type == REDIS_REPLY_ERROR) return Error("subscribe refused: " + replyError(r.get()));
    return ok();
  }

  void disconnect() {
    cmd.reset();
    sub.reset();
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
      pollfd p{wake.get(), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(left.count()) + 1);
      drainWake();
      // Nothing is sent while out of reach; sightings wait for no one.
      discardSightings();
      takeOutboxOffline();
    }
  }

  void drainWake() {
    std::uint64_t n = 0;
    while (::read(wake.get(), &n, sizeof n) > 0) {
    }
  }

  void discardSightings() {
    while (sightings.popInto(batch.data(), batch.size()) > 0) {
    }
    sightingWakeArmed.store(true, std::memory_order_release);
  }

  // Out of reach: remember what must be told once connected again.
  void takeOutboxOffline() {
    std::deque<Event> events;
    {
      MutexLock lock(outboxMu);
      events.swap(outbox);
    }
    for (const Event& e : events) remember(e);
  }

  void remember(const Event& e) {
    if (e.kind == MessageKind::kBlock) {
      ownBlocks[e.ip] = e.endUnixMs;
      return;
    }
    ownBlocks.erase(e.ip);
    if (heldUnblocks.size() < kHeldUnblocksMax) heldUnblocks.push_back(e.ip);
  }

  // --- commands ------------------------------------------------------------
  // Sends every queued command, then reads one reply per command, in order.
  Result<std::vector<Reply>> roundTrip(const std::vector<Args>& commands) {
    for (const Args& a : commands)
      if (redisAppendCommandArgv(cmd.get(), a.count(), a.data(), a.lens.data()) != REDIS_OK)
        return Error(contextError(cmd.get()));
    std::vector<Reply> replies;
    replies.reserve(commands.size());
    for (std::size_t i = 0; i < commands.size(); ++i) {
      void* raw = nullptr;
      if (redisGetReply(cmd.get(), &raw) != REDIS_OK) return Error(contextError(cmd.get()));
      replies.emplace_back(static_cast<redisReply*>(raw));
    }
    return replies;
  }

  // Publishes and records in the table: a block with its message as the
  // table's value, so a host that reads the table later checks it exactly
  // as it checks the channel.
  Status publish(const std::vector<Event>& events) {
    if (events.empty()) return ok();
    // Texts first, so the views the argument vectors hold stay put.
    std::vector<std::string> texts;
    texts.reserve(events.size() * 2);
    std::vector<Args> cmds;
    for (const Event& e : events) {
      Ipv4TextBuffer buf;
      texts.emplace_back(ipv4Text(e.ip, buf));
      texts.push_back(e.kind == MessageKind::kBlock ? encodeBlock(e.ip, e.endUnixMs, settings.name)
                                                    : encodeUnblock(e.ip, settings.name));
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
      const std::string& field = texts[2 * i];
      const std::string& message = texts[2 * i + 1];
      Args store;
      if (events[i].kind == MessageKind::kBlock)
        store.add("HSET").add(blocksKey).add(field).add(message);
      else
        store.add("HDEL").add(blocksKey).add(field);
      cmds.push_back(std::move(store));
      Args pub;
      pub.add("PUBLISH").add(channel).add(message);
      cmds.push_back(std::move(pub));
    }
    auto replies = roundTrip(cmds);
    if (!replies) return replies.error();
    published.fetch_add(events.size(), std::memory_order_relaxed);
    return ok();
  }

  Status sendOutbox() {
    std::deque<Event> taken;
    {
      MutexLock lock(outboxMu);
      taken.swap(outbox);
    }
    if (taken.empty()) return ok();
    std::vector<Event> events(taken.begin(), taken.end());
    // Remembered first: if the round trip fails, the reconnect sends them.
    for (const Event& e : events) remember(e);
    if (Status st = publish(events); !st) return st;
    heldUnblocks.clear();
    return ok();
  }

  // After every connect: this host's active blocks go out again, then the
  // fleet's table is applied. The subscription is already on, so nothing
  // published meanwhile is missed.
  Status onConnected() {
    const std::int64_t now = unixMs(clock.now().wall);
    std::vector<Event> again;
    for (auto it = ownBlocks.begin(); it != ownBlocks.end();) {
      if (it->second <= now) {
        it = ownBlocks.erase(it);
        continue;
      }
      again.push_back({MessageKind::kBlock, it->first, it->second});
      ++it;
    }
    for (std::uint32_t ip : heldUnblocks) again.push_back({MessageKind::kUnblock, ip, 0});
    if (Status st = publish(again); !st) return st;
    heldUnblocks.clear();
    if (Status st = sendOutbox(); !st) return st;
    return applyTable();
  }

  // The table is read a page at a time, so what a join holds in memory is
  // one page whatever the table's size (a member may write any number of
  // entries), and each page's ended entries are deleted before the next is
  // asked for. Every entry goes through the Blocker, whose bound and
  // whitelist refuse what this host will not apply before anything of it
  // is logged.
  Status applyTable() {
    std::string cursor = "0";
    const std::string count = std::to_string(kTablePageEntries);
    for (std::size_t page = 0; page < kTablePagesMax; ++page) {
      Args a;
      a.add("HSCAN").add(blocksKey).add(cursor).add("COUNT").add(count);
      auto replies = roundTrip({a});
      if (!replies) return replies.error();
      const redisReply* r = replies.value()[0].get();
      // Anything but [cursor, [field, value, ...]] ends the reading: there
      // is nothing to go on from.
      if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 || r->element[0]->type != REDIS_REPLY_STRING ||
          r->element[1]->type != REDIS_REPLY_ARRAY)
        return ok();
      if (Status st = applyPage(*r->element[1]); !st) return st;
      cursor.assign(r->element[0]->str, r->element[0]->len);
      if (cursor == "0") return ok();
    }
    return ok();
  }

  Status applyPage(const redisReply& entries) {
    std::vector<std::string_view> ended;
    const TimeWindow w = window();
    for (std::size_t i = 0; i + 1 < entries.elements; i += 2) {
      const redisReply* field = entries.element[i];
      const redisReply* value = entries.element[i + 1];
      if (field->type != REDIS_REPLY_STRING || value->type != REDIS_REPLY_STRING) continue;
      const std::string_view fieldText(field->str, field->len);
      const ParseResult p = parseMessage(std::string_view(value->str, value->len), w);
      if (p.reject == Reject::kEnded) {
        ended.push_back(fieldText);
        continue;
      }
      Ipv4TextBuffer buf;
      if (p.ok() && (p.message.kind != MessageKind::kBlock || ipv4Text(p.message.ip, buf) != fieldText)) {
        refuse(Reject::kAddress);
        continue;
      }
      handle(p, w.nowUnixMs);
    }
    if (ended.empty()) return ok();
    Args del;
    del.add("HDEL").add(blocksKey);
    for (std::string_view f : ended) del.add(f);
    auto done = roundTrip({del});
    if (!done) return done.error();
    return ok();
  }

  // --- what other hosts say ------------------------------------------------
  void handle(const ParseResult& p, std::int64_t nowMs) {
    if (!p.ok()) {
      refuse(p.reject);
      return;
    }
    const Message& m = p.message;
    if (m.origin == settings.name) return;
    Ipv4TextBuffer buf;
    const std::string_view text = ipv4Text(m.ip, buf);
    // The origin (at most kMaxOriginBytes of a plain character set) and the
    // address fit with room to spare.
    char line[kMaxOriginBytes + 96];
    if (m.kind == MessageKind::kUnblock) {
      if (!blocker.blocks(m.ip)) return;
      std::snprintf(line, sizeof line, "Fleet host %s unblocked IP %.*s", m.origin.c_str(), printfLen(text),
                    text.data());
      // Only a block this host applied for the fleet: what it detected
      // itself and what its operator asked for stay.
      if (blocker.unblockForFleet(m.ip, line)) lifted.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // Already blocked here: the block holds, and its repeat would only log.
    if (blocker.blocks(m.ip)) return;
    const Duration left = std::chrono::milliseconds(m.endUnixMs - nowMs);
    std::snprintf(line, sizeof line, "Fleet host %s blocked IP %.*s; applying it here for %lld s", m.origin.c_str(),
                  printfLen(text), text.data(),
                  static_cast<long long>(std::chrono::ceil<std::chrono::seconds>(left).count()));
    // The line naming the origin is written by the Blocker once it has
    // admitted the block, so a refused one logs nothing but its count.
    switch (blocker.block(m.ip, BlockOrigin::kFleet, left, line)) {
      case BlockOutcome::kBlocked:
        applied.fetch_add(1, std::memory_order_relaxed);
        break;
      case BlockOutcome::kRefusedWhitelisted:
        whitelisted.fetch_add(1, std::memory_order_relaxed);
        break;
      case BlockOutcome::kRepeat:
      case BlockOutcome::kRefusedAtBound:  // counted by the Blocker, as a local one
        break;
    }
  }

  Status readSubscription() {
    if (redisBufferRead(sub.get()) != REDIS_OK) return Error(contextError(sub.get()));
    for (;;) {
      void* raw = nullptr;
      if (redisGetReplyFromReader(sub.get(), &raw) != REDIS_OK) return Error(contextError(sub.get()));
      if (raw == nullptr) return ok();
      Reply r(static_cast<redisReply*>(raw));
      if (r->type != REDIS_REPLY_ARRAY || r->elements != 3) continue;
      const redisReply* kind = r->element[0];
      const redisReply* payload = r->element[2];
      if (kind->type != REDIS_REPLY_STRING || std::string_view(kind->str, kind->len) != "message") continue;
      if (payload->type != REDIS_REPLY_STRING) {
        refuse(Reject::kVersion);
        continue;
      }
      const TimeWindow w = window();
      handle(parseMessage(std::string_view(payload->str, payload->len), w), w.nowUnixMs);
    }
  }

  // --- counting ------------------------------------------------------------
  // One round trip for a whole batch: the server adds this host to each
  // source's set and renews its expiry, and answers only with the sources
  // whose set has grown past maxHosts (position in the batch, then the
  // count). One command per batch, and a reply the size of what crossed,
  // rather than three commands and three replies per source, keeps
  // counting on this host to a small share of a counted attempt's cost.
  // A key that holds something other than a set (a member may write one)
  // is skipped, so it costs only its own source's count, not the batch's;
  // any other error ends the script and fails the batch.
  static constexpr const char* kCountScript =
      "local out = {} local limit = tonumber(ARGV[3]) "
      "for i, k in ipairs(KEYS) do "
      "local added = redis.pcall('SADD', k, ARGV[1]) "
      "if type(added) == 'number' then "
      "redis.call('EXPIRE', k, ARGV[2]) "
      "local n = redis.call('SCARD', k) "
      "if n > limit then out[#out + 1] = i - 1 out[#out + 1] = n end "
      "elseif string.sub(added.err, 1, 9) ~= 'WRONGTYPE' then return added end "
      "end return out";

  // Whether `ip` was reported within kReportAgain: a direct-mapped table, so
  // remembering costs no allocation; a collision only means one more report.
  bool reportedRecently(std::uint32_t ip, SteadyTime now) {
    // Milliseconds since this unit started, never 0 (0 marks a free slot).
    const auto ms = static_cast<std::uint32_t>(
        std::chrono::duration_cast<milliseconds>(now - startedAt).count() + 1);
    RecentReport& slot = recent[(ip * 2654435761u) >> (32 - kRecentBits)];
    const auto again = static_cast<std::uint32_t>(std::chrono::duration_cast<milliseconds>(kReportAgain).count());
    if (slot.ip == ip && slot.atMs != 0 && ms - slot.atMs < again) return true;
    slot = {ip, ms};
    return false;
  }

  Status report() {
    const SteadyTime now = std::chrono::steady_clock::now();
    std::size_t n = sightings.popInto(batch.data(), batch.size());
    if (sightings.empty()) sightingWakeArmed.store(true, std::memory_order_release);
    lastReport = now;
    if (settings.maxHosts <= 0 || n == 0) return ok();
    due.clear();
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t ip = batch[i];
      // A blocked source is reported all the same: asking the Blocker here
      // would take its lock once per source, and a crossing is checked
      // against it below.
      if (reportedRecently(ip, now)) continue;
      due.push_back(ip);
    }
    if (due.empty()) return ok();
    // The keys side by side in one buffer, so the argument vector's views
    // stay put and nothing is allocated per source.
    keyText.clear();
    Ipv4TextBuffer buf;
    std::vector<std::size_t> ends;
    ends.reserve(due.size());
    for (std::uint32_t ip : due) {
      keyText += seenPrefix;
      keyText += ipv4Text(ip, buf);
      ends.push_back(keyText.size());
    }
    const std::string keyCount = std::to_string(due.size());
    Args a;
    a.add("EVAL").add(kCountScript).add(keyCount);
    std::size_t start = 0;
    for (std::size_t end : ends) {
      a.add(std::string_view(keyText).substr(start, end - start));
      start = end;
    }
    a.add(settings.name).add(seenTtl).add(maxHostsText);
    auto replies = roundTrip({a});
    if (!replies) return replies.error();
    reports.fetch_add(1, std::memory_order_relaxed);
    const redisReply* r = replies.value()[0].get();
    // The server answered, so the connection holds: an error is this
    // batch's failure (a script not allowed, a server out of memory), and
    // dropping the connection for it would drop the other sources too.
    if (r->type == REDIS_REPLY_ERROR) {
      failBatch(*r);
      return ok();
    }
    if (r->type != REDIS_REPLY_ARRAY) return ok();
    for (std::size_t i = 0; i + 1 < r->elements; i += 2) {
      const redisReply* at = r->element[i];
      const redisReply* hosts = r->element[i + 1];
      if (at->type != REDIS_REPLY_INTEGER || hosts->type != REDIS_REPLY_INTEGER) continue;
      if (at->integer < 0 || static_cast<std::size_t>(at->integer) >= due.size()) continue;
      const std::uint32_t ip = due[static_cast<std::size_t>(at->integer)];
      if (blocker.blocks(ip)) continue;
      const std::string_view text = ipv4Text(ip, buf);
      logger.print("IP %.*s was seen by %lld hosts of the fleet (more than %lld), blocking it on every host",
                   printfLen(text), text.data(), hosts->integer, static_cast<long long>(settings.maxHosts));
      if (blocker.block(ip, BlockOrigin::kDetected) == BlockOutcome::kBlocked)
        crossed.fetch_add(1, std::memory_order_relaxed);
    }
    return ok();
  }

  void failBatch(const redisReply& r) {
    {
      MutexLock lock(failedMu);
      lastFailure = replyError(&r);
    }
    failedReports.fetch_add(1, std::memory_order_relaxed);
  }

  Status healthCheck() {
    Args a;
    a.add("PING");
    auto replies = roundTrip({a});
    if (!replies) return replies.error();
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
        discardSightings();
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
    const bool pending = !sightings.empty();
    if (pending) until = std::min(until, lastReport + kReportPeriod);
    const auto wait = std::chrono::duration_cast<milliseconds>(until - now).count();
    pollfd fds[2] = {{sub->fd, POLLIN, 0}, {wake.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, wait <= 0 ? 0 : static_cast<int>(wait) + 1);
    if (ready < 0 && errno != EINTR) return Error("poll: " + sysErrorText(errno));
    if (fds[1].revents & POLLIN) drainWake();
    if (stopping.load()) return ok();
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (Status st = readSubscription(); !st) return st;
    }
    if (Status st = sendOutbox(); !st) return st;
    now = std::chrono::steady_clock::now();
    if (!sightings.empty() && now - lastReport >= kReportPeriod) {
      if (Status st = report(); !st) return st;
    }
    if (now >= nextHealthCheck) {
      nextHealthCheck = now + settings.healthCheck;
      if (Status st = healthCheck(); !st) return st;
    }
    return ok();
  }
};

Fleet::Fleet(FleetSettings settings, Blocker& blocker, EventLogger& logger, const Clock& clock)
    : impl_(std::make_unique<Impl>(std::move(settings), blocker, logger, clock)) {}

Fleet::~Fleet() { stop(); }

void Fleet::start() {
  if (impl_->thread.joinable()) return;
  impl_->thread = std::thread([this] { impl_->run(); });
}

void Fleet::stop() {
  impl_->stopping.store(true);
  impl_->notify();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void Fleet::blockStarted(std::uint32_t ip, BlockOrigin origin, std::chrono::system_clock::time_point until) {
  // What this host applied for others is theirs to publish.
  if (origin == BlockOrigin::kFleet) return;
  // The others take no block longer than blockDuration (and a little), so an
  // operator's longer block is shared for that long.
  const auto longest = impl_->clock.now().wall + impl_->settings.blockDuration;
  impl_->push({MessageKind::kBlock, ip, unixMs(std::min(until, longest))});
}

void Fleet::blockLifted(std::uint32_t ip, BlockOrigin origin) {
  if (origin != BlockOrigin::kOperator) return;
  impl_->push({MessageKind::kUnblock, ip, 0});
}

void Fleet::counted(std::uint32_t ip) {
  (void)impl_->sightings.push(ip);
  if (impl_->sightingWakeArmed.load(std::memory_order_relaxed) &&
      impl_->sightingWakeArmed.exchange(false, std::memory_order_acq_rel))
    impl_->notify();
}

void Fleet::reportTick() {
  Impl& m = *impl_;
  std::string reasons;
  std::uint64_t total = 0;
  for (std::size_t i = 1; i < kReasons; ++i) {
    const std::uint64_t now = m.refusedBy[i].load(std::memory_order_relaxed);
    const std::uint64_t since = now - m.refusedReported[i];
    m.refusedReported[i] = now;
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
  const std::uint64_t wl = m.whitelisted.load(std::memory_order_relaxed);
  if (wl != m.whitelistedReported)
    m.logger.print("Fleet blocks of whitelisted addresses refused since the last tick: %llu",
                   static_cast<unsigned long long>(wl - m.whitelistedReported));
  m.whitelistedReported = wl;
  const std::uint64_t failed = m.failedReports.load(std::memory_order_relaxed);
  if (failed != m.failedReported) {
    std::string last;
    {
      MutexLock lock(m.failedMu);
      last = m.lastFailure;
    }
    m.logger.print("Fleet counting failed since the last tick: %llu batches (last error: %s)",
                   static_cast<unsigned long long>(failed - m.failedReported), last.c_str());
  }
  m.failedReported = failed;
}

FleetCounters Fleet::counters() const {
  const Impl& m = *impl_;
  FleetCounters c;
  c.attempts = m.attempts.load();
  c.connects = m.connects.load();
  c.published = m.published.load();
  c.applied = m.applied.load();
  c.lifted = m.lifted.load();
  for (const auto& r : m.refusedBy) c.refused += r.load();
  c.whitelisted = m.whitelisted.load();
  c.reports = m.reports.load();
  c.crossed = m.crossed.load();
  c.failedReports = m.failedReports.load();
  c.sightingsDropped = m.sightings.dropped();
  return c;
}

}  // namespace tw::fleet
