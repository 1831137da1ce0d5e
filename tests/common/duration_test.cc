/*
 * Checks the parsing of duration texts into nanosecond counts, their conversion to minutes and
 * their formatting back into text. Tables of literal cases feed two parameterised tests, one
 * comparing exact counts and the other exact error messages, so a new case is usually just a table
 * row. The later tests lean on the parser as well, to build minute inputs and to read formatted
 * texts back, so a parser fault can show up there too. The cases share no mutable state and can
 * run in any order.
 */
#include "common/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

namespace tw {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// Its magnitude is 2^63, one more than kMax, so it cannot be written as -kMax and negating it
// overflows a 64-bit signed integer.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

struct Valid {
  const char* text;
  std::int64_t nanos;
};

// Holds no state; it ties the parameter type to the test body. Prefixes such as Syntax must be
// unique within one fixture, but may recur in the other.
class DurationValid : public ::testing::TestWithParam<Valid> {};

TEST_P(DurationValid, Parses) {
  const Valid& c = GetParam();
  Result<Duration> d = parseDuration(c.text);
  // An assertion, not an expectation, because the next line reads the value. The streamed text is
  // evaluated only on failure, so error() is not called on a parsed result.
  ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().message();
  EXPECT_EQ(d->count(), c.nanos) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, DurationValid,
    ::testing::Values(
        // Zero needs no unit, with or without a sign; other bare numbers do.
        Valid{"0", 0}, Valid{"+0", 0}, Valid{"-0", 0}, Valid{"0s", 0}, Valid{"00h", 0},
        // Every unit, both micro spellings included.
        Valid{"7ns", 7}, Valid{"7us", 7'000}, Valid{"7\u00b5s", 7'000}, Valid{"7\u03bcs", 7'000},
        Valid{"250ms", nanoseconds(milliseconds(250)).count()},
        Valid{"90s", nanoseconds(seconds(90)).count()},
        Valid{"30m", nanoseconds(minutes(30)).count()},
        Valid{"2h", nanoseconds(hours(2)).count()},
        // Groups add up; signs apply to the whole.
        Valid{"1h30m", nanoseconds(minutes(90)).count()},
        Valid{"1h1m1s1ms1us1ns", 3'661'001'001'001},
        Valid{"-1h30m", -nanoseconds(minutes(90)).count()},
        Valid{"+2m", nanoseconds(minutes(2)).count()},
        Valid{"1s1s", nanoseconds(seconds(2)).count()},
        // Fractions, with a digit on either side of the point.
        Valid{"1.5h", nanoseconds(minutes(90)).count()},
        Valid{".5h", nanoseconds(minutes(30)).count()},
        Valid{"5.h", nanoseconds(hours(5)).count()},
        Valid{"0.000000001s", 1},
        Valid{"1.000000001s", 1'000'000'001},
        // Cut toward zero, not rounded.
        Valid{"1.5ns", 1}, Valid{"-1.5ns", -1}, Valid{"0.9ns", 0},
        Valid{"0.0000000019s", 1}, Valid{"1.9999us", 1'999},
        Valid{"0.333333333333333333333333333333333333333333h", 1'199'999'999'999},
        // Many fraction digits are fine.
        Valid{"1.000000000000000000000000000000000000000000000000009h", 3'600'000'000'000},
        // Digits far down the fraction still decide the cut when the product
        // lands just past a whole nanosecond (1/6 min written with a round-up).
        Valid{"0.1666666666666666666666666666666666667m", 10'000'000'000},
        Valid{"0.0000000000002777777777777777777778h", 1},
        Valid{"0.1666666666666666666666666666666666666m", 9'999'999'999}));

// 2562047h47m16s is 9,223,372,036 s, and .854775807 s more gives kMax exactly. The negative side
// reaches one nanosecond further, so the sign has to be known before a magnitude of 2^63 is
// accepted or refused. In the last case the fraction is cut, so .9 does not push the count over
// the limit.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, DurationValid,
    ::testing::Values(
        Valid{"9223372036854775807ns", kMax},
        Valid{"2562047h47m16.854775807s", kMax},
        Valid{"-9223372036854775808ns", kMin},
        Valid{"-2562047h47m16.854775808s", kMin},
        // The magnitude 2^63 is allowed per group and in the running total.
        Valid{"-9223372036854775807ns1ns", kMin},
        Valid{"9223372036854775807.9ns", kMax}));

struct Invalid {
  const char* text;
  const char* message;
};

class DurationInvalid : public ::testing::TestWithParam<Invalid> {};

TEST_P(DurationInvalid, FailsWithExactMessage) {
  const Invalid& c = GetParam();
  Result<Duration> d = parseDuration(c.text);
  ASSERT_FALSE(d.has_value()) << c.text << " parsed as " << d->count();
  // Compares the whole message, so a change of wording or quoting in the parser fails here.
  EXPECT_EQ(d.error().message(), c.message);
}

// Which message comes out depends on where reading stops. A group without digits is invalid, and
// digits with nothing between them and the next point or the end lack a unit. Otherwise the unit
// runs up to the next digit or point, so "1h 30m" reports "h " with its space and "1e3s" reports
// "e".
INSTANTIATE_TEST_SUITE_P(
    Syntax, DurationInvalid,
    ::testing::Values(
        Invalid{"", R"(time: invalid duration "")"},
        Invalid{"+", R"(time: invalid duration "+")"},
        Invalid{"-", R"(time: invalid duration "-")"},
        Invalid{"s", R"(time: invalid duration "s")"},
        Invalid{".s", R"(time: invalid duration ".s")"},
        Invalid{"--1h", R"(time: invalid duration "--1h")"},
        Invalid{"+-1h", R"(time: invalid duration "+-1h")"},
        Invalid{" 1h", R"(time: invalid duration " 1h")"},
        Invalid{"1h.", R"(time: invalid duration "1h.")"},
        Invalid{"30", R"(time: missing unit in duration "30")"},
        Invalid{"00", R"(time: missing unit in duration "00")"},
        Invalid{"1.5", R"(time: missing unit in duration "1.5")"},
        Invalid{"1h30", R"(time: missing unit in duration "1h30")"},
        Invalid{"1..5h", R"(time: missing unit in duration "1..5h")"},
        Invalid{"1h 30m", R"(time: unknown unit "h " in duration "1h 30m")"},
        Invalid{"1h-30m", R"(time: unknown unit "h-" in duration "1h-30m")"},
        Invalid{"1H", R"(time: unknown unit "H" in duration "1H")"},
        Invalid{"1Ms", R"(time: unknown unit "Ms" in duration "1Ms")"},
        Invalid{"1sec", R"(time: unknown unit "sec" in duration "1sec")"},
        Invalid{"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
        Invalid{"1s ", R"(time: unknown unit "s " in duration "1s ")"}));

// Overflow gives the same message as malformed text. 18446744073709551616 is 2^64, which would
// wrap to 0 in unsigned 64-bit arithmetic, and in "-9223372036854775808ns1ns" the first group fits
// but the sum does not.
INSTANTIATE_TEST_SUITE_P(
    OutOfRange, DurationInvalid,
    ::testing::Values(
        Invalid{"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
        Invalid{"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
        Invalid{"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
        Invalid{"-9223372036854775808ns1ns", R"(time: invalid duration "-9223372036854775808ns1ns")"},
        Invalid{"2562048h", R"(time: invalid duration "2562048h")"},
        Invalid{"18446744073709551616ns", R"(time: invalid duration "18446744073709551616ns")"},
        Invalid{"99999999999999999999999h", R"(time: invalid duration "99999999999999999999999h")"}));

// Quoting covers the texts and the unit inside the messages.
INSTANTIATE_TEST_SUITE_P(
    Quoting, DurationInvalid,
    ::testing::Values(
        Invalid{"a\"b\\c", R"(time: invalid duration "a\"b\\c")"},
        Invalid{"1\tx", R"(time: unknown unit "\x09x" in duration "1\x09x")"},
        Invalid{"1\u00e9", R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")"},
        Invalid{"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
        Invalid{"1\"s\"", R"(time: unknown unit "\"s\"" in duration "1\"s\"")"}));

std::string printedMinutes(Duration d) {
  char buf[64];
  // The rounding under test happens in this format, not in durationMinutes, which returns the
  // fraction.
  std::snprintf(buf, sizeof buf, "%.0f", durationMinutes(d));
  return buf;
}

TEST(DurationMinutes, PrintsRoundedHalvesToEven) {
  struct Case {
    const char* text;
    const char* printed;
  };
  // The exact halves tell the rounding rules apart: 90s is 1.5 and prints 2, 150s is 2.5 and also
  // prints 2, 210s is 3.5 and prints 4.
  for (const Case& c : {Case{"90s", "2"}, Case{"150s", "2"}, Case{"30s", "0"}, Case{"45s", "1"},
                        Case{"30m", "30"}, Case{"1h30m", "90"}, Case{"210s", "4"},
                        Case{"-90s", "-2"}, Case{"0", "0"}}) {
    Result<Duration> d = parseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text;
    EXPECT_EQ(printedMinutes(*d), c.printed) << c.text;
  }
}

TEST(DurationMinutes, KeepsPrecisionAtTheExtremes) {
  // A plain double of the nanosecond count would lose the remainder here.
  EXPECT_DOUBLE_EQ(durationMinutes(Duration{kMax}), 153722867.0 + 16854775807.0 / 60e9);
  // 153722867 minutes are 9,223,372,020 s, leaving 16.854775808 s; both parts carry the minus
  // sign.
  EXPECT_DOUBLE_EQ(durationMinutes(Duration{kMin}), -153722867.0 - 16854775808.0 / 60e9);
  EXPECT_DOUBLE_EQ(durationMinutes(Duration{90'000'000'000}), 1.5);
}

// The repeat line writes durations in the form `--for` and blockDuration
// take; each text must read back as the same count.
TEST(FormatDuration, WritesTheParsedSyntaxAndRoundTrips) {
  struct Case {
    std::int64_t nanos;
    const char* text;
  };
  // Units with a zero count are left out, as in "1h5s", except that zero itself needs "0s". Hours
  // are the largest unit, so a week is "168h", and parts of a second become ms, us and ns, not a
  // decimal fraction.
  for (const Case& c : {
           Case{0, "0s"},
           Case{nanoseconds(minutes(20)).count(), "20m"},
           Case{nanoseconds(minutes(90)).count(), "1h30m"},
           Case{nanoseconds(hours(168)).count(), "168h"},
           Case{nanoseconds(hours(1) + seconds(5)).count(), "1h5s"},
           Case{nanoseconds(minutes(1) + milliseconds(500)).count(), "1m500ms"},
           Case{3'661'001'001'001, "1h1m1s1ms1us1ns"},
           Case{1, "1ns"},
           Case{-nanoseconds(minutes(90)).count(), "-1h30m"},
           Case{kMax, "2562047h47m16s854ms775us807ns"},
           Case{kMin, "-2562047h47m16s854ms775us808ns"},
       }) {
    const std::string text = formatDuration(Duration{c.nanos});
    EXPECT_EQ(text, c.text) << c.nanos;
    // For kMin this needs the parser to accept a magnitude of 2^63 summed from several groups.
    Result<Duration> back = parseDuration(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->count(), c.nanos) << text;
  }
}

}  // namespace
}  // namespace tw
