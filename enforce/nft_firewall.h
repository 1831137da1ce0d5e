// The nftables sets backend: the daemon's own table "ip ternwatch" holds a set
// of dropped addresses, each with a kernel timeout, and a set of redirected
// addresses, matched by two base chains that run ahead of the host's own
// rules. A block is one element in each set, so the cost of a block step, of
// an unblock and of every packet stays flat however many addresses are held.
// NftSets is the table as the kernel holds it; NftFirewall puts the probe's
// answer cache in front of it. Same threads as every Firewall.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/duration.h"
#include "common/result.h"
#include "common/thread_annotations.h"
#include "enforce/firewall.h"
#include "enforce/nft_answer_front.h"

namespace tw {

// The daemon's table as the kernel holds it. Each call is one request;
// implementations are safe to call from several threads at once.
class NftSets {
 public:
  virtual ~NftSets() = default;
  // Declares the table, both sets and both chains in one transaction. Sets
  // and their elements survive (so blocks outlive a restart); the chains'
  // rules are written afresh. Fails on a set of the same name declared
  // differently by someone else.
  virtual Status declareTable() = 0;
  // Whether the drop set holds `ip`: a look-up of the one element.
  virtual Result<bool> isDropped(const Unit& ip) = 0;
  virtual Status addRedirected(const Unit& ip) = 0;
  // Adds `ip` to the drop set, to live `timeout` in the kernel. An element
  // already there keeps the timeout it had.
  virtual Status addDropped(const Unit& ip, std::chrono::seconds timeout) = 0;
  // Puts `ip` in the drop set with `timeout` whether it was there or not,
  // in one transaction: the address is never out of the set meanwhile.
  virtual Status replaceDropped(const Unit& ip, std::chrono::seconds timeout) = 0;
  // Both adds of a block step, each its own transaction with its own
  // outcome. By default one after the other; the kernel's sets hand both
  // over in one write.
  struct BothAdded {
    Status redirected;
    Status dropped;
  };
  virtual BothAdded addRedirectedAndDropped(const Unit& ip, std::chrono::seconds timeout) {
    BothAdded out;
    out.redirected = addRedirected(ip);
    out.dropped = addDropped(ip, timeout);
    return out;
  }
  virtual Status removeDropped(const Unit& ip) = 0;
  // Whether the table is there at all (an operator may delete it).
  virtual Result<bool> tableExists() = 0;
  // Every element of the drop set. Asked for an operator's status, off the
  // main loop.
  virtual Result<std::vector<Unit>> droppedElements() = 0;
};

// The implementation that talks to the kernel is in enforce/nft_kernel.h.

class NftFirewall final : public Firewall {
 public:
  // Drops live in the kernel for their block plus `tickPeriod` and the
  // margin (nftElementTimeout).
  NftFirewall(std::unique_ptr<NftSets> sets, Duration tickPeriod, const Clock& clock = systemClock());

  Status ensureTable() { return front_.sets().declareTable(); }

  // The answer for an address is reused for kListingReuse, as the iptables
  // listing is; this object's own drop of an address is its answer at once,
  // and an unblock forgets it (NftAnswerFront).
  bool isIPBlocked(const Unit& ip) override { return front_.isDropped(ip); }
  Status redirect(const Unit& ip) override { return front_.sets().addRedirected(ip); }
  // The element's timeout follows the block's own end, whoever asked for it
  // and for how long.
  Status drop(const Unit& ip, Duration lasting) override { return front_.drop(ip, lasting); }
  Status redirectAndDrop(const Unit& ip, Duration lasting, RedirectNotice& notice) override {
    return front_.redirectAndDrop(ip, lasting, notice);
  }
  // The element is replaced: added again, it would keep its old timeout.
  Status renewDrop(const Unit& ip, Duration lasting) override { return front_.renewDrop(ip, lasting); }
  // Deletes the address from the drop set; the redirect element stays.
  Status unblock(const Unit& ip) override { return front_.unblock(ip); }
  // Declares the table again when it is gone, and says so once; a
  // declaration that fails is logged once until one succeeds.
  void tick(EventLogger& logger) override { front_.tick(logger); }
  Result<std::vector<Unit>> droppedAddresses() override { return front_.sets().droppedElements(); }

 private:
  NftAnswerFront<NftSets, Unit> front_;
};

}  // namespace tw
