// The warning text that ternbell writes on every connection. This is the one
// definition of those bytes; everything that needs them includes this header.
// Plain constants: any thread may read them.
#pragma once

#include <cstdint>
#include <string_view>

namespace ternbell {

inline constexpr std::uint16_t kPort = 9999;

// 89 bytes: a line feed, two lines of 38 and 47 characters each ended by a
// line feed, and one more line feed. No carriage returns, no trailing zero.
inline constexpr std::string_view kBanner =
    "\n*** UNAUTHORIZED ACCESS PROHIBITED ***\n*** YOUR CONNECTION ATTEMPT HAS BEEN LOGGED ***\n\n";
static_assert(kBanner.size() == 89);

}  // namespace ternbell
