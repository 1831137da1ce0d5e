// The nftables backend's answer cache: whether a unit was in the drop
// set when it was last looked up, reused for a while. Answers are forgotten
// by age in the order they were stored, so a probe costs one look-up and the
// removal of the answers that have aged since the last one, never a walk of
// the answers held: under a flood of new sources each answer is visited
// twice in all, stored and expired. Not thread-safe; NftFirewall calls it
// under its own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

#include "common/unit.h"

namespace tw {

class ProbeAnswers {
 public:
  using Time = std::chrono::steady_clock::time_point;

  explicit ProbeAnswers(std::chrono::steady_clock::duration reuse) : reuse_(reuse) {}

  // The answer for `ip` if it was stored less than the reuse time before `now`.
  std::optional<bool> find(const Unit& ip, Time now);
  // Keeps `blocked` as the answer for `ip` from `now` on; forgets first the
  // answers that have aged out by `now`.
  void store(const Unit& ip, bool blocked, Time now);
  void forget(const Unit& ip) { answers_.erase(ip); }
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
    Unit ip;
    Time at;
  };

  const std::chrono::steady_clock::duration reuse_;
  std::unordered_map<Unit, Answer, UnitHash> answers_;
  std::deque<Stored> order_;
  std::uint64_t visited_ = 0;  // entries of either table looked at, for the test peer
};

}  // namespace tw
