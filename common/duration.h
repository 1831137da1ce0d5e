// Durations are signed 64-bit nanosecond counts. parseDuration reads the
// "1h30m" / "250ms" / "-1.5h" syntax of config.yaml's blockDuration;
// formatDuration writes that syntax back.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tw {

using Duration = std::chrono::duration<std::int64_t, std::nano>;

// Parses a duration text. Errors read exactly:
//   time: invalid duration "<text>"
//   time: missing unit in duration "<text>"
//   time: unknown unit "<unit>" in duration "<text>"
// with the texts quoted by quoteText (common/text.h).
Result<Duration> parseDuration(std::string_view text);

// The duration in minutes as a real number: whole minutes plus the remainder
// divided by 60,000,000,000 ns. Printed with "%.0f" (halves go to even).
double durationMinutes(Duration d);

// The duration in the syntax parseDuration reads, exactly: its nonzero parts
// of h, m, s, ms, us and ns, largest first ("20m", "1h30m", "1m0.5s" is
// written "1m500ms"), with a leading "-" when negative; "0s" for zero.
// parseDuration(formatDuration(d)) == d for every d.
std::string formatDuration(Duration d);

}  // namespace tw
