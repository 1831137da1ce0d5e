// Feeds arbitrary text to the scalar readers of the configuration (integers,
// booleans, null) and checks them against independent answers:
// - plain decimal, 0x and 0o digits agree with std::from_chars, range
//   errors included;
// - a number built from the input as DIGITS, a point somewhere in them and
//   an exponent (small, or far past any int64) is cut toward zero exactly:
//   the answer is from_chars of the digits shifted by hand;
// - the integers around both ends of the range, in each of those forms,
//   read as from_chars reads them;
// - any int64 written in decimal, hex or octal reads back as itself;
// - no text is two of null, a boolean and an integer, and quoting only ever
//   takes booleans away.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "daemon/yaml_scalar.h"

namespace {

using tw::IntParse;

void check(bool ok) {
  if (!ok) std::abort();
}

bool allOf(std::string_view s, std::string_view alphabet) {
  return !s.empty() && s.find_first_not_of(alphabet) == std::string_view::npos;
}

// What from_chars makes of `digits` (optionally after a '-') in `base`.
IntParse reference(std::string_view digits, bool negative, int base) {
  const std::string text = (negative ? "-" : "") + std::string(digits);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec == std::errc::result_out_of_range) return {IntParse::kOutOfRange};
  check(ec == std::errc() && end == text.data() + text.size());
  return {IntParse::kOk, v};
}

void expectSame(IntParse got, IntParse want) {
  check(got.outcome == want.outcome);
  if (got.outcome == IntParse::kOk) check(got.value == want.value);
}

constexpr std::string_view kDecimal = "0123456789";

void checkWrittenForms(std::string_view text) {
  const IntParse got = tw::parseYamlInteger(text);
  std::string_view body = text;
  const bool negative = !body.empty() && body[0] == '-';
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  if (allOf(body, kDecimal)) expectSame(got, reference(body, negative, 10));
  if (text.substr(0, 2) == "0x" && allOf(text.substr(2), "0123456789abcdefABCDEF")) {
    expectSame(got, reference(text.substr(2), false, 16));
  }
  if (text.substr(0, 2) == "0o" && allOf(text.substr(2), "01234567")) {
    expectSame(got, reference(text.substr(2), false, 8));
  }

  const bool isNull = tw::isNullWord(text);
  const std::optional<bool> plain = tw::parseYamlBool(text, true);
  const std::optional<bool> quoted = tw::parseYamlBool(text, false);
  if (quoted) check(plain == quoted);
  const int meanings = (isNull ? 1 : 0) + (plain ? 1 : 0) + (got.outcome != IntParse::kNotNumber ? 1 : 0);
  check(meanings <= 1);
}

// DIGITS with a point after `point` of them and exponent `exponent`, against
// the same digits shifted by hand and cut.
void checkScaled(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return;
  const bool negative = data[0] & 1;
  const bool huge = data[0] & 2;
  const std::size_t count = 1 + data[1] % 24;
  if (size < 4 + count) return;
  std::string digits;
  for (std::size_t k = 0; k < count; ++k) digits += static_cast<char>('0' + data[4 + k] % 10);
  const std::size_t point = data[2] % (count + 1);
  std::int64_t exponent = static_cast<std::int64_t>(data[3] % 61) - 30;
  if (huge) exponent = exponent < 0 ? -2'000'000'000'000 : 2'000'000'000'000;

  std::string text = negative ? "-" : "";
  text += digits.substr(0, point);
  text += '.';
  text += digits.substr(point);
  text += 'e';
  text += std::to_string(exponent);

  // The value is DIGITS * 10^shift.
  const std::int64_t shift = exponent - static_cast<std::int64_t>(count - point);
  const bool zero = digits.find_first_not_of('0') == std::string::npos;
  IntParse want{IntParse::kOk, 0};
  if (!zero && shift > 40) {
    want = {IntParse::kOutOfRange};
  } else if (!zero && shift >= 0) {
    want = reference(digits + std::string(static_cast<std::size_t>(shift), '0'), negative, 10);
  } else if (!zero && -shift < static_cast<std::int64_t>(count)) {
    want = reference(digits.substr(0, count - static_cast<std::size_t>(-shift)), negative, 10);
  }
  expectSame(tw::parseYamlInteger(text), want);
}

// Around both ends of the range, where a carry or a sign goes wrong: the
// decimal, with a fraction cut off, with its point moved and an exponent
// to make up for it, and in hex.
void checkNearBounds(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return;
  const bool negative = data[0] & 1;
  const std::uint64_t end = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  const std::uint64_t magnitude = end + static_cast<std::uint64_t>(data[1] % 41) - 20;
  const std::string digits = std::to_string(magnitude);
  const IntParse want = reference(digits, negative, 10);
  const std::string sign = negative ? "-" : "";
  const std::size_t point = data[2] % (digits.size() + 1);
  expectSame(tw::parseYamlInteger(sign + digits), want);
  expectSame(tw::parseYamlInteger(sign + digits + ".9"), want);
  expectSame(tw::parseYamlInteger(sign + digits.substr(0, point) + "." + digits.substr(point) + "e" +
                                  std::to_string(digits.size() - point)),
             want);
  if (negative) return;
  char buf[32];
  const auto hexEnd = std::to_chars(buf, buf + sizeof buf, magnitude, 16).ptr;
  const std::string hex(buf, hexEnd);
  expectSame(tw::parseYamlInteger("0x" + hex), reference(hex, false, 16));
}

void checkRoundTrip(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return;
  std::uint64_t bits = 0;
  for (int k = 0; k < 8; ++k) bits = bits << 8 | data[k];
  const auto v = static_cast<std::int64_t>(bits);
  expectSame(tw::parseYamlInteger(std::to_string(v)), {IntParse::kOk, v});
  if (v < 0) return;
  char buf[32];
  for (auto [base, prefix] : {std::pair{16, "0x"}, std::pair{8, "0o"}}) {
    const auto end = std::to_chars(buf, buf + sizeof buf, v, base).ptr;
    expectSame(tw::parseYamlInteger(prefix + std::string(buf, end)), {IntParse::kOk, v});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkWrittenForms(std::string_view(reinterpret_cast<const char*>(data), size));
  checkScaled(data, size);
  checkNearBounds(data, size);
  checkRoundTrip(data, size);
  return 0;
}
