/*
 * Converts between text such as "3 60000" and a value with times 3 and durationMs 60000.
 */
#include "fleet/repeat_value.h"

#include <charconv>

namespace tw::fleet {

namespace {

bool wholeNumber(std::string_view s, std::int64_t& out) {
  // Eighteen digits always fit in an int64, so a long number is refused here rather than
  // overflowing.
  if (s.empty() || s.size() > 18 || (s.size() > 1 && s[0] == '0')) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::optional<RepeatValue> parseRepeatValue(std::string_view text) {
  const std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  RepeatValue v;
  if (!wholeNumber(text.substr(0, blank), v.times) || !wholeNumber(text.substr(blank + 1), v.durationMs))
    return std::nullopt;
  // Also catches what wholeNumber lets through: "0", and a minus sign as in "-5".
  if (v.times < 1 || v.times > kMaxRepeatTimes || v.durationMs < 1 || v.durationMs > kMaxRepeatMs)
    return std::nullopt;
  return v;
}

std::string encodeRepeatValue(const RepeatValue& value) {
  return std::to_string(value.times) + " " + std::to_string(value.durationMs);
}

}  // namespace tw::fleet
