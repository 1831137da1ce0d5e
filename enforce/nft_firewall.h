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
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/duration.h"
#include "common/result.h"
#include "common/thread_annotations.h"
#include "enforce/firewall.h"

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

// The same as nft writes it, e.g. "0d0h30m15s".
std::string nftTimeText(std::chrono::seconds timeout);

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
  virtual Result<bool> isDropped(std::uint32_t ip) = 0;
  virtual Status addRedirected(std::uint32_t ip) = 0;
  // Adds `ip` to the drop set with the element timeout.
  virtual Status addDropped(std::uint32_t ip) = 0;
  virtual Status removeDropped(std::uint32_t ip) = 0;
  // Whether the table is there at all (an operator may delete it).
  virtual Result<bool> tableExists() = 0;
  // Every element of the drop set.
  virtual Result<std::vector<std::uint32_t>> droppedElements() {
    return Error("this nftables access cannot list the drop set");
  }
};

// The addresses of the elements in "nft list set ip ternwatch dropped".
std::vector<std::uint32_t> nftSetElements(std::string_view listing);

// nft run through sudo, one process per request. nft reads its arguments as
// a language, so only integers formatted here reach its command line.
std::unique_ptr<NftSets> sudoNftSets(std::chrono::seconds elementTimeout);

class NftFirewall final : public Firewall {
 public:
  explicit NftFirewall(std::unique_ptr<NftSets> sets, const Clock& clock = systemClock());

  Status ensureTable() { return sets_->declareTable(); }

  // The answer for an address is reused for kListingReuse, as the iptables
  // listing is, and forgotten when this object blocks or unblocks that
  // address, so a blocked scanner's repeats cost one look-up a second.
  bool isIPBlocked(std::uint32_t ip) override;
  Status redirect(std::uint32_t ip) override;
  Status drop(std::uint32_t ip) override;
  // Deletes the address from the drop set; the redirect element stays.
  Status unblock(std::uint32_t ip) override;
  // Declares the table again when it is gone, and says so once; a
  // declaration that fails is logged once until one succeeds.
  void tick(EventLogger& logger) override;
  Result<std::vector<std::uint32_t>> droppedAddresses() override { return sets_->droppedElements(); }

 private:
  struct Answer {
    bool blocked;
    std::chrono::steady_clock::time_point at;
  };
  void forget(std::uint32_t ip) TW_EXCLUDES(mu_);

  const std::unique_ptr<NftSets> sets_;
  const Clock& clock_;
  bool declareFailing_ = false;  // main thread only
  Mutex mu_;
  // Answers older than kListingReuse are dropped once this many are held.
  static constexpr std::size_t kAnswersBeforePrune = 4096;
  std::unordered_map<std::uint32_t, Answer> answers_ TW_GUARDED_BY(mu_);
  // Bumped by every change this object makes, so an answer looked up before
  // a change is never stored after it.
  std::uint64_t generation_ TW_GUARDED_BY(mu_) = 0;
};

}  // namespace tw
