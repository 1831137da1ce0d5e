// What NftFirewall and NftFirewall6 share in front of their table: the
// probe's answer cache, the drops and unblocks that keep it true, and the
// tick's check that the table is still there. `Sets` is the table as the
// kernel holds it (NftSets or NftSets6), `Address` what it keys elements by
// (a Unit or an IPv6 prefix). The owning firewall's threads call it: the
// probe, a block step or an unblock on any of them, tick on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/duration.h"
#include "eventlog/event_logger.h"
#include "common/ip_network.h"
#include "common/result.h"
#include "common/thread_annotations.h"
#include "common/unit.h"
#include "enforce/firewall.h"
#include "enforce/probe_answers.h"

namespace tw {

// How much longer than the block an element lives in the kernel: beyond the
// sweep's own lateness (one tick), room for a sweep held up by a burst of
// unblocks. The daemon's unblock normally comes first; the kernel timeout is
// what ends a block while the daemon is not running.
inline constexpr std::chrono::seconds kNftTimeoutMargin{10};

// The kernel timeout of a drop element for a block lasting `block`, swept
// every `tickPeriod`: block + tick + margin, rounded up to whole seconds, a
// negative block counting as none. The longest block (2^63 ns, about 292
// years) gives half of what the kernel takes (2^64 ns).
std::chrono::seconds nftElementTimeout(Duration block, Duration tickPeriod);

// The answer cache keys an address by itself and a prefix by it as a unit.
inline const Unit& nftAnswerKey(const Unit& ip) { return ip; }
inline Unit nftAnswerKey(const IpNetwork& prefix) { return Unit::fromNetwork(prefix); }

template <class Sets, class Address>
class NftAnswerFront {
 public:
  // `table` is the table's name as logged ("ip ternwatch"), a literal.
  NftAnswerFront(std::unique_ptr<Sets> sets, const char* table, Duration tickPeriod, const Clock& clock)
      : sets_(std::move(sets)), table_(table), tickPeriod_(tickPeriod), clock_(clock) {}

  Sets& sets() { return *sets_; }

  // The answer for an address is reused for kListingReuse, as the iptables
  // listing is; this object's own drop of an address is its answer at once,
  // and an unblock forgets it, so a blocked scanner's repeats cost one
  // look-up a second and none right after its block.
  bool isDropped(const Address& a) TW_EXCLUDES(mu_) {
    const auto now = clock_.now().mono;
    std::uint64_t generation;
    {
      MutexLock lock(mu_);
      if (const std::optional<bool> held = answers_.find(nftAnswerKey(a), now)) return *held;
      generation = generation_;
    }
    const Result<bool> found = sets_->isDropped(a);
    // A look-up that fails says nothing; the block goes ahead and nothing is kept.
    if (!found) return false;
    MutexLock lock(mu_);
    if (generation == generation_) answers_.store(nftAnswerKey(a), *found, now);
    return *found;
  }

  // The element's timeout follows the block's own end, whoever asked for it
  // and for how long.
  Status drop(const Address& a, Duration lasting) TW_EXCLUDES(mu_) {
    const std::uint64_t before = generation();
    Status st = sets_->addDropped(a, timeoutFor(lasting));
    noteOwnDrop(a, st, before);
    return st;
  }

  Status redirectAndDrop(const Address& a, Duration lasting, Firewall::RedirectNotice& notice) TW_EXCLUDES(mu_) {
    const std::uint64_t before = generation();
    auto both = sets_->addRedirectedAndDropped(a, timeoutFor(lasting));
    noteOwnDrop(a, both.dropped, before);
    notice.redirected(both.redirected);
    return std::move(both.dropped);
  }

  // The element is replaced: added again, it would keep its old timeout.
  Status renewDrop(const Address& a, Duration lasting) TW_EXCLUDES(mu_) {
    const std::uint64_t before = generation();
    Status st = sets_->replaceDropped(a, timeoutFor(lasting));
    noteOwnDrop(a, st, before);
    return st;
  }

  // Deletes the element from the drop set; the redirect element stays.
  Status unblock(const Address& a) TW_EXCLUDES(mu_) {
    Status st = sets_->removeDropped(a);
    forget(a);
    return st;
  }

  // Declares the table again when it is gone, and says so once; a
  // declaration that fails is logged once until one succeeds.
  void tick(EventLogger& logger) TW_EXCLUDES(mu_) {
    const Result<bool> exists = sets_->tableExists();
    if (!exists) return;  // nothing known; asked again on the next tick
    if (*exists) {
      declareFailing_ = false;
      return;
    }
    // Without its table the daemon blocks nothing: every block and unblock
    // meanwhile has logged its error, and the blocks held in the kernel are
    // gone with the table.
    if (Status st = sets_->declareTable(); !st) {
      if (!declareFailing_)
        logger.print("Firewall error: failed to set up nftables table %s: %s", table_, st.error().message().c_str());
      declareFailing_ = true;
      return;
    }
    declareFailing_ = false;
    {
      MutexLock lock(mu_);
      ++generation_;
      answers_.clear();
    }
    logger.print("Firewall: nftables table %s was missing; declared it again", table_);
  }

 private:
  void forget(const Address& a) TW_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++generation_;
    answers_.forget(nftAnswerKey(a));
  }

  std::uint64_t generation() TW_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return generation_;
  }

  // After this object's own drop of `a` with outcome `st`, begun at
  // generation `before`: a drop that took is kept as the answer, as the
  // iptables listing keeps its own drop rules; any other change of this
  // object meanwhile (an unblock of the same address on another thread)
  // leaves the answer to the kernel.
  void noteOwnDrop(const Address& a, const Status& st, std::uint64_t before) TW_EXCLUDES(mu_) {
    const auto now = clock_.now().mono;
    MutexLock lock(mu_);
    const bool known = st && generation_ == before;
    ++generation_;
    if (known)
      answers_.store(nftAnswerKey(a), true, now);
    else
      answers_.forget(nftAnswerKey(a));
  }

  std::chrono::seconds timeoutFor(Duration lasting) const { return nftElementTimeout(lasting, tickPeriod_); }

  const std::unique_ptr<Sets> sets_;
  const char* const table_;
  const Duration tickPeriod_;
  const Clock& clock_;
  bool declareFailing_ = false;  // main thread only
  Mutex mu_;
  ProbeAnswers answers_ TW_GUARDED_BY(mu_){kListingReuse};
  // Bumped by every change this object makes, so an answer looked up before
  // a change is never stored after it.
  std::uint64_t generation_ TW_GUARDED_BY(mu_) = 0;
};

}  // namespace tw
