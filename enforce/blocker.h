// enforce/: what is done to an address: process runner, firewall commands,
// pending unblocks, and this Blocker. Knows nothing of the capture.
//
// Blocker: everything the daemon does to an address that went over the
// limit, behind one interface. The block step (firewall probe, redirect and
// drop), the pending unblock that ends the block, the bound on how many
// addresses are blocked at once, and the sweep that lifts due blocks.
// `block` runs on the capture thread, and on the fleet's thread for blocks
// of other hosts (with `unblockForFleet`); `unblockExpiredIPs`,
// `reportTick` and `snapshot` on the main thread, the operator's requests
// (blockByOperator, unblockNow, applySettings) on the control service's
// worker. The pending list has its own
// lock; block steps from the two threads are serialised by stepMu_, so the
// bound holds with both admitting.
//
// With repeatOffenders, every block's duration is asked of the repeat
// history and every block applied is recorded there, whatever its origin;
// an operator's explicit duration (--for) is applied as given, not grown,
// but recorded. With networkBlocks, the blocks of this host's own decisions
// (detected, an operator's; never the fleet's, which a member could forge)
// are tallied per network, and a network that reaches the count is blocked
// as one unit, counted once toward the bound.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/duration.h"
#include "common/settings.h"
#include "common/thread_annotations.h"
#include "common/unit.h"
#include "common/whitelist.h"
#include "enforce/block_step.h"
#include "enforce/firewall.h"
#include "enforce/network_tally.h"
#include "enforce/offender_history.h"
#include "enforce/unblock.h"
#include "eventlog/event_logger.h"

namespace tw {

// Who asked for a block.
enum class BlockOrigin { kDetected, kOperator, kFleet };
const char* blockOriginName(BlockOrigin origin);  // "detected", "operator", "fleet"

// Totals since start.
struct BlockCounters {
  std::uint64_t blocks = 0;          // block steps that added rules (not "already blocked")
  std::uint64_t operatorBlocks = 0;  // of those, asked for by an operator
  std::uint64_t fleetBlocks = 0;     // of those, another host's, applied here
  std::uint64_t refusals = 0;        // blocks refused at the bound of active blocks
  std::uint64_t unblocks = 0;        // unblock steps run (swept or asked for)
  std::uint64_t firewallErrors = 0;  // failed redirect, drop and unblock operations
};

// What the repeat history and the network tally hold and what their bounds
// cost, since start; all zero for a table whose key was never set.
struct RepeatTableCounters {
  std::size_t historyUnits = 0;         // units the repeat history holds
  std::size_t historyCapacity = 0;      // the most it holds
  std::uint64_t historyRefusals = 0;    // blocks it could not remember, being full
  std::size_t tallyUnits = 0;           // units the network tally holds
  std::uint64_t tallyEvictions = 0;     // units it let go early, being full
  std::uint64_t networkRejections = 0;  // networks that reached the count but may not be blocked
};

enum class BlockOutcome {
  kBlocked,             // a new block: the step ran and the unblock is scheduled
  kRepeat,              // the address was blocked here already; its end stays
  kRefusedAtBound,      // counted for reportTick; no firewall command ran
  kRefusedWhitelisted,  // a whitelisted address, asked for by detection or the fleet
};

// Told of the blocks this host starts, with their origin and end, and of
// those it ends before their time (an operator's unblock, here or on
// another host): the fleet publishes its own and leaves alone those it
// applied for others. Called on the thread that blocks or unblocks.
class BlockListener {
 public:
  virtual ~BlockListener() = default;
  virtual void blockStarted(const Unit& ip, BlockOrigin origin, std::chrono::system_clock::time_point until) = 0;
  virtual void blockLifted(const Unit& ip, BlockOrigin origin) = 0;
};

// One active block, as the operator sees it.
struct ActiveBlock {
  Unit ip;
  std::optional<Timestamp> blockedAt;  // none for a block this daemon met in progress
  // The end of the address's latest block step that added rules: the
  // firewall held the block then, whatever was removed before.
  std::optional<std::chrono::steady_clock::time_point> steppedAt;
  Timestamp unblockAt{};
  BlockOrigin origin = BlockOrigin::kDetected;
  std::uint32_t timesBefore = 0;  // blocks of the unit remembered when this one began
  bool network = false;           // a network blocked as a whole (networkBlocks)
};

class Blocker {
 public:
  Blocker(Firewall& firewall, EventLogger& logger, const AppConfig& config,
          const Clock& clock = systemClock());
  ~Blocker();
  Blocker(const Blocker&) = delete;
  Blocker& operator=(const Blocker&) = delete;

  // Optional; set before the capture starts.
  void setObserver(BlockObserver* observer) { observer_ = observer; }
  // Optional; set before the capture starts.
  void setListener(BlockListener* listener) { listener_ = listener; }

  // The block step for `ip`, whose count went over the limit: runs
  // blockIP, then schedules the unblock (the pending one, for an address
  // already blocked) and logs when it will happen. At the bound of active
  // blocks a new address is refused instead, and counted for reportTick.
  // A whitelisted address is refused, whoever asks. A block from another
  // host of the fleet lasts `lasting`, what remains of it, instead of
  // blockDuration; for an address already blocked here it is a repeat that
  // runs no step and logs nothing (the block in place holds). `announce`,
  // when not empty, is logged once the block is admitted and before the
  // block step's own lines, so a refused block logs nothing of it.
  // `ownDecision` false keeps a detected block out of the network tally
  // (one made on the fleet's count, which members could forge).
  BlockOutcome block(const Unit& ip, BlockOrigin origin = BlockOrigin::kDetected,
                     std::optional<Duration> lasting = std::nullopt, std::string_view announce = {},
                     bool ownDecision = true) TW_EXCLUDES(stepMu_);

  // Detection's decision for `ip`, over the limit after `attempts`: logs
  // the decision line with the block's real duration, `note` after it when
  // given (and, for a repeat offender, the line naming the repeat), then
  // blocks as `block` does.
  BlockOutcome blockDetected(const Unit& ip, std::int64_t attempts, std::string_view note = {})
      TW_EXCLUDES(stepMu_);

  // The host's own addresses, which no network block may hold. Set before
  // the capture starts (the daemon reads its interfaces once, at start).
  void setHostAddresses(std::vector<Unit> addresses) TW_EXCLUDES(stepMu_);

  // Shares the repeat history with other hosts (the fleet): told of every
  // block recorded here, and asked, before a block, what the others
  // remember of the unit. Called under the step lock: answers from memory.
  class HistoryShare {
   public:
    virtual ~HistoryShare() = default;
    virtual void recorded(const Unit& unit, Duration applied, std::uint32_t times) = 0;
    // The longest block of `unit` another host recorded and still
    // remembers, and how many blocks; nullopt when none.
    virtual std::optional<RepeatDecision> remembered(const Unit& unit) = 0;
  };
  // Optional; set before the capture starts.
  void setHistoryShare(HistoryShare* share) { share_ = share; }

  // One block the step lock admitted: what its block step did, when its
  // unblock is due, and whether it is new here. `block` and
  // `blockByOperator` make one, whatever the origin.
  struct ScheduledBlock {
    BlockStepResult step;
    Timestamp unblockAt;
    bool fresh = false;  // a new block rather than a repeat of one in place
  };

  // An operator's block, or why none was made. The refusals are asked in
  // this order, before anything is logged or run.
  struct OperatorOutcome {
    enum class Refusal { kNone, kWhitelisted, kNoDuration, kAtBound };
    Refusal refusal = Refusal::kNone;
    // kWhitelisted: what whitelists the address, "whitelistedIPs" or
    // "whitelistedNetworks 10.0.0.0/8" (the narrowest network that holds
    // it); kAtBound: "limit of N active blocks reached".
    std::string why;
    ScheduledBlock block;  // with kNone
    explicit operator bool() const { return refusal == Refusal::kNone; }
  };

  // An operator's block of `ip` for `duration` (a pending unblock moves to
  // the new end). Logged as a detected block is, after one line naming the
  // operator, which gives the duration as `givenAs` (the operator's own
  // text, "30s") or, without it, in whole minutes. Refused for a
  // whitelisted address, a duration that is not positive, and at the bound.
  OperatorOutcome blockByOperator(const Unit& ip, Duration duration, std::string_view givenAs = {})
      TW_EXCLUDES(stepMu_);

  // An operator's unblock (`origin` kOperator), or one an operator made on
  // another host (kFleet): the unblock step now, and the pending unblock
  // (if any) removed.
  UnblockList::NowOutcome unblockNow(const Unit& ip, BlockOrigin origin = BlockOrigin::kOperator);

  // An unblock another host of the fleet published: the unblock step now,
  // but only for a block this host applied for the fleet. Origins in the
  // fleet are not authenticated, so a member must not lift what this host
  // detected itself or what its operator asked for. `announce` is logged
  // before the unblock step's lines. True when a pending block was lifted.
  bool unblockForFleet(const Unit& ip, std::string_view announce) TW_EXCLUDES(stepMu_, recordsMu_);

  // Whether `ip` is blocked here now (its unblock pending or running).
  bool blocks(const Unit& ip) const { return unblockTasks_.admits(ip, 0); }

  // The sweep: unblocks every address whose block has lasted its duration.
  void unblockExpiredIPs(const UnblockList::StopFn& stopRequested = {});

  // The firewall's own tick, then the blocks refused at the bound since the
  // last call, if any, and the blocks the full repeat history could not
  // remember since then, if any.
  void reportTick();

  // Settings a reload may change: the duration of new blocks, the bound and
  // the layout of the unblock time.
  void applySettings(const AppConfig& config) TW_EXCLUDES(stepMu_);

  // Addresses blocked now (pending unblocks plus the one being run).
  std::size_t activeBlocks() const { return unblockTasks_.active(); }
  std::size_t maxActiveBlocks() const { return maxActiveBlocks_.load(std::memory_order_relaxed); }
  // The pending unblocks with when and why each block began.
  std::vector<ActiveBlock> snapshot() const TW_EXCLUDES(recordsMu_);
  BlockCounters counters() const;
  // Any thread; takes no step lock, only each table's own.
  RepeatTableCounters repeatTableCounters() const;
  // Blocks the firewall holds that have no pending unblock (left by an
  // earlier run, or added by hand), which would never end, in two halves:
  // the firewall's listing (any thread; it runs a command), and the
  // addresses of a listing that have no pending unblock.
  Result<std::vector<Unit>> droppedAddresses();
  std::vector<Unit> orphansAmong(const std::vector<Unit>& dropped) const;

 private:
  friend class BlockerTestPeer;  // tests read the pending unblocks in order
  class Counting;
  class Forward;
  struct Record {
    Timestamp blockedAt;
    BlockOrigin origin;
    std::chrono::steady_clock::time_point steppedAt;
    std::uint32_t timesBefore = 0;
    bool network = false;
  };
  // How one admitted block is made: its duration and repeat count, whether
  // it feeds the network tally, whether it is a network's block.
  struct Plan {
    RepeatDecision decision;
    BlockOrigin origin = BlockOrigin::kDetected;
    bool replaceEnd = false;
    bool tallied = false;
    bool network = false;
  };

  // What whitelists a unit beyond the single IPv4 addresses whitelist_
  // answers for: every entry as a unit, with the name a refusal gives it.
  struct Exemption {
    Unit unit;
    std::string name;  // "whitelistedIPs", "whitelistedNetworks 10.0.0.0/8"
  };
  static std::vector<Exemption> wideWhitelistOf(const AppConfig& config);
  // Whether the whitelist exempts `unit`: an IPv4 address by detection's
  // rule; a network or an IPv6 prefix when it holds a whitelisted address
  // or meets a whitelisted network (an IPv6 prefix by whitelist_'s own
  // search, on the capture thread's path; an IPv4 network by the walk of
  // wideWhitelist_). exemptionOf names what exempts it (empty: nothing).
  bool exempt(const Unit& unit) const TW_REQUIRES(stepMu_);
  std::string exemptionOf(const Unit& unit) const TW_REQUIRES(stepMu_);
  // The narrowest entry of wideWhitelist_ that meets `unit`, or nullptr.
  const Exemption* wideExemption(const Unit& unit) const TW_REQUIRES(stepMu_);

  // Admission, step and schedule of one block; stepMu_ held.
  std::optional<ScheduledBlock> blockLocked(const Unit& ip, const Plan& plan, std::string_view announce = {})
      TW_REQUIRES(stepMu_);
  BlockOutcome blockWith(const Unit& ip, BlockOrigin origin, std::optional<Duration> lasting,
                         std::string_view announce, bool ownDecision, std::int64_t attempts,
                         std::string_view note = {})
      TW_EXCLUDES(stepMu_);
  // The duration of a new block of `ip` whose own is `base`: grown by the
  // repeat history (this host's, and what the fleet shares, bounded by
  // this host's maxBlockDuration) when repeatOffenders is on and `ip` is
  // not blocked now; `base` otherwise.
  RepeatDecision decide(const Unit& ip, Duration base) TW_REQUIRES(stepMu_);
  void logRepeat(const Unit& ip, const RepeatDecision& d) TW_REQUIRES(stepMu_);
  // A network that reached the count: its decision line and its block.
  void blockNetworkLocked(const NetworkReached& reached) TW_REQUIRES(stepMu_);
  // The network tally's predicate; asked only from within a block step,
  // under stepMu_ (which the analysis cannot follow through the tally).
  bool mayBlockNetwork(const Unit& network) const TW_NO_THREAD_SAFETY_ANALYSIS;
  // The history and the tally for the keys now set, made if missing.
  void applyRepeatsAndNetworks(const AppConfig& config) TW_REQUIRES(stepMu_);

  std::unique_ptr<Counting> firewall_;  // the backend, counting its failures
  EventLogger& logger_;
  const Clock& clock_;
  UnblockList unblockTasks_;
  std::unique_ptr<Forward> forward_;  // told of unblocks: drops records, tells observer_
  BlockObserver* observer_ = nullptr;
  BlockListener* listener_ = nullptr;

  Mutex stepMu_;
  std::string timestampLayout_ TW_GUARDED_BY(stepMu_);
  std::atomic<std::int64_t> blockDurationNs_;
  std::atomic<std::size_t> maxActiveBlocks_;
  // The same rule as detection's, so an address exempt there is exempt here.
  Whitelist whitelist_ TW_GUARDED_BY(stepMu_);
  std::vector<Exemption> wideWhitelist_ TW_GUARDED_BY(stepMu_);
  std::vector<Unit> hostAddresses_ TW_GUARDED_BY(stepMu_);
  std::optional<RepeatOffendersConfig> repeats_ TW_GUARDED_BY(stepMu_);
  std::optional<NetworkBlocksConfig> networks_ TW_GUARDED_BY(stepMu_);
  // Made when their key is first set (at start or by a reload), so that a
  // daemon without either holds none of their memory.
  std::unique_ptr<OffenderHistory> history_ TW_GUARDED_BY(stepMu_);
  std::unique_ptr<NetworkTally> tally_ TW_GUARDED_BY(stepMu_);
  HistoryShare* share_ = nullptr;
  // The two tables for readers outside the block step: each is made once
  // and lives as long as the Blocker, and answers under its own lock.
  std::atomic<const OffenderHistory*> historySeen_{nullptr};
  std::atomic<const NetworkTally*> tallySeen_{nullptr};

  mutable Mutex recordsMu_;
  std::unordered_map<Unit, Record, UnitHash> records_ TW_GUARDED_BY(recordsMu_);

  // The history's refusals at the last reportTick (main thread only).
  std::uint64_t historyRefusalsReported_ = 0;
  std::atomic<std::uint64_t> refused_{0};  // since the last reportTick
  std::atomic<std::uint64_t> refusedTotal_{0};
  std::atomic<std::uint64_t> blocks_{0};
  std::atomic<std::uint64_t> operatorBlocks_{0};
  std::atomic<std::uint64_t> fleetBlocks_{0};
};

}  // namespace tw
