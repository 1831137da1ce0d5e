// The nftables sets backend: the daemon's own table "ip ternwatch" holds a set
// of dropped addresses, each with a kernel timeout, and a set of redirected
// addresses, matched by two base chains that run ahead of the host's own
// rules. A block is one element in each set, so the cost of a block step, of
// an unblock and of every packet stays flat however many addresses are held.
// Every command is nft run through sudo; same threads as SudoIptables. nft
// reads its arguments as a language, so only canonical dotted decimal (what
// parseIpv4Text accepts) ever reaches its command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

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

// The nft time text (e.g. "0d0h30m15s") for a drop element of a block lasting
// `block`, swept every `tickPeriod`: block + tick + margin, rounded up to whole
// seconds, a negative block counting as none. The longest block (2^63 ns,
// about 292 years) gives half of what the kernel takes (2^64 ns).
std::string nftElementTimeout(Duration block, Duration tickPeriod);

class SudoNftables final : public Firewall {
 public:
  // `elementTimeout` as made by nftElementTimeout.
  explicit SudoNftables(std::string elementTimeout, const Clock& clock = systemClock());

  // Declares the table, both sets and both chains in one transaction. Sets
  // and their elements survive (so blocks outlive a restart); the chains'
  // rules are written afresh. Fails when nft does, e.g. on a set of the same
  // name declared differently by someone else.
  Status ensureTable();

  // Probe: a look-up of the one element in the drop set (a dry-run delete).
  // Its answer for an address is reused for kListingReuse, as the iptables
  // listing is, and forgotten when this object blocks or unblocks that
  // address, so a blocked scanner's repeats cost one sudo session a second.
  bool isIPBlocked(std::string_view ip) override;
  // Adds the address to both sets in one nft transaction.
  void blockIP(std::string_view ip, EventLogger& logger) override;
  // Deletes the address from the drop set; the redirect element stays.
  void unblockIP(std::string_view ip, EventLogger& logger) override;

 private:
  struct Answer {
    bool blocked;
    std::chrono::steady_clock::time_point at;
  };
  void forget(std::string_view ip) TW_EXCLUDES(mu_);

  std::string elementTimeout_;
  const Clock& clock_;
  Mutex mu_;
  // Answers older than kListingReuse are dropped once this many are held.
  static constexpr std::size_t kAnswersBeforePrune = 4096;
  std::unordered_map<std::uint32_t, Answer> answers_ TW_GUARDED_BY(mu_);
};

}  // namespace tw
