// The value of one key of the fleet's shared repeat history,
// "<times> <milliseconds>": how many blocks of the unit are remembered and
// how long the latest one lasted. Written and read only here; what a
// member wrote is checked by the parser. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw::fleet {

inline constexpr std::int64_t kMaxRepeatTimes = 1'000'000;
inline constexpr std::int64_t kMaxRepeatMs = std::int64_t{10} * 366 * 24 * 3600 * 1000;  // ten years

struct RepeatValue {
  std::int64_t times = 0;
  std::int64_t durationMs = 0;
};

// Exactly what encodeRepeatValue writes: two whole numbers without sign or
// leading zero, one blank between, times 1 to kMaxRepeatTimes, the
// duration 1 to kMaxRepeatMs; nullopt for anything else.
std::optional<RepeatValue> parseRepeatValue(std::string_view text);
std::string encodeRepeatValue(const RepeatValue& value);

}  // namespace tw::fleet
