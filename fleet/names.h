// The names the fleet writes: a host's name, which travels as the origin of
// every message, and the prefix of every Redis key. One rule each, read by
// the message parser, the configuration loader and the fleet. Pure; any
// thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace tw::fleet {

inline constexpr std::size_t kMaxOriginBytes = 64;

// 1 to kMaxOriginBytes of [A-Za-z0-9._-].
bool validOrigin(std::string_view name);

// Letters, digits and _ . : - only; empty is allowed (the default prefix).
bool validKeyPrefix(std::string_view prefix);

}  // namespace tw::fleet
