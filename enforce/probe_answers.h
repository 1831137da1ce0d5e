// The nftables backend's answer cache: whether an address was in the drop
// set when it was last looked up, reused for a while. Answers are forgotten
// by age in the order they were stored, so a probe costs one look-up and the
// removal of the answers that have aged since the last one, never a walk of
// the answers held: under a flood of new sources each answer is visited
// twice in all, stored and expired. Keyed by an IPv4 address or, for the
// IPv6 table, by a prefix. Not thread-safe; NftFirewall and NftFirewall6
// call it under their own locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <functional>
#include <unordered_map>

namespace tw {

template <typename Key, typename Hash = std::hash<Key>>
class BasicProbeAnswers {
 public:
  using Time = std::chrono::steady_clock::time_point;

  explicit BasicProbeAnswers(std::chrono::steady_clock::duration reuse) : reuse_(reuse) {}

  // The answer for `ip` if it was stored less than the reuse time before `now`.
  std::optional<bool> find(const Key& ip, Time now);
  // Keeps `blocked` as the answer for `ip` from `now` on; forgets first the
  // answers that have aged out by `now`.
  void store(const Key& ip, bool blocked, Time now);
  void forget(const Key& ip) { answers_.erase(ip); }
  void clear();
  std::size_t size() const { return answers_.size(); }

 private:
  friend class ProbeAnswersPeer;
  void expire(Time now);

  struct Answer {
    bool blocked;
    Time at;
  };
  // One per store, oldest first; one whose address has since been forgotten
  // or answered again is passed over when it comes due.
  struct Stored {
    Key ip;
    Time at;
  };

  const std::chrono::steady_clock::duration reuse_;
  std::unordered_map<Key, Answer, Hash> answers_;
  std::deque<Stored> order_;
  std::uint64_t visited_ = 0;  // entries of either table looked at, for the test peer
};

using ProbeAnswers = BasicProbeAnswers<std::uint32_t>;

}  // namespace tw
