// NetworkTally: the distinct units this host blocked by its own decisions
// (detected or an operator's; the caller leaves out blocks applied for the
// fleet, which a member could forge), per network (an IPv4 /ipv4Prefix, an
// IPv6 /ipv6Prefix), within a sliding window. add() names the network the
// moment `after` distinct units of it fall in the window. Times are the
// monotonic readings of the injected clock. Thread-safe (one lock); the
// Blocker calls it from its serialised block step.
//
// Bound: at most kCapacity units held, and as many networks; a unit whose
// last block has slid out of the window leaves in the order it came (one
// list by time), a few per call, so no call walks the table. When full of
// units still in the window, the oldest one makes room (it was the next to
// go) and is counted. Memory: 56 bytes a unit, 40 a network and 16 of hash
// index for the two, 7 MiB at kCapacity, reserved at construction; the two
// indexes (1 MiB) are mapped then, as their keys land on random pages, the
// rest only as units arrive. No call allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "common/clock.h"
#include "common/duration.h"
#include "common/page_array.h"
#include "common/settings.h"
#include "common/thread_annotations.h"
#include "common/unit.h"
#include "enforce/unit_index.h"

namespace tw {

// A network that reached the count: its unit and how many distinct units
// of it were blocked within the window (the configured `after`).
struct NetworkReached {
  Unit network;
  std::int64_t units = 0;
};

class NetworkTally {
 public:
  static constexpr std::size_t kCapacity = std::size_t{1} << 16;
  static_assert(kCapacity >= kMaxNetworkBlocksAfter, "the largest `after` must fit");
  // Units past the window removed per call at most; the rest wait for later
  // calls (a network's own count never includes them).
  static constexpr int kExpirePerCall = 8;

  // Whether `network` may be blocked now: false for one that contains a
  // whitelisted address, overlaps a whitelisted network or holds one of the
  // host's own addresses, and for one already blocked. Asked under the
  // tally's lock, on the caller's thread, only when a network reaches the
  // count.
  using MayBlock = std::function<bool(const Unit& network)>;

  NetworkTally(const NetworkBlocksConfig& settings, MayBlock mayBlock, const Clock& clock = systemClock(),
               std::size_t capacity = kCapacity);
  NetworkTally(const NetworkTally&) = delete;
  NetworkTally& operator=(const NetworkTally&) = delete;

  // A block of `unit` was put in place now by this host's own decision.
  // When its network now holds `after` distinct units blocked within the
  // window and mayBlock allows it, returns the network. Either way, once a
  // network reaches the count its tally starts again from nothing, so it
  // fires at most once per `after` new blocks: the caller's mayBlock answers
  // false while the network is blocked. A unit as wide as its network or
  // wider (an IPv6 /32 with ipv6Prefix 48, a network block) is not counted.
  std::optional<NetworkReached> add(const Unit& unit);

  // The network `unit` is counted in, with the current prefixes.
  Unit networkOf(const Unit& unit) const;

  // New settings (a reload). A changed prefix forgets every tally, whose
  // networks no longer mean the same; `after` and `within` apply at once.
  void setSettings(const NetworkBlocksConfig& settings);

  std::uint64_t evictions() const;   // units dropped to make room, since start
  std::uint64_t rejections() const;  // networks that reached the count and mayBlock refused
  std::size_t size() const;          // units held

 private:
  static constexpr std::uint32_t kNone = UnitIndex::kNone;
  struct Member {
    Unit key;
    std::int64_t atNs;        // its latest block
    std::uint32_t older;      // in the list of every unit by time
    std::uint32_t newer;
    std::uint32_t netOlder;   // in its network's list by time
    std::uint32_t netNewer;
    std::uint32_t network;
    std::uint32_t pad;
  };
  static_assert(sizeof(Member) == 56);
  struct Network {
    Unit key;
    std::uint32_t oldest;  // of its members; also the free list's link
    std::uint32_t newest;
    std::uint32_t count;
    std::uint32_t pad;
  };
  static_assert(sizeof(Network) == 40);
  // The indexes' views of the keys, taken under the lock.
  template <typename T>
  struct Keys {
    const PageArray<T>& items;
    const Unit& operator()(std::uint32_t i) const { return items[i].key; }
  };
  Keys<Member> memberKeys() const TW_REQUIRES(mu_) { return Keys<Member>{members_}; }
  Keys<Network> networkKeys() const TW_REQUIRES(mu_) { return Keys<Network>{networks_}; }

  Unit networkOfLocked(const Unit& unit) const TW_REQUIRES(mu_);
  std::int64_t nowNs() const;
  void expire(std::int64_t now, int most) TW_REQUIRES(mu_);
  void dropMember(std::uint32_t m) TW_REQUIRES(mu_);
  void appendMember(std::uint32_t m) TW_REQUIRES(mu_);
  void unlinkMember(std::uint32_t m) TW_REQUIRES(mu_);
  void resetNetwork(std::uint32_t n) TW_REQUIRES(mu_);
  void clearLocked() TW_REQUIRES(mu_);

  const Clock& clock_;
  const std::size_t capacity_;
  const MayBlock mayBlock_;
  mutable Mutex mu_;
  NetworkBlocksConfig settings_ TW_GUARDED_BY(mu_);
  UnitIndex memberIndex_ TW_GUARDED_BY(mu_);
  UnitIndex networkIndex_ TW_GUARDED_BY(mu_);
  PageArray<Member> members_ TW_GUARDED_BY(mu_);
  PageArray<Network> networks_ TW_GUARDED_BY(mu_);
  std::uint32_t oldest_ TW_GUARDED_BY(mu_) = kNone;  // of every member
  std::uint32_t newest_ TW_GUARDED_BY(mu_) = kNone;
  std::uint32_t memberFree_ TW_GUARDED_BY(mu_) = kNone;  // chained through Member::newer
  std::uint32_t memberHigh_ TW_GUARDED_BY(mu_) = 0;
  std::uint32_t networkFree_ TW_GUARDED_BY(mu_) = kNone;  // chained through Network::oldest
  std::uint32_t networkHigh_ TW_GUARDED_BY(mu_) = 0;
  std::size_t used_ TW_GUARDED_BY(mu_) = 0;
  std::uint64_t evictions_ TW_GUARDED_BY(mu_) = 0;
  std::uint64_t rejections_ TW_GUARDED_BY(mu_) = 0;
};

}  // namespace tw
