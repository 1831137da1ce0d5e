#include "enforce/nft_firewall.h"

#include <cstdint>

namespace tw {

std::chrono::seconds nftElementTimeout(Duration block, Duration tickPeriod) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  auto ceilSeconds = [](Duration d) -> std::int64_t {
    if (d.count() <= 0) return 0;
    const std::int64_t s = duration_cast<seconds>(d).count();
    return Duration(seconds(s)) == d ? s : s + 1;
  };
  return seconds(ceilSeconds(block) + ceilSeconds(tickPeriod) + kNftTimeoutMargin.count());
}

NftFirewall::NftFirewall(std::unique_ptr<NftSets> sets, Duration tickPeriod, const Clock& clock)
    : sets_(std::move(sets)), tickPeriod_(tickPeriod), clock_(clock) {}

void NftFirewall::forget(const Unit& ip) {
  MutexLock lock(mu_);
  ++generation_;
  answers_.forget(ip);
}

std::uint64_t NftFirewall::generation() {
  MutexLock lock(mu_);
  return generation_;
}

void NftFirewall::noteOwnDrop(const Unit& ip, const Status& st, std::uint64_t before) {
  const auto now = clock_.now().mono;
  MutexLock lock(mu_);
  // The element is in the set now, so the address's repeats need not ask
  // for a second. Any other change of this object meanwhile (an unblock of
  // the same address on the other thread) leaves the answer to the kernel.
  const bool known = st && generation_ == before;
  ++generation_;
  if (known)
    answers_.store(ip, true, now);
  else
    answers_.forget(ip);
}

bool NftFirewall::isIPBlocked(const Unit& ip) {
  const auto now = clock_.now().mono;
  std::uint64_t generation;
  {
    MutexLock lock(mu_);
    if (const std::optional<bool> held = answers_.find(ip, now)) return *held;
    generation = generation_;
  }
  const Result<bool> found = sets_->isDropped(ip);
  // A look-up that fails says nothing; the block goes ahead and nothing is kept.
  if (!found) return false;
  MutexLock lock(mu_);
  if (generation != generation_) return *found;
  answers_.store(ip, *found, now);
  return *found;
}

Status NftFirewall::redirect(const Unit& ip) { return sets_->addRedirected(ip); }

Status NftFirewall::drop(const Unit& ip, Duration lasting) {
  const std::uint64_t before = generation();
  Status st = sets_->addDropped(ip, timeoutFor(lasting));
  noteOwnDrop(ip, st, before);
  return st;
}

Status NftFirewall::redirectAndDrop(const Unit& ip, Duration lasting, RedirectNotice& notice) {
  const std::uint64_t before = generation();
  NftSets::BothAdded both = sets_->addRedirectedAndDropped(ip, timeoutFor(lasting));
  noteOwnDrop(ip, both.dropped, before);
  notice.redirected(both.redirected);
  return std::move(both.dropped);
}

Status NftFirewall::renewDrop(const Unit& ip, Duration lasting) {
  const std::uint64_t before = generation();
  Status st = sets_->replaceDropped(ip, timeoutFor(lasting));
  noteOwnDrop(ip, st, before);
  return st;
}

Status NftFirewall::unblock(const Unit& ip) {
  Status st = sets_->removeDropped(ip);
  forget(ip);
  return st;
}

void NftFirewall::tick(EventLogger& logger) {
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
      logger.print("Firewall error: failed to set up nftables table ip ternwatch: %s", st.error().message().c_str());
    declareFailing_ = true;
    return;
  }
  declareFailing_ = false;
  {
    MutexLock lock(mu_);
    ++generation_;
    answers_.clear();
  }
  logger.print("Firewall: nftables table ip ternwatch was missing; declared it again");
}

}  // namespace tw
