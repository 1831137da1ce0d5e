// SightingSink: told of every connection attempt the detection counted, by
// the unit its source is counted as, on the capture thread. An implementation must return at
// once: it is on the per-packet path.
#pragma once

#include "common/unit.h"

namespace tw {

class SightingSink {
 public:
  virtual ~SightingSink() = default;
  virtual void counted(const Unit& unit) = 0;
};

}  // namespace tw
