// Test peer of ProbeAnswers: how many entries its calls have looked at.
#pragma once

#include <cstdint>

#include "enforce/probe_answers.h"

namespace tw {

class ProbeAnswersPeer {
 public:
  static std::uint64_t visited(const ProbeAnswers& a) { return a.visited_; }
  static std::size_t queued(const ProbeAnswers& a) { return a.order_.size(); }
};

}  // namespace tw
