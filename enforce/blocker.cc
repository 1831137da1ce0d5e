#include "enforce/blocker.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "common/ipv4_text.h"
#include "common/unit.h"
#include "common/text.h"
#include "common/timefmt.h"
#include "enforce/block_step.h"

namespace tw {

namespace {

std::size_t boundOf(std::int64_t configured) {
  if (configured <= 0) return static_cast<std::size_t>(kDefaultMaxActiveBlocks);
  return static_cast<std::size_t>(configured);
}

}  // namespace

const char* blockOriginName(BlockOrigin origin) {
  switch (origin) {
    case BlockOrigin::kDetected:
      return "detected";
    case BlockOrigin::kOperator:
      return "operator";
    case BlockOrigin::kFleet:
      return "fleet";
  }
  return "detected";
}

// The backend as the steps see it: every operation passes through, and the
// failures and unblocks are counted, whichever step or thread ran them.
class Blocker::Counting final : public Firewall {
 public:
  explicit Counting(Firewall& inner) : inner_(inner) {}
  bool isIPBlocked(const Unit& ip) override { return inner_.isIPBlocked(ip); }
  Status redirect(const Unit& ip) override { return counted(inner_.redirect(ip)); }
  Status drop(const Unit& ip, Duration lasting) override { return counted(inner_.drop(ip, lasting)); }
  Status redirectAndDrop(const Unit& ip, Duration lasting, RedirectNotice& notice) override {
    CountRedirect counting(*this, notice);
    return counted(inner_.redirectAndDrop(ip, lasting, counting));
  }
  Status renewDrop(const Unit& ip, Duration lasting) override { return counted(inner_.renewDrop(ip, lasting)); }
  Status unblock(const Unit& ip) override {
    unblocks.fetch_add(1, std::memory_order_relaxed);
    return counted(inner_.unblock(ip));
  }
  void tick(EventLogger& logger) override { inner_.tick(logger); }
  Result<std::vector<Unit>> droppedAddresses() override { return inner_.droppedAddresses(); }

  std::atomic<std::uint64_t> errors{0};
  std::atomic<std::uint64_t> unblocks{0};

 private:
  class CountRedirect final : public RedirectNotice {
   public:
    CountRedirect(Counting& c, RedirectNotice& next) : c_(c), next_(next) {}
    void redirected(const Status& st) override {
      if (!st) c_.errors.fetch_add(1, std::memory_order_relaxed);
      next_.redirected(st);
    }

   private:
    Counting& c_;
    RedirectNotice& next_;
  };
  Status counted(Status st) {
    if (!st) errors.fetch_add(1, std::memory_order_relaxed);
    return st;
  }
  Firewall& inner_;
};

// Between the pending list and the Blocker's observer: an unblocked address
// loses its record before the observer hears of it.
class Blocker::Forward final : public BlockObserver {
 public:
  explicit Forward(Blocker& b) : b_(b) {}
  void blocked(const Unit& ip) override {
    if (b_.observer_ != nullptr) b_.observer_->blocked(ip);
  }
  void unblocked(const Unit& ip) override {
    {
      MutexLock lock(b_.recordsMu_);
      b_.records_.erase(ip);
    }
    if (b_.observer_ != nullptr) b_.observer_->unblocked(ip);
  }

 private:
  Blocker& b_;
};

Blocker::Blocker(Firewall& firewall, EventLogger& logger, const AppConfig& config, const Clock& clock)
    : firewall_(std::make_unique<Counting>(firewall)),
      logger_(logger),
      clock_(clock),
      forward_(std::make_unique<Forward>(*this)),
      timestampLayout_(config.Logging.TimestampFormat),
      blockDurationNs_(config.BlockDuration.count()),
      maxActiveBlocks_(boundOf(config.MaxActiveBlocks)),
      whitelist_(config.WhitelistedIPs, config.WhitelistedNetworks),
      wideWhitelist_(wideWhitelistOf(config)) {
  MutexLock lock(stepMu_);
  applyRepeatsAndNetworks(config);
}

void Blocker::applyRepeatsAndNetworks(const AppConfig& config) {
  repeats_ = config.RepeatOffenders;
  if (repeats_) {
    if (history_)
      history_->setSettings(*repeats_);
    else
      history_ = std::make_unique<OffenderHistory>(*repeats_, clock_);
    historySeen_.store(history_.get(), std::memory_order_release);
  }
  networks_ = config.NetworkBlocks;
  if (networks_) {
    if (tally_)
      tally_->setSettings(*networks_);
    else
      tally_ = std::make_unique<NetworkTally>(
          *networks_, [this](const Unit& network) { return mayBlockNetwork(network); }, clock_);
    tallySeen_.store(tally_.get(), std::memory_order_release);
  }
}

Blocker::~Blocker() = default;

BlockOutcome Blocker::block(const Unit& ip, BlockOrigin origin, std::optional<Duration> lasting,
                            std::string_view announce, bool ownDecision) {
  return blockWith(ip, origin, lasting, announce, ownDecision, -1);
}

BlockOutcome Blocker::blockDetected(const Unit& ip, std::int64_t attempts, std::string_view note) {
  return blockWith(ip, BlockOrigin::kDetected, std::nullopt, {}, true, attempts, note);
}

BlockOutcome Blocker::blockWith(const Unit& ip, BlockOrigin origin, std::optional<Duration> lasting,
                                std::string_view announce, bool ownDecision, std::int64_t attempts,
                                std::string_view note) {
  std::optional<ScheduledBlock> done;
  {
    MutexLock lock(stepMu_);
    const Duration base = lasting.value_or(Duration(blockDurationNs_.load(std::memory_order_relaxed)));
    Plan plan;
    plan.origin = origin;
    plan.tallied = ownDecision && origin != BlockOrigin::kFleet;
    // Asked under the step lock, so no block step of another thread falls
    // between the look and the decision.
    if (attempts >= 0) {
      plan.decision = decide(ip, base);
      UnitTextBuffer buf;
      const std::string_view text = unitText(ip, buf);
      logger_.print("IP %.*s exceeded scan limit (%lld attempts), blocking for %.0f minutes%s%.*s",
                    printfLen(text), text.data(), static_cast<long long>(attempts),
                    durationMinutes(plan.decision.duration), note.empty() ? "" : " ", printfLen(note), note.data());
      if (plan.decision.timesBefore > 0) logRepeat(ip, plan.decision);
      if (exempt(ip)) return BlockOutcome::kRefusedWhitelisted;
    } else {
      if (exempt(ip)) return BlockOutcome::kRefusedWhitelisted;
      if (origin == BlockOrigin::kFleet && blocks(ip)) return BlockOutcome::kRepeat;
      plan.decision = decide(ip, base);
      // A fleet block's own line comes with its announce, once admitted.
      if (origin != BlockOrigin::kFleet && plan.decision.timesBefore > 0) logRepeat(ip, plan.decision);
    }
    done = blockLocked(ip, plan, announce);
  }
  if (!done) return BlockOutcome::kRefusedAtBound;
  if (!done->fresh) return BlockOutcome::kRepeat;
  if (listener_ != nullptr) listener_->blockStarted(ip, origin, done->unblockAt.wall);
  return BlockOutcome::kBlocked;
}

RepeatDecision Blocker::decide(const Unit& ip, Duration base) {
  if (!repeats_ || blocks(ip)) return {base, 0};
  RepeatDecision d = history_->durationFor(ip, base);
  if (share_ != nullptr) {
    // What another host remembers can lengthen the block, but never past
    // this host's own bound; it never shortens one.
    if (const std::optional<RepeatDecision> other = share_->remembered(ip)) {
      const std::int64_t grown =
          other->duration.count() > repeats_->MaxBlockDuration.count() / repeats_->Factor
              ? repeats_->MaxBlockDuration.count()
              : other->duration.count() * repeats_->Factor;
      const Duration bounded{std::min(grown, repeats_->MaxBlockDuration.count())};
      if (bounded > d.duration) d.duration = bounded;
      d.timesBefore = std::max(d.timesBefore, other->timesBefore);
    }
  }
  return d;
}

void Blocker::logRepeat(const Unit& ip, const RepeatDecision& d) {
  UnitTextBuffer buf;
  const std::string_view text = unitText(ip, buf);
  const std::string lasting = formatDuration(d.duration);
  logger_.print("IP %.*s was blocked %u times before: blocking for %s", printfLen(text), text.data(),
                static_cast<unsigned>(d.timesBefore), lasting.c_str());
}

Blocker::OperatorOutcome Blocker::blockByOperator(const Unit& ip, Duration duration, std::string_view givenAs) {
  using Refusal = OperatorOutcome::Refusal;
  OperatorOutcome out;
  UnitTextBuffer buf;
  const std::string_view text = unitText(ip, buf);
  MutexLock lock(stepMu_);
  if (exempt(ip)) {
    out.refusal = Refusal::kWhitelisted;
    out.why = exemptionOf(ip);
    return out;
  }
  if (duration <= Duration::zero()) {
    out.refusal = Refusal::kNoDuration;
    return out;
  }
  const std::size_t bound = maxActiveBlocks_.load(std::memory_order_relaxed);
  if (!unblockTasks_.admits(ip, bound)) {
    refusedTotal_.fetch_add(1, std::memory_order_relaxed);
    out.refusal = Refusal::kAtBound;
    out.why = "limit of " + std::to_string(bound) + " active blocks reached";
    return out;
  }
  Plan plan;
  plan.origin = BlockOrigin::kOperator;
  plan.replaceEnd = true;
  plan.tallied = true;
  // A duration the operator wrote (--for) is what they asked for and is
  // applied as given; without one, the block is grown as a detected one.
  plan.decision = givenAs.empty() ? decide(ip, duration) : RepeatDecision{duration, 0};
  if (givenAs.empty()) {
    logger_.print("IP %.*s blocked by an operator for %.0f minutes", printfLen(text), text.data(),
                  durationMinutes(plan.decision.duration));
    if (plan.decision.timesBefore > 0) logRepeat(ip, plan.decision);
  } else {
    const std::string given = printableText(givenAs);
    logger_.print("IP %.*s blocked by an operator for %s", printfLen(text), text.data(), given.c_str());
  }
  out.block = *blockLocked(ip, plan);
  // Shared with its new end even when it took over a block in place.
  if (listener_ != nullptr) listener_->blockStarted(ip, BlockOrigin::kOperator, out.block.unblockAt.wall);
  return out;
}

std::optional<Blocker::ScheduledBlock> Blocker::blockLocked(const Unit& ip, const Plan& plan,
                                                            std::string_view announce) {
  const Duration duration = plan.decision.duration;
  // Refusing new blocks at the bound, rather than ending the oldest early,
  // keeps a flood of forged sources from lifting the blocks of real
  // scanners, and costs the flood no firewall command at all.
  if (!unblockTasks_.admits(ip, maxActiveBlocks_.load(std::memory_order_relaxed))) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    refusedTotal_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  if (!announce.empty()) logger_.print("%.*s", printfLen(announce), announce.data());
  if (plan.origin == BlockOrigin::kFleet && plan.decision.timesBefore > 0) logRepeat(ip, plan.decision);
  // Whether the address already has an end here; the sweep can only take
  // it away meanwhile, and only block steps, serialised by stepMu_, add one.
  const bool hadEnd = unblockTasks_.admits(ip, 0);
  // Told before the block step: from the decision on, the address's further
  // attempts are repeats, also those that arrive during the step.
  forward_->blocked(ip);
  const BlockStepResult step = blockIP(*firewall_, ip, logger_, duration);
  if (!step.alreadyBlocked) {
    blocks_.fetch_add(1, std::memory_order_relaxed);
    if (plan.origin == BlockOrigin::kOperator) operatorBlocks_.fetch_add(1, std::memory_order_relaxed);
    if (plan.origin == BlockOrigin::kFleet) fleetBlocks_.fetch_add(1, std::memory_order_relaxed);
  }
  // The block lasts its duration from the end of the block step. An address
  // that already has an unblock pending keeps that one: a second task would
  // delete the drop rule of a later block early. An operator's block sets
  // its own end instead.
  const Timestamp end = addSaturating(clock_.now(), duration);
  const Timestamp at = plan.replaceEnd ? unblockTasks_.reschedule(ip, end) : unblockTasks_.schedule(ip, end);
  // A block found in place that this step gave its end (an operator's new
  // duration, or a block this daemon held no unblock for, as after a
  // restart): its drop follows that end. A repeat that keeps the pending
  // end costs nothing more.
  const bool newEnd = plan.replaceEnd || !hadEnd;
  if (step.alreadyBlocked && newEnd) (void)renewBlock(*firewall_, ip, logger_, duration);
  bool fresh = false;
  {
    MutexLock lock(recordsMu_);
    const Timestamp now = clock_.now();
    auto [it, added] =
        records_.try_emplace(ip, Record{now, plan.origin, now.mono, plan.decision.timesBefore, plan.network});
    fresh = added;
    // A repeat whose probe found the block in place added nothing.
    if (!step.alreadyBlocked) it->second.steppedAt = now.mono;
    // A repeat keeps the first record, unless an operator takes the block over.
    if (!added && plan.origin == BlockOrigin::kOperator) {
      it->second.origin = plan.origin;
      it->second.timesBefore = plan.decision.timesBefore;
    }
  }
  const std::string when = formatTime(timestampLayout_, at.wall);
  UnitTextBuffer buf;
  const std::string_view text = unitText(ip, buf);
  logger_.print("IP %.*s will be unblocked at %s", printfLen(text), text.data(), when.c_str());
  // Only a block that set an end is one more block of the unit.
  if (newEnd && repeats_) {
    if (history_->record(ip, duration) && share_ != nullptr)
      share_->recorded(ip, duration, history_->timesBlocked(ip));
  }
  if (newEnd && plan.tallied && networks_) {
    if (const std::optional<NetworkReached> reached = tally_->add(ip)) blockNetworkLocked(*reached);
  }
  return ScheduledBlock{step, at, fresh};
}

void Blocker::blockNetworkLocked(const NetworkReached& reached) {
  const Unit& net = reached.network;
  Plan plan;
  plan.origin = BlockOrigin::kDetected;
  plan.network = true;
  plan.decision = decide(net, networks_->BlockDuration);
  UnitTextBuffer buf;
  const std::string_view text = unitText(net, buf);
  const std::string window = formatDuration(networks_->Within);
  logger_.print("Network %.*s had %lld of its sources blocked within %s, blocking it for %.0f minutes",
                printfLen(text), text.data(), static_cast<long long>(reached.units), window.c_str(),
                durationMinutes(plan.decision.duration));
  if (plan.decision.timesBefore > 0) logRepeat(net, plan.decision);
  // A network block is this host's own judgment over its own decisions: it
  // is not published to the fleet, whose members judge their own.
  (void)blockLocked(net, plan);
}

bool Blocker::mayBlockNetwork(const Unit& network) const {
  if (exempt(network) || blocks(network)) return false;
  for (const Unit& own : hostAddresses_)
    if (network.contains(own)) return false;
  return true;
}

void Blocker::setHostAddresses(std::vector<Unit> addresses) {
  MutexLock lock(stepMu_);
  hostAddresses_ = std::move(addresses);
}

UnblockList::NowOutcome Blocker::unblockNow(const Unit& ip, BlockOrigin origin) {
  UnblockList::NowOutcome out = unblockTasks_.unblockNow(ip, *firewall_, logger_, forward_.get());
  if (listener_ != nullptr) listener_->blockLifted(ip, origin);
  return out;
}

bool Blocker::unblockForFleet(const Unit& ip, std::string_view announce) {
  UnblockList::NowOutcome out;
  {
    // The step lock keeps an operator from taking the block over between
    // the look at its origin and the unblock.
    MutexLock lock(stepMu_);
    {
      MutexLock records(recordsMu_);
      const auto it = records_.find(ip);
      if (it == records_.end() || it->second.origin != BlockOrigin::kFleet) return false;
    }
    if (!blocks(ip)) return false;
    logger_.print("%.*s", printfLen(announce), announce.data());
    out = unblockTasks_.unblockNow(ip, *firewall_, logger_, forward_.get());
  }
  if (listener_ != nullptr) listener_->blockLifted(ip, BlockOrigin::kFleet);
  return out.wasPending;
}

void Blocker::unblockExpiredIPs(const UnblockList::StopFn& stopRequested) {
  unblockTasks_.unblockExpiredIPs(clock_.now(), *firewall_, logger_, stopRequested, forward_.get());
}

void Blocker::reportTick() {
  firewall_->tick(logger_);
  const std::uint64_t refused = refused_.exchange(0, std::memory_order_relaxed);
  if (refused != 0)
    logger_.print("Block limit reached: %llu blocks refused since the last tick (%zu addresses blocked, limit %zu)",
                  static_cast<unsigned long long>(refused), unblockTasks_.active(),
                  maxActiveBlocks_.load(std::memory_order_relaxed));
  const RepeatTableCounters m = repeatTableCounters();
  if (m.historyRefusals == historyRefusalsReported_) return;
  logger_.print("Repeat history full: %llu blocks not remembered since the last tick (%zu units held, at most %zu)",
                static_cast<unsigned long long>(m.historyRefusals - historyRefusalsReported_), m.historyUnits,
                m.historyCapacity);
  historyRefusalsReported_ = m.historyRefusals;
}

RepeatTableCounters Blocker::repeatTableCounters() const {
  RepeatTableCounters m;
  if (const OffenderHistory* h = historySeen_.load(std::memory_order_acquire)) {
    m.historyUnits = h->size();
    m.historyCapacity = h->capacity();
    m.historyRefusals = h->refusals();
  }
  if (const NetworkTally* t = tallySeen_.load(std::memory_order_acquire)) {
    m.tallyUnits = t->size();
    m.tallyEvictions = t->evictions();
    m.networkRejections = t->rejections();
  }
  return m;
}

void Blocker::applySettings(const AppConfig& config) {
  MutexLock lock(stepMu_);
  timestampLayout_ = config.Logging.TimestampFormat;
  blockDurationNs_.store(config.BlockDuration.count(), std::memory_order_relaxed);
  maxActiveBlocks_.store(boundOf(config.MaxActiveBlocks), std::memory_order_relaxed);
  whitelist_ = Whitelist(config.WhitelistedIPs, config.WhitelistedNetworks);
  wideWhitelist_ = wideWhitelistOf(config);
  // For blocks from now on; pending unblocks keep their times.
  applyRepeatsAndNetworks(config);
}

std::vector<Blocker::Exemption> Blocker::wideWhitelistOf(const AppConfig& config) {
  std::vector<Exemption> out;
  for (const std::string& entry : config.WhitelistedIPs) {
    // Compared as detection compares them: only canonical text names an address.
    std::uint32_t v4 = 0;
    Ipv6Bytes v6{};
    UnitTextBuffer buf;
    if (parseIpv4Text(entry, v4))
      out.push_back({Unit::ipv4(v4), "whitelistedIPs"});
    else if (parseIpv6Address(entry, v6) && ipv6AddressText(v6, buf) == entry)
      out.push_back({Unit::ipv6(v6, 128), "whitelistedIPs"});
  }
  for (const IpNetwork& net : config.WhitelistedNetworks)
    out.push_back({Unit::fromNetwork(net), "whitelistedNetworks " + net.text()});
  return out;
}

bool Blocker::exempt(const Unit& unit) const {
  // A single IPv4 address by detection's own rule, allocating nothing.
  if (unit.isIpv4() && unit.isAddress()) return whitelist_.contains(unit.ipv4());
  // An IPv6 prefix by one search of the whitelist's IPv6 ranges: exempt
  // when it holds a whitelisted address or meets a whitelisted network.
  if (unit.isIpv6()) return whitelist_.touches(unit);
  return wideExemption(unit) != nullptr;
}

const Blocker::Exemption* Blocker::wideExemption(const Unit& unit) const {
  // A network or a prefix is exempt when it holds a whitelisted address or
  // meets a whitelisted network: blocking it would block what is exempt.
  // The narrowest entry that meets it names it.
  const Exemption* best = nullptr;
  for (const Exemption& e : wideWhitelist_) {
    if (e.unit.family() != unit.family() || !(e.unit.contains(unit) || unit.contains(e.unit))) continue;
    if (best == nullptr || e.unit.length() > best->unit.length()) best = &e;
  }
  return best;
}

std::string Blocker::exemptionOf(const Unit& unit) const {
  if (unit.isIpv4() && unit.isAddress()) {
    const std::uint32_t ip = unit.ipv4();
    if (!whitelist_.contains(ip)) return {};
    // Named by the same rule that refused it.
    const IpNetwork* net = whitelist_.listsAddress(ip) ? nullptr : whitelist_.networkOf(ip);
    return net == nullptr ? "whitelistedIPs" : "whitelistedNetworks " + net->text();
  }
  if (unit.isIpv6() && !whitelist_.touches(unit)) return {};
  if (unit.isIpv6() && unit.isAddress()) {
    const Ipv6Bytes address = unit.ipv6Bytes();
    const IpNetwork* net = whitelist_.listsAddress(address) ? nullptr : whitelist_.networkOf(address);
    return net == nullptr ? "whitelistedIPs" : "whitelistedNetworks " + net->text();
  }
  // A wider prefix (only an operator's refusal names it): the narrowest
  // entry that meets it.
  const Exemption* e = wideExemption(unit);
  return e == nullptr ? std::string() : e->name;
}

std::vector<ActiveBlock> Blocker::snapshot() const {
  const std::vector<UnblockTask> pending = unblockTasks_.pending();
  std::vector<ActiveBlock> out;
  out.reserve(pending.size());
  // The lock is taken per few hundred rows: the capture thread's block step
  // waits for one short run of look-ups at most, however many blocks there are.
  constexpr std::size_t kRowsPerLock = 256;
  for (std::size_t base = 0; base < pending.size(); base += kRowsPerLock) {
    MutexLock lock(recordsMu_);
    const std::size_t end = std::min(pending.size(), base + kRowsPerLock);
    for (std::size_t i = base; i < end; ++i) {
      const UnblockTask& task = pending[i];
      ActiveBlock b;
      b.ip = task.IP;
      b.unblockAt = task.UnblockAt;
      if (auto it = records_.find(task.IP); it != records_.end()) {
        b.blockedAt = it->second.blockedAt;
        b.steppedAt = it->second.steppedAt;
        b.origin = it->second.origin;
        b.timesBefore = it->second.timesBefore;
        b.network = it->second.network;
      }
      out.push_back(b);
    }
  }
  return out;
}

Result<std::vector<Unit>> Blocker::droppedAddresses() { return firewall_->droppedAddresses(); }

std::vector<Unit> Blocker::orphansAmong(const std::vector<Unit>& dropped) const {
  const std::vector<UnblockTask> pending = unblockTasks_.pending();
  std::unordered_set<Unit, UnitHash> held;
  held.reserve(pending.size());
  for (const UnblockTask& t : pending) held.insert(t.IP);
  std::vector<Unit> out;
  for (const Unit& ip : dropped)
    if (held.insert(ip).second) out.push_back(ip);  // also folds duplicate rules into one
  return out;
}

BlockCounters Blocker::counters() const {
  BlockCounters c;
  c.blocks = blocks_.load(std::memory_order_relaxed);
  c.operatorBlocks = operatorBlocks_.load(std::memory_order_relaxed);
  c.fleetBlocks = fleetBlocks_.load(std::memory_order_relaxed);
  c.refusals = refusedTotal_.load(std::memory_order_relaxed);
  c.unblocks = firewall_->unblocks.load(std::memory_order_relaxed);
  c.firewallErrors = firewall_->errors.load(std::memory_order_relaxed);
  return c;
}

}  // namespace tw
