/*
 * Counts the distinct units blocked per network in a sliding window and reports a network when its
 * count reaches `After`. Each member sits in two linked lists ordered by time, one of all members
 * and one of its network's, linked by slot numbers into fixed arrays, while two indexes find slots
 * by key. add() expires a few old members, moves or inserts the unit, trims its network and then
 * compares the count. One mutex guards the settings, lists, indexes and counters.
 */
#include "enforce/network_tally.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

namespace tw {
namespace {

// The window's last instant still counts: a block at 100 with a window of 50 is live at 150 and
// expired at 151. When the sum overflows, a positive window ends beyond any reading and a negative
// one before it.
bool expired(std::int64_t atNs, std::int64_t withinNs, std::int64_t nowNs) {
  std::int64_t end;
  if (__builtin_add_overflow(atNs, withinNs, &end)) return withinNs < 0;
  return end < nowNs;
}

}  // namespace

NetworkTally::NetworkTally(const NetworkBlocksConfig& settings, MayBlock mayBlock, const Clock& clock,
                           std::size_t capacity)
    : clock_(clock),
      capacity_(std::clamp<std::size_t>(capacity, 1, std::numeric_limits<std::uint32_t>::max() / 4)),
      mayBlock_(std::move(mayBlock)),
      settings_(settings),
      memberIndex_(capacity_, /*populate=*/true),
      networkIndex_(capacity_, /*populate=*/true),
      members_(capacity_),
      networks_(capacity_) {}

std::int64_t NetworkTally::nowNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().mono.time_since_epoch()).count();
}

Unit NetworkTally::networkOf(const Unit& unit) const {
  MutexLock lock(mu_);
  return networkOfLocked(unit);
}

// Apart from networkOf() because add() already holds mu_ when it needs the network.
Unit NetworkTally::networkOfLocked(const Unit& unit) const {
  if (unit.isIpv4()) return Unit::ipv4Network(unit.ipv4(), static_cast<int>(settings_.Ipv4Prefix));
  return Unit::ipv6(unit.ipv6Bytes(), static_cast<int>(settings_.Ipv6Prefix));
}

std::optional<NetworkReached> NetworkTally::add(const Unit& unit) {
  MutexLock lock(mu_);
  const std::int64_t prefix = unit.isIpv4() ? settings_.Ipv4Prefix : settings_.Ipv6Prefix;
  if (unit.length() <= prefix) return std::nullopt;
  const std::int64_t now = nowNs();
  const std::int64_t within = settings_.Within.count();
  // Runs before the look-up, so a unit whose own old block is removed here is inserted as new
  // below.
  expire(now, kExpirePerCall);

  std::uint32_t m = memberIndex_.find(unit, memberKeys());
  if (m != kNone) {
    // Blocked again: it counts once, from its latest block.
    unlinkMember(m);
    members_[m].atNs = now;
    appendMember(m);
  } else {
    if (used_ == capacity_) {
      // Only a member still inside the window counts as evicted; an expired one was due to go
      // anyway.
      if (!expired(members_[oldest_].atNs, within, now)) ++evictions_;
      // Must come before the network look-up: dropping the oldest member may free the very network
      // this unit belongs to, and a slot number found earlier would then be stale.
      dropMember(oldest_);
    }
    const Unit net = networkOfLocked(unit);
    std::uint32_t n = networkIndex_.find(net, networkKeys());
    if (n == kNone) {
      // Networks never outnumber members, so one is free whenever a member is.
      if (networkFree_ != kNone) {
        n = networkFree_;
        networkFree_ = networks_[n].oldest;
      } else {
        n = networkHigh_++;
      }
      networks_[n] = Network{net, kNone, kNone, 0, 0};
      networkIndex_.insert(net, n);
    }
    if (memberFree_ != kNone) {
      m = memberFree_;
      memberFree_ = members_[m].newer;
    } else {
      m = memberHigh_++;
    }
    members_[m] = Member{unit, now, kNone, kNone, kNone, kNone, n, 0};
    memberIndex_.insert(unit, m);
    ++used_;
    appendMember(m);
  }

  // The network's own members past the window go now, so its count is exact
  // whatever the shared list still holds.
  const std::uint32_t n = members_[m].network;
  // Stopping at m keeps the member just added, so the network has at least one member and slot n
  // stays in use after the loop.
  while (networks_[n].oldest != m && expired(members_[networks_[n].oldest].atNs, within, now)) {
    dropMember(networks_[n].oldest);
  }
  if (static_cast<std::int64_t>(networks_[n].count) < settings_.After) return std::nullopt;

  // Copied before the reset, which empties the network and puts its slot on the free list.
  const NetworkReached reached{networks_[n].key, static_cast<std::int64_t>(networks_[n].count)};
  resetNetwork(n);
  // Runs with mu_ held, so the callback must not call back into this tally. An empty callback
  // allows every network.
  if (mayBlock_ && !mayBlock_(reached.network)) {
    ++rejections_;
    return std::nullopt;
  }
  return reached;
}

void NetworkTally::setSettings(const NetworkBlocksConfig& settings) {
  MutexLock lock(mu_);
  const bool sameNetworks =
      settings.Ipv4Prefix == settings_.Ipv4Prefix && settings.Ipv6Prefix == settings_.Ipv6Prefix;
  settings_ = settings;
  if (!sameNetworks) clearLocked();
}

std::uint64_t NetworkTally::evictions() const {
  MutexLock lock(mu_);
  return evictions_;
}

std::uint64_t NetworkTally::rejections() const {
  MutexLock lock(mu_);
  return rejections_;
}

std::size_t NetworkTally::size() const {
  MutexLock lock(mu_);
  return used_;
}

void NetworkTally::expire(std::int64_t now, int most) {
  const std::int64_t within = settings_.Within.count();
  // The list is in time order, so the first member still in the window ends the walk.
  for (int i = 0; i < most && oldest_ != kNone && expired(members_[oldest_].atNs, within, now); ++i) {
    dropMember(oldest_);
  }
}

// Expects a member in neither list, with its network set and the latest time, as both lists take
// it at their newest end.
void NetworkTally::appendMember(std::uint32_t m) {
  Member& mem = members_[m];
  Network& net = networks_[mem.network];
  mem.older = newest_;
  mem.newer = kNone;
  if (newest_ != kNone) {
    members_[newest_].newer = m;
  } else {
    oldest_ = m;
  }
  newest_ = m;
  mem.netOlder = net.newest;
  mem.netNewer = kNone;
  if (net.newest != kNone) {
    members_[net.newest].netNewer = m;
  } else {
    net.oldest = m;
  }
  net.newest = m;
  ++net.count;
}

// Leaves the network's slot alone even at count zero, so add() can unlink a unit blocked again and
// append it at once.
void NetworkTally::unlinkMember(std::uint32_t m) {
  Member& mem = members_[m];
  Network& net = networks_[mem.network];
  (mem.older != kNone ? members_[mem.older].newer : oldest_) = mem.newer;
  (mem.newer != kNone ? members_[mem.newer].older : newest_) = mem.older;
  (mem.netOlder != kNone ? members_[mem.netOlder].netNewer : net.oldest) = mem.netNewer;
  (mem.netNewer != kNone ? members_[mem.netNewer].netOlder : net.newest) = mem.netOlder;
  --net.count;
}

void NetworkTally::dropMember(std::uint32_t m) {
  unlinkMember(m);
  memberIndex_.erase(members_[m].key, memberKeys());
  // The links are free for reuse only now, after unlinkMember has read them.
  members_[m].newer = memberFree_;
  memberFree_ = m;
  --used_;
  const std::uint32_t n = members_[m].network;
  if (networks_[n].count == 0) {
    networkIndex_.erase(networks_[n].key, networkKeys());
    networks_[n].oldest = networkFree_;
    networkFree_ = n;
  }
}

void NetworkTally::resetNetwork(std::uint32_t n) {
  // The last drop frees the network itself, so the count is read once.
  for (std::uint32_t left = networks_[n].count; left > 0; --left) dropMember(networks_[n].oldest);
}

void NetworkTally::clearLocked() {
  while (oldest_ != kNone) dropMember(oldest_);
}

}  // namespace tw
