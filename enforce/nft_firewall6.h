// The nftables sets backend for IPv6: the daemon's table "ip6 ternwatch"
// holds interval sets of dropped and of redirected prefixes (a /64 is one
// element, a range in the kernel), each drop with a kernel timeout, matched
// by two base chains as in "ip ternwatch". NftSets6 is that table as the
// kernel holds it; NftFirewall6 puts the probe's answer cache in front of
// it. Same threads as every Firewall6.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/clock.h"
#include "common/duration.h"
#include "common/ip_network.h"
#include "common/result.h"
#include "common/thread_annotations.h"
#include "enforce/firewall6.h"
#include "enforce/nft_answer_front.h"
#include "enforce/nft_firewall.h"

namespace tw {

// The IPv6 table as the kernel holds it. Each call is one request (a
// redirect and a drop together are two); safe to call from several threads
// at once. Every prefix is IPv6.
class NftSets6 {
 public:
  virtual ~NftSets6() = default;
  // Declares the table, both sets and both chains in one transaction; sets
  // and their elements survive, the chains' rules are written afresh.
  virtual Status declareTable() = 0;
  // Whether one element of the drop set covers all of `prefix`.
  virtual Result<bool> isDropped(const IpNetwork& prefix) = 0;
  virtual Status addRedirected(const IpNetwork& prefix) = 0;
  // An element already there keeps the timeout it had. The kernel refuses
  // a prefix that overlaps a different element ("File exists").
  virtual Status addDropped(const IpNetwork& prefix, std::chrono::seconds timeout) = 0;
  // Puts `prefix` in the drop set with `timeout` whether it was there or
  // not, in one transaction.
  virtual Status replaceDropped(const IpNetwork& prefix, std::chrono::seconds timeout) = 0;
  // Both adds of a block step, each its own transaction with its own
  // outcome; by default one after the other.
  virtual NftSets::BothAdded addRedirectedAndDropped(const IpNetwork& prefix, std::chrono::seconds timeout) {
    NftSets::BothAdded out;
    out.redirected = addRedirected(prefix);
    out.dropped = addDropped(prefix, timeout);
    return out;
  }
  virtual Status removeDropped(const IpNetwork& prefix) = 0;
  virtual Result<bool> tableExists() = 0;
  // Every element of the drop set as prefixes; a range that is no prefix
  // (added by hand) comes back as the fewest prefixes that make it up.
  virtual Result<std::vector<IpNetwork>> droppedElements() = 0;
};

// The implementation that talks to the kernel is in enforce/nft_kernel6.h.

class NftFirewall6 final : public Firewall6 {
 public:
  // Drops live in the kernel for their block plus `tickPeriod` and the
  // margin (nftElementTimeout), as in the IPv4 table.
  NftFirewall6(std::unique_ptr<NftSets6> sets, Duration tickPeriod, const Clock& clock = systemClock());

  Status ensureTable() { return front_.sets().declareTable(); }

  // Answers are reused for kListingReuse; this object's own drop is its
  // answer at once and an unblock forgets it, as in NftFirewall.
  bool isBlocked(const IpNetwork& prefix) override { return front_.isDropped(prefix); }
  Status redirect(const IpNetwork& prefix) override { return front_.sets().addRedirected(prefix); }
  Status drop(const IpNetwork& prefix, Duration lasting) override { return front_.drop(prefix, lasting); }
  Status redirectAndDrop(const IpNetwork& prefix, Duration lasting, Firewall::RedirectNotice& notice) override {
    return front_.redirectAndDrop(prefix, lasting, notice);
  }
  // The element is replaced: added again, it would keep its old timeout.
  Status renewDrop(const IpNetwork& prefix, Duration lasting) override { return front_.renewDrop(prefix, lasting); }
  // Deletes the prefix from the drop set; the redirect element stays.
  Status unblock(const IpNetwork& prefix) override { return front_.unblock(prefix); }
  // Declares the table again when it is gone, and says so once; a
  // declaration that fails is logged once until one succeeds.
  void tick(EventLogger& logger) override { front_.tick(logger); }
  Result<std::vector<IpNetwork>> droppedPrefixes() override { return front_.sets().droppedElements(); }

 private:
  // Keyed by the prefix as a unit, as NftFirewall keys its own.
  NftAnswerFront<NftSets6, IpNetwork> front_;
};

}  // namespace tw
