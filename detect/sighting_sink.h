// SightingSink: told of every connection attempt the detection counted, by
// source address, on the capture thread. An implementation must return at
// once: it is on the per-packet path.
#pragma once

#include <cstdint>

namespace tw {

class SightingSink {
 public:
  virtual ~SightingSink() = default;
  virtual void counted(std::uint32_t ip) = 0;
};

}  // namespace tw
