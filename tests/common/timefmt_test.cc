#include "common/timefmt.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>

namespace tw {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

system_clock::time_point at(year_month_day day, nanoseconds sinceMidnightUtc) {
  return time_point_cast<system_clock::duration>(sys_days(day) + sinceMidnightUtc);
}

// Sunday 9 March 2025, 14:07:31.123456789 UTC, day 68 of the year.
const system_clock::time_point kSample = at(2025y / March / 9, 14h + 7min + 31s + 123456789ns);

// Sets TZ for one test and puts the previous value back afterwards.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = getenv("TZ")) saved_ = tz;
    setZone("UTC");
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void setZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

struct Case {
  const char* layout;
  const char* expected;
};

using TimeFormatUtc = ZoneTest;

TEST_F(TimeFormatUtc, EveryComponent) {
  for (const Case& c : {
           Case{"2006-01-02 15:04:05", "2025-03-09 14:07:31"},
           Case{"06", "25"},
           Case{"January Jan 01 1", "March Mar 03 3"},
           Case{"Monday Mon", "Sunday Sun"},
           Case{"02 2 _2", "09 9  9"},
           Case{"002 __2", "068  68"},
           Case{"15 03 3", "14 02 2"},
           Case{"04 4 05 5", "07 7 31 31"},
           Case{"PM pm", "PM pm"},
           Case{"MST", "UTC"},
           Case{"-0700|-07:00|-07|-070000|-07:00:00", "+0000|+00:00|+00|+000000|+00:00:00"},
           Case{"Z0700|Z07:00|Z07|Z070000|Z07:00:00", "Z|Z|Z|Z|Z"},
           Case{"Mon Jan _2 15:04:05 MST 2006", "Sun Mar  9 14:07:31 UTC 2025"},
       }) {
    EXPECT_EQ(formatTime(c.layout, kSample), c.expected) << c.layout;
  }
}

TEST_F(TimeFormatUtc, FractionsOfASecond) {
  for (const Case& c : {
           Case{"05.000", "31.123"},
           Case{"05,000", "31,123"},
           Case{".0", ".1"},
           Case{".000000000", ".123456789"},
           Case{".000000000000", ".123456789000"},  // digits past nanoseconds are zeros
           Case{".999", ".123"},
           Case{",999999999", ",123456789"},
           Case{".999999999999", ".123456789"},
           // A run that goes on into another digit is not a fraction: here
           // ".00" is copied and "01" is the month.
           Case{".0001", ".0003"},
           Case{".9991", ".9993"},
           Case{".", "."},
           Case{".x", ".x"},
       }) {
    EXPECT_EQ(formatTime(c.layout, kSample), c.expected) << c.layout;
  }

  const auto whole = at(2025y / March / 9, 14h + 7min + 31s);
  EXPECT_EQ(formatTime("05.999|", whole), "31|");  // nothing at all, separator included
  EXPECT_EQ(formatTime("05,999|", whole), "31|");
  EXPECT_EQ(formatTime("05.000|", whole), "31.000|");

  const auto tenths = at(2025y / March / 9, 14h + 7min + 31s + 120ms);
  EXPECT_EQ(formatTime(".999|.000000", tenths), ".12|.120000");
  // Non-zero, but not within the digits asked for.
  EXPECT_EQ(formatTime("5.999|", at(2025y / March / 9, 31s + 100ns)), "31|");
}

// Whether a layout prints fractions decides whether its text can change
// within a second, so it must agree with what formatTime prints: a ".000"
// that is copied text (it runs into another digit) is no fraction.
TEST(LayoutShowsFraction, AgreesWithTheFormatter) {
  struct FractionCase {
    const char* layout;
    bool fraction;
  };
  for (const FractionCase& c : {
           FractionCase{"2006-01-02 15:04:05", false},
           FractionCase{"2006-01-02 15:04:05.000", true},
           FractionCase{"15:04:05,999999", true},
           FractionCase{"Jan _2 15:04:05.0", true},
           FractionCase{".9 at the start", true},
           FractionCase{".0001", false},  // ".00" copied, then "01" the month
           FractionCase{"2006.01.02", false},
           FractionCase{". and , alone", false},
           FractionCase{"-07:00.000", true},  // after a zone offset
           FractionCase{"", false},
       }) {
    EXPECT_EQ(layoutShowsFraction(c.layout), c.fraction) << c.layout;
    // Two moments of one second print alike exactly when there is no fraction.
    const auto second = time_point_cast<system_clock::duration>(sys_days(2025y / March / 9) + 14h + 7min + 31s);
    EXPECT_EQ(formatTime(c.layout, second + 100ms) != formatTime(c.layout, second + 900ms), c.fraction)
        << c.layout;
  }
}

TEST_F(TimeFormatUtc, AppendTimeAppendsToWhatIsThere) {
  std::string out = "[";
  appendTime(out, "15:04:05.000", kSample);
  out += "] ";
  EXPECT_EQ(out, "[14:07:31.123] ");
}

TEST_F(TimeFormatUtc, LongestMatchAndCopiedText) {
  for (const Case& c : {
           Case{"20061", "20253"},          // 2006 then 1, not 2 then 006...
           Case{"1515", "1414"},            // 15 twice, not 1 5 1 5
           Case{"1 5", "3 31"},
           Case{"January", "March"},
           Case{"Monday", "Sunday"},
           Case{"0002", "0068"},           // 0 copied, then 002
           Case{"___2", "_ 68"},
           Case{"-07:00:00-07:0", "+00:00:00+00:0"},  // then -07 and a copied ":0"
           Case{"Z07:0", "Z:0"},
           // Abbreviations count only when no lower-case letter follows.
           Case{"Janet", "Janet"},
           Case{"Monkey", "Monkey"},
           Case{"JanX Mon. Jan2", "MarX Sun. Mar9"},
           Case{"MSTx", "UTCx"},
           Case{"Y-m-d T 0 6 7 8 9 P p", "Y-m-d T 0 6 7 8 9 P p"},
           Case{"", ""},
       }) {
    EXPECT_EQ(formatTime(c.layout, kSample), c.expected) << c.layout;
  }
}

TEST_F(TimeFormatUtc, ClockEdgesAndPadding) {
  const auto midnight = at(2025y / January / 5, 30min);
  EXPECT_EQ(formatTime("3 03 15 PM pm _2 __2 002", midnight), "12 12 00 AM am  5   5 005");
  const auto noon = at(2025y / November / 27, 12h + 30min);
  EXPECT_EQ(formatTime("3 03 15 PM _2 __2", noon), "12 12 12 PM 27 331");
  const auto evening = at(2024y / December / 31, 23h + 59min + 59s);
  EXPECT_EQ(formatTime("3 PM 002 Mon January", evening), "11 PM 366 Tue December");
}

TEST_F(TimeFormatUtc, BeforeTheEpochKeepsAPositiveFraction) {
  const system_clock::time_point t = system_clock::time_point{} - 1500ms;
  EXPECT_EQ(formatTime("2006-01-02 15:04:05.000", t), "1969-12-31 23:59:58.500");
}

// Regression: chrono's floor<seconds> overflowed on the earliest moment.
TEST_F(TimeFormatUtc, ExtremesOfTheClock) {
  EXPECT_EQ(formatTime("2006-01-02 15:04:05.000000000", system_clock::time_point::min()),
            "1677-09-21 00:12:43.145224192");
  EXPECT_EQ(formatTime("2006-01-02 15:04:05.000000000", system_clock::time_point::max()),
            "2262-04-11 23:47:16.854775807");
}

// Cross-check against the C library's own formatting across two years of
// instants (every day, at shifting times of day) in zones with daylight saving,
// half-hour offsets and abbreviations written with digits.
TEST_F(ZoneTest, AgreesWithStrftime) {
  for (const char* zone :
       {"UTC", "America/Denver", "Asia/Kolkata", "Australia/Lord_Howe", "America/Sao_Paulo"}) {
    setZone(zone);
    auto t = at(2024y / January / 1, 0h);
    for (int step = 0; step < 731; ++step, t += 24h + 17min + 3s) {
      const time_t secs = system_clock::to_time_t(t);
      struct tm tm {};
      ASSERT_NE(localtime_r(&secs, &tm), nullptr);
      char want[128];
      ASSERT_GT(strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S %a %A %b %B %j %I %p %z %y %Z", &tm), 0u);
      ASSERT_EQ(formatTime("2006-01-02 15:04:05 Mon Monday Jan January 002 03 PM -0700 06 MST", t), want)
          << zone << " step " << step;
    }
  }
}

struct ZoneCase {
  const char* zone;
  year_month_day day;
  nanoseconds utcTime;
  const char* expected;
};

class TimeFormatZones : public ZoneTest, public ::testing::WithParamInterface<ZoneCase> {};

constexpr const char* kZoneLayout = "2006-01-02 15:04:05 MST -0700 -07:00 -07 -070000 Z07:00:00";

TEST_P(TimeFormatZones, LocalTimeAndOffsets) {
  const ZoneCase& c = GetParam();
  setZone(c.zone);
  EXPECT_EQ(formatTime(kZoneLayout, at(c.day, c.utcTime)), c.expected) << c.zone;
}

INSTANTIATE_TEST_SUITE_P(
    RealZones, TimeFormatZones,
    ::testing::Values(
        ZoneCase{"UTC", 2025y / January / 15, 22h + 4min + 5s,
                 "2025-01-15 22:04:05 UTC +0000 +00:00 +00 +000000 Z"},
        // The reference zone itself, in winter and in summer time.
        ZoneCase{"America/Denver", 2025y / January / 15, 22h + 4min + 5s,
                 "2025-01-15 15:04:05 MST -0700 -07:00 -07 -070000 -07:00:00"},
        ZoneCase{"America/Denver", 2025y / July / 1, 6h,
                 "2025-07-01 00:00:00 MDT -0600 -06:00 -06 -060000 -06:00:00"},
        // Half-hour offsets; the local date is a day ahead of / behind UTC.
        ZoneCase{"Asia/Kolkata", 2025y / March / 9, 20h,
                 "2025-03-10 01:30:00 IST +0530 +05:30 +05 +053000 +05:30:00"},
        ZoneCase{"America/St_Johns", 2025y / January / 1, 2h,
                 "2024-12-31 22:30:00 NST -0330 -03:30 -03 -033000 -03:30:00"},
        // Abbreviations the tz database writes with digits print as given,
        // whatever their length, never widened to four offset digits.
        ZoneCase{"Asia/Kathmandu", 2025y / March / 9, 0h,
                 "2025-03-09 05:45:00 +0545 +0545 +05:45 +05 +054500 +05:45:00"},
        ZoneCase{"America/Sao_Paulo", 2025y / March / 9, 12h,
                 "2025-03-09 09:00:00 -03 -0300 -03:00 -03 -030000 -03:00:00"},
        ZoneCase{"Etc/GMT+5", 2025y / March / 9, 12h,
                 "2025-03-09 07:00:00 -05 -0500 -05:00 -05 -050000 -05:00:00"},
        ZoneCase{"Australia/Lord_Howe", 2025y / January / 15, 0h,
                 "2025-01-15 11:00:00 +11 +1100 +11:00 +11 +110000 +11:00:00"},
        ZoneCase{"Australia/Lord_Howe", 2025y / July / 15, 0h,
                 "2025-07-15 10:30:00 +1030 +1030 +10:30 +10 +103000 +10:30:00"},
        // Local mean time before standard zones: an offset in whole seconds.
        ZoneCase{"America/Denver", 1850y / January / 1, 12h,
                 "1850-01-01 05:00:04 LMT -0659 -06:59 -06 -065956 -06:59:56"}));

}  // namespace
}  // namespace tw
