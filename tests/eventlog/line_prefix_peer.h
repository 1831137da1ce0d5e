// How many times a LinePrefix has formatted its text, for the tests that
// check it formats once per second and not once per line.
#pragma once

#include <cstdint>

#include "eventlog/line_prefix.h"

namespace tw {

class LinePrefixTestPeer {
 public:
  static std::uint64_t formats(const LinePrefix& p) { return p.formats_; }
};

}  // namespace tw
