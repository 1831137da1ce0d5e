#include "enforce/nft_firewall6.h"

#include <optional>
#include <utility>

namespace tw {

NftFirewall6::NftFirewall6(std::unique_ptr<NftSets6> sets, Duration tickPeriod, const Clock& clock)
    : sets_(std::move(sets)), tickPeriod_(tickPeriod), clock_(clock) {}

void NftFirewall6::forget(const IpNetwork& prefix) {
  MutexLock lock(mu_);
  ++generation_;
  answers_.forget(Unit::fromNetwork(prefix));
}

std::uint64_t NftFirewall6::generation() {
  MutexLock lock(mu_);
  return generation_;
}

void NftFirewall6::noteOwnDrop(const IpNetwork& prefix, const Status& st, std::uint64_t before) {
  const auto now = clock_.now().mono;
  MutexLock lock(mu_);
  // As in NftFirewall: a drop that took is the answer, unless this object
  // changed something else meanwhile.
  const bool known = st && generation_ == before;
  ++generation_;
  if (known)
    answers_.store(Unit::fromNetwork(prefix), true, now);
  else
    answers_.forget(Unit::fromNetwork(prefix));
}

bool NftFirewall6::isBlocked(const IpNetwork& prefix) {
  const auto now = clock_.now().mono;
  std::uint64_t generation;
  {
    MutexLock lock(mu_);
    if (const std::optional<bool> held = answers_.find(Unit::fromNetwork(prefix), now)) return *held;
    generation = generation_;
  }
  const Result<bool> found = sets_->isDropped(prefix);
  if (!found) return false;
  MutexLock lock(mu_);
  if (generation == generation_) answers_.store(Unit::fromNetwork(prefix), *found, now);
  return *found;
}

Status NftFirewall6::drop(const IpNetwork& prefix, Duration lasting) {
  const std::uint64_t before = generation();
  Status st = sets_->addDropped(prefix, timeoutFor(lasting));
  noteOwnDrop(prefix, st, before);
  return st;
}

Status NftFirewall6::redirectAndDrop(const IpNetwork& prefix, Duration lasting, Firewall::RedirectNotice& notice) {
  const std::uint64_t before = generation();
  NftSets::BothAdded both = sets_->addRedirectedAndDropped(prefix, timeoutFor(lasting));
  noteOwnDrop(prefix, both.dropped, before);
  notice.redirected(both.redirected);
  return std::move(both.dropped);
}

Status NftFirewall6::renewDrop(const IpNetwork& prefix, Duration lasting) {
  const std::uint64_t before = generation();
  Status st = sets_->replaceDropped(prefix, timeoutFor(lasting));
  noteOwnDrop(prefix, st, before);
  return st;
}

Status NftFirewall6::unblock(const IpNetwork& prefix) {
  Status st = sets_->removeDropped(prefix);
  forget(prefix);
  return st;
}

void NftFirewall6::tick(EventLogger& logger) {
  const Result<bool> exists = sets_->tableExists();
  if (!exists) return;
  if (*exists) {
    declareFailing_ = false;
    return;
  }
  if (Status st = sets_->declareTable(); !st) {
    if (!declareFailing_)
      logger.print("Firewall error: failed to set up nftables table ip6 ternwatch: %s", st.error().message().c_str());
    declareFailing_ = true;
    return;
  }
  declareFailing_ = false;
  {
    MutexLock lock(mu_);
    ++generation_;
    answers_.clear();
  }
  logger.print("Firewall: nftables table ip6 ternwatch was missing; declared it again");
}

}  // namespace tw
