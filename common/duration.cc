#include "common/duration.h"
#include "common/text.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string>

namespace tw {
namespace {

// Magnitudes are gathered unsigned so that the most negative duration,
// whose magnitude is one more than the largest positive one, can be written.
constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};

constexpr std::array<Unit, 8> kUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"\u00b5s", 1'000},  // micro sign
    {"\u03bcs", 1'000},  // Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

Error invalid(std::string_view text) {
  return Error("time: invalid duration " + quoteText(text));
}

}  // namespace

Result<Duration> parseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration{0};
  if (s.empty()) return invalid(text);

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid(text);

    // Whole part, checked before every multiply and add.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      const auto digit = static_cast<std::uint64_t>(s[i] - '0');
      if (whole > kMaxMagnitude / 10) return invalid(text);
      whole = whole * 10 + digit;
      if (whole > kMaxMagnitude) return invalid(text);
    }
    const bool hasWhole = i > 0;
    s.remove_prefix(i);

    // Fraction digits, kept as text until the unit is known.
    std::string_view fracDigits;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      i = 0;
      while (i < s.size() && isDigit(s[i])) ++i;
      fracDigits = s.substr(0, i);
      s.remove_prefix(i);
    }
    const bool hasFrac = !fracDigits.empty();
    if (!hasWhole && !hasFrac) return invalid(text);

    // The unit runs up to the next number.
    i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    const std::string_view unitName = s.substr(0, i);
    s.remove_prefix(i);
    if (unitName.empty()) return Error("time: missing unit in duration " + quoteText(text));
    std::uint64_t unit = 0;
    for (const Unit& u : kUnits) {
      if (u.name == unitName) unit = u.nanos;
    }
    if (unit == 0) {
      return Error("time: unknown unit " + quoteText(unitName) + " in duration " + quoteText(text));
    }

    if (whole > kMaxMagnitude / unit) return invalid(text);
    std::uint64_t group = whole * unit;
    if (hasFrac) {
      // unit * 0.d1d2...dn cut toward zero, exactly however many digits there
      // are: from the last digit to the first, carry = (d * unit + carry) / 10.
      // Each carry is below one unit, so nothing overflows and the sum fits.
      std::uint64_t carry = 0;
      for (auto it = fracDigits.rbegin(); it != fracDigits.rend(); ++it) {
        carry = (static_cast<std::uint64_t>(*it - '0') * unit + carry) / 10;
      }
      group += carry;
      if (group > kMaxMagnitude) return invalid(text);
    }
    if (group > kMaxMagnitude - total) return invalid(text);
    total += group;
  }

  if (negative) {
    // total <= 2^63 here; 2^63 itself is the most negative value.
    if (total == kMaxMagnitude) return Duration{std::numeric_limits<std::int64_t>::min()};
    return Duration{-static_cast<std::int64_t>(total)};
  }
  if (total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return invalid(text);
  }
  return Duration{static_cast<std::int64_t>(total)};
}

double durationMinutes(Duration d) {
  constexpr std::int64_t kNanosPerMinute = 60'000'000'000;
  const std::int64_t n = d.count();
  return static_cast<double>(n / kNanosPerMinute) +
         static_cast<double>(n % kNanosPerMinute) / static_cast<double>(kNanosPerMinute);
}

std::string formatDuration(Duration d) {
  if (d.count() == 0) return "0s";
  // The magnitude unsigned, so that the most negative count has one too.
  const std::int64_t n = d.count();
  std::uint64_t rest = n < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out = n < 0 ? "-" : "";
  // Largest first, each unit once: the text parseDuration adds back up.
  static constexpr std::array<Unit, 6> kParts{{
      {"h", 3'600'000'000'000},
      {"m", 60'000'000'000},
      {"s", 1'000'000'000},
      {"ms", 1'000'000},
      {"us", 1'000},
      {"ns", 1},
  }};
  for (const Unit& part : kParts) {
    const std::uint64_t count = rest / part.nanos;
    rest %= part.nanos;
    if (count == 0) continue;
    out += std::to_string(count);
    out += part.name;
  }
  return out;
}

}  // namespace tw
