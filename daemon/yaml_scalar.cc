/*
 * Recognises the null and boolean words and turns integer text into a signed 64-bit value.
 * parseYamlInteger sends prefixed text to parseBased; decimal text is collected as a string of
 * digits plus the position of its point, then built up in integer arithmetic only, so no digit is
 * lost to rounding.
 */
#include "daemon/yaml_scalar.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <string>

namespace tw {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isOneOf(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

int digitValue(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v < base ? v : -1;
}

IntParse parseBased(std::string_view digits, int base) {
  if (digits.empty()) return {IntParse::kNotNumber};
  std::uint64_t v = 0;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  bool tooLarge = false;
  for (char c : digits) {
    const int d = digitValue(c, base);
    if (d < 0) return {IntParse::kNotNumber};
    // Scanning goes on after an overflow, so that a bad digit late in the text still makes it not
    // a number rather than out of range.
    if (tooLarge) continue;
    // Tested before multiplying, so v never passes kMax: 0x7fffffffffffffff still fits,
    // 0x8000000000000000 is refused at its last digit.
    if (v > (kMax - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      tooLarge = true;
      continue;
    }
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  if (tooLarge) return {IntParse::kOutOfRange};
  return {IntParse::kOk, static_cast<std::int64_t>(v)};
}

}  // namespace

IntParse parseYamlInteger(std::string_view s) {
  if (s.substr(0, 2) == "0x") return parseBased(s.substr(2), 16);
  if (s.substr(0, 2) == "0o") return parseBased(s.substr(2), 8);

  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (isOneOf(body, {".inf", ".Inf", ".INF"})) return {IntParse::kOutOfRange};

  // digits [. digits] [e [sign] digits], at least one mantissa digit.
  std::size_t i = 0;
  std::string mantissa;
  while (i < body.size() && isDigit(body[i])) mantissa += body[i++];
  const std::size_t wholeDigits = mantissa.size();
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && isDigit(body[i])) mantissa += body[i++];
  }
  if (mantissa.empty()) return {IntParse::kNotNumber};
  // Exponents far beyond the 19 digits of an int64 only need to be known as
  // far beyond, so the count saturates instead of overflowing.
  constexpr std::int64_t kExponentCap = 1'000'000;
  std::int64_t exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool negExp = false;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) negExp = body[i++] == '-';
    const std::size_t expStart = i;
    while (i < body.size() && isDigit(body[i])) {
      // Capped at each digit, so the product stays near ten million at most.
      exponent = std::min<std::int64_t>(exponent * 10 + (body[i] - '0'), kExponentCap);
      ++i;
    }
    if (i == expStart) return {IntParse::kNotNumber};
    if (negExp) exponent = -exponent;
  }
  if (i != body.size()) return {IntParse::kNotNumber};

  // The whole part is the first `point` digits of the mantissa (zeros past
  // its end); everything after the point is cut off.
  std::size_t lead = 0;
  while (lead < mantissa.size() && mantissa[lead] == '0') ++lead;
  const std::string_view sig = std::string_view(mantissa).substr(lead);
  // For example, 0.0012e4 gives the mantissa 00012 with 1 whole digit, 3 leading zeros and
  // exponent 4, so point is 1 - 3 + 4 = 2 and the value is 12.
  const std::int64_t point =
      static_cast<std::int64_t>(wholeDigits) - static_cast<std::int64_t>(lead) + exponent;
  // Must come before the range test: 0e99 is zero, not too large. 0.9 has point 0 and is cut to
  // zero too.
  if (sig.empty() || point <= 0) return {IntParse::kOk, 0};
  // The first digit of sig is not zero, so 20 or more digits mean at least 10^19, past both
  // limits; this also bounds the loop below.
  if (point > 19) return {IntParse::kOutOfRange};

  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63
               : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t v = 0;
  for (std::int64_t k = 0; k < point; ++k) {
    const auto d = static_cast<std::uint64_t>(
        k < static_cast<std::int64_t>(sig.size()) ? sig[static_cast<std::size_t>(k)] - '0' : 0);
    // Nineteen digits can still overflow: 9223372036854775808 fails at its last digit, but passes
    // with a minus sign, where the limit is one higher.
    if (v > (limit - d) / 10) return {IntParse::kOutOfRange};
    v = v * 10 + d;
  }
  if (!negative) return {IntParse::kOk, static_cast<std::int64_t>(v)};
  // 2^63 has no positive int64 counterpart to negate, so the minimum is returned directly.
  if (v == std::uint64_t{1} << 63) return {IntParse::kOk, std::numeric_limits<std::int64_t>::min()};
  return {IntParse::kOk, -static_cast<std::int64_t>(v)};
}

bool isNullWord(std::string_view text) { return text.empty() || isOneOf(text, {"~", "null", "Null", "NULL"}); }

std::optional<bool> parseYamlBool(std::string_view text, bool plain) {
  // A quoted true falls through all four tests and gives nullopt.
  if (plain && isOneOf(text, {"true", "True", "TRUE"})) return true;
  if (plain && isOneOf(text, {"false", "False", "FALSE"})) return false;
  if (isOneOf(text, {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"})) return true;
  if (isOneOf(text, {"n", "N", "no", "No", "NO", "off", "Off", "OFF"})) return false;
  return std::nullopt;
}

}  // namespace tw
