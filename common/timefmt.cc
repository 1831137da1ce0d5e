/*
 * Prints a moment by walking the layout from left to right: matchAt names the component that
 * starts at a position, appendTime prints that part of the moment and skips the component's
 * length, and a byte that starts no component is copied as it stands. The calendar fields come
 * from one local-time breakdown made before the walk, the fraction from the nanoseconds split off
 * just before it. layoutShowsFraction makes the same walk without printing, so the two agree on
 * what counts as a fraction only as long as both rely on matchAt. Nothing is kept between calls
 * except the text in the caller's buffer.
 */
#include "common/timefmt.h"

#include <time.h>

#include <array>
#include <cstdint>
#include <optional>

namespace tw {
namespace {

// Indexed by tm_mon, which counts from 0 for January. The short form is the first three letters,
// so "September" gives "Sep".
constexpr std::array<std::string_view, 12> kMonths{
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
// Sunday comes first because tm_wday counts from 0 for Sunday.
constexpr std::array<std::string_view, 7> kWeekdays{
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// The order matters in one place: appendOffset recognises the Z forms as the range from kZOffHHMM
// to kZOffHH_MM_SS, so these five must stay together with those two at the ends.
enum class Comp {
  kLongYear, kYear,
  kLongMonth, kMonth, kZeroMonth, kNumMonth,
  kLongWeekday, kWeekday,
  kZeroDay, kDay, kUnderDay,
  kZeroYearDay, kUnderYearDay,
  kHour, kZeroHour12, kHour12,
  kZeroMinute, kMinute,
  kZeroSecond, kSecond,
  kPM, kpm,
  kZone,
  // Numeric offsets; the Z forms print "Z" for UTC.
  kOffHHMM, kOffHH_MM, kOffHH, kOffHHMMSS, kOffHH_MM_SS,
  kZOffHHMM, kZOffHH_MM, kZOffHH, kZOffHHMMSS, kZOffHH_MM_SS,
  kFracZeros, kFracNines,
};

// `length` counts the layout bytes the component takes up, not the bytes printed: "January" takes
// 7 even when "May" is written.
struct Match {
  Comp comp;
  std::size_t length;
};

// Longest forms first within each table so the first hit is the longest match.
struct Form {
  std::string_view text;
  Comp comp;
};
constexpr std::array<Form, 5> kSignedOffsets{{
    {"-07:00:00", Comp::kOffHH_MM_SS},
    {"-070000", Comp::kOffHHMMSS},
    {"-07:00", Comp::kOffHH_MM},
    {"-0700", Comp::kOffHHMM},
    {"-07", Comp::kOffHH},
}};
constexpr std::array<Form, 5> kZOffsets{{
    {"Z07:00:00", Comp::kZOffHH_MM_SS},
    {"Z070000", Comp::kZOffHHMMSS},
    {"Z07:00", Comp::kZOffHH_MM},
    {"Z0700", Comp::kZOffHHMM},
    {"Z07", Comp::kZOffHH},
}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool lowerAt(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= 'a' && s[i] <= 'z'; }

// The component that starts at layout[i], if any.
std::optional<Match> matchAt(std::string_view layout, std::size_t i) {
  // rest[0] is read below without a check, so `i` must be less than layout.size(); the loops of
  // both callers ensure that.
  const std::string_view rest = layout.substr(i);
  // substr stops at the end of the layout, so a component cut short there compares unequal instead
  // of reading past the end.
  auto starts = [&](std::string_view p) { return rest.substr(0, p.size()) == p; };
  auto table = [&](const auto& forms) -> std::optional<Match> {
    for (const Form& f : forms) {
      if (starts(f.text)) return Match{f.comp, f.text.size()};
    }
    return std::nullopt;
  };
  switch (rest[0]) {
    case 'J':
      if (starts("January")) return Match{Comp::kLongMonth, 7};
      // A lower-case letter after the short name means an ordinary word: "Janet" is copied
      // unchanged, as is "Month" under 'M'. The full name has to be tried first, because this test
      // turns "January" away.
      if (starts("Jan") && !lowerAt(rest, 3)) return Match{Comp::kMonth, 3};
      break;
    case 'M':
      if (starts("Monday")) return Match{Comp::kLongWeekday, 6};
      if (starts("Mon") && !lowerAt(rest, 3)) return Match{Comp::kWeekday, 3};
      if (starts("MST")) return Match{Comp::kZone, 3};
      break;
    case '0':
      if (starts("002")) return Match{Comp::kZeroYearDay, 3};
      // "01" to "06" index the table by their second digit: "06" gives index 5, the two-digit
      // year. "07" matches nothing here and is copied as text.
      if (rest.size() >= 2 && rest[1] >= '1' && rest[1] <= '6') {
        static constexpr Comp kByDigit[] = {Comp::kZeroMonth, Comp::kZeroDay, Comp::kZeroHour12,
                                            Comp::kZeroMinute, Comp::kZeroSecond, Comp::kYear};
        return Match{kByDigit[rest[1] - '1'], 2};
      }
      break;
    case '1':
      // Tried before the lone "1"; otherwise "15" would print as the month followed by the second.
      if (starts("15")) return Match{Comp::kHour, 2};
      return Match{Comp::kNumMonth, 1};
    case '2':
      // Tried before the lone "2", which would otherwise take the first digit of the year as the
      // day.
      if (starts("2006")) return Match{Comp::kLongYear, 4};
      return Match{Comp::kDay, 1};
    case '_':
      if (starts("__2")) return Match{Comp::kUnderYearDay, 3};
      if (starts("_2")) return Match{Comp::kUnderDay, 2};
      break;
    case '3': return Match{Comp::kHour12, 1};
    case '4': return Match{Comp::kMinute, 1};
    case '5': return Match{Comp::kSecond, 1};
    case 'P':
      if (starts("PM")) return Match{Comp::kPM, 2};
      break;
    case 'p':
      if (starts("pm")) return Match{Comp::kpm, 2};
      break;
    case '-': return table(kSignedOffsets);
    case 'Z': return table(kZOffsets);
    case '.':
    case ',':
      if (rest.size() >= 2 && (rest[1] == '0' || rest[1] == '9')) {
        std::size_t j = 1;
        while (j < rest.size() && rest[j] == rest[1]) ++j;
        // A run that goes on into other digits is not a fraction.
        if (j < rest.size() && isDigit(rest[j])) break;
        // The length includes the separator, so ".000" gives 4 and the caller subtracts one to get
        // three digits.
        return Match{rest[1] == '0' ? Comp::kFracZeros : Comp::kFracNines, j};
      }
      break;
    default:
      break;
  }
  return std::nullopt;
}

// Appends |value| in decimal, zero-padded to `width` digits, with a leading
// '-' for negatives (only a year before year 0 can be negative).
void appendInt(std::string& out, std::int64_t value, int width) {
  // Negating in unsigned arithmetic is defined even for the smallest 64-bit value, whose positive
  // counterpart does not fit the signed type.
  std::uint64_t u = static_cast<std::uint64_t>(value);
  if (value < 0) {
    out += '-';
    u = 0 - u;
  }
  char buf[24];
  int n = 0;
  // Digits are collected from the last to the first and written out in reverse. The loop runs at
  // least once so that 0 yields a digit. `width` counts digits without the sign: -5 at width 4
  // becomes "-0005".
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  for (int k = n; k < width; ++k) out += '0';
  while (n > 0) out += buf[--n];
}

// The tz database writes some abbreviations with digits ("+11", "-03",
// "+0545"); those are the zone's abbreviation all the same and print as
// given. Only a zone with no abbreviation at all prints its offset.
bool hasZoneName(const char* zone) { return zone != nullptr && zone[0] != '\0'; }

// Writes an offset in seconds east of UTC. 19800 gives "+0530" for kOffHHMM, "+05:30" for
// kOffHH_MM and "+05" for kOffHH, which drops the minutes.
void appendOffset(std::string& out, Comp comp, long offsetSeconds) {
  const bool zForm = comp >= Comp::kZOffHHMM && comp <= Comp::kZOffHH_MM_SS;
  if (zForm && offsetSeconds == 0) {
    out += 'Z';
    return;
  }
  const bool colon = comp == Comp::kOffHH_MM || comp == Comp::kOffHH_MM_SS ||
                     comp == Comp::kZOffHH_MM || comp == Comp::kZOffHH_MM_SS;
  const bool hoursOnly = comp == Comp::kOffHH || comp == Comp::kZOffHH;
  const bool seconds = comp == Comp::kOffHHMMSS || comp == Comp::kOffHH_MM_SS ||
                       comp == Comp::kZOffHHMMSS || comp == Comp::kZOffHH_MM_SS;
  // The sign is written once and the parts are taken from the absolute value; dividing -12600
  // directly would give negative minutes as well, instead of "-0330".
  const long abs = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  out += offsetSeconds < 0 ? '-' : '+';
  appendInt(out, abs / 3600, 2);
  if (hoursOnly) return;
  if (colon) out += ':';
  appendInt(out, abs / 60 % 60, 2);
  if (!seconds) return;
  if (colon) out += ':';
  appendInt(out, abs % 60, 2);
}

// `digits` may exceed the nine a nanosecond count has; the rest are zeros.
// Writes straight into `out`, so a caller that reuses its buffer allocates
// nothing here.
void appendFraction(std::string& out, char separator, std::size_t digits, bool trim, long nanos) {
  constexpr std::size_t kNanoDigits = 9;
  char frac[kNanoDigits];
  // Filled from the right so that leading zeros survive: 5000000 ns becomes "005000000". `nanos`
  // must lie between 0 and 999,999,999.
  for (std::size_t k = kNanoDigits; k > 0; --k) {
    frac[k - 1] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  // Digits beyond the shown count are cut off, not rounded, so .999999999 under ".000" prints
  // ".999" and never carries into the seconds already written.
  std::size_t shown = digits < kNanoDigits ? digits : kNanoDigits;
  // The nines form drops trailing zeros: 120000000 ns under ".999" prints ".12", and a zero
  // fraction prints nothing, not even the separator.
  if (trim) {
    while (shown > 0 && frac[shown - 1] == '0') --shown;
    if (shown == 0) return;
  }
  out += separator;
  out.append(frac, shown);
  if (!trim && digits > kNanoDigits) out.append(digits - kNanoDigits, '0');
}

}  // namespace

// Skips whole components just as appendTime does, so that bytes inside one are not mistaken for
// the start of another.
bool layoutShowsFraction(std::string_view layout) {
  for (std::size_t i = 0; i < layout.size();) {
    const std::optional<Match> m = matchAt(layout, i);
    if (!m) {
      ++i;
      continue;
    }
    if (m->comp == Comp::kFracZeros || m->comp == Comp::kFracNines) return true;
    i += m->length;
  }
  return false;
}

std::string formatTime(std::string_view layout, std::chrono::system_clock::time_point t) {
  std::string out;
  // Spare room for components that print longer than their layout text, such as "Jan" never but
  // "Monday" as "Wednesday"; the string still grows if this is not enough.
  out.reserve(layout.size() + 16);
  appendTime(out, layout, t);
  return out;
}

void appendTime(std::string& out, std::string_view layout, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Floor to whole seconds so moments before 1970 keep a non-negative
  // fraction. Plain integer steps: chrono's floor<seconds> overflows on the
  // earliest representable moments when it converts back to nanoseconds.
  constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
  const std::int64_t count = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = count / kNanosPerSecond;
  long nanos = static_cast<long>(count % kNanosPerSecond);
  // Integer division rounds toward zero, so one nanosecond before 1970 yields 0 seconds and -1 ns;
  // this turns it into second -1 and 999,999,999 ns.
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --secs;
  }
  const time_t whole = static_cast<time_t>(secs);

  struct tm tm {};
  // localtime_r returns null when it cannot convert the moment; the fields are then filled in UTC,
  // so a line still gets a time.
  if (localtime_r(&whole, &tm) == nullptr) gmtime_r(&whole, &tm);
  const std::int64_t year = std::int64_t{tm.tm_year} + 1900;
  const long offset = tm.tm_gmtoff;

  for (std::size_t i = 0; i < layout.size();) {
    const std::optional<Match> m = matchAt(layout, i);
    if (!m) {
      out += layout[i++];
      continue;
    }
    switch (m->comp) {
      case Comp::kLongYear: appendInt(out, year, 4); break;
      // The second modulo keeps the result in 0 to 99 for a negative year too: -1 gives 99.
      case Comp::kYear: appendInt(out, (year % 100 + 100) % 100, 2); break;
      case Comp::kLongMonth: out += kMonths[tm.tm_mon]; break;
      case Comp::kMonth: out += kMonths[tm.tm_mon].substr(0, 3); break;
      case Comp::kZeroMonth: appendInt(out, tm.tm_mon + 1, 2); break;
      case Comp::kNumMonth: appendInt(out, tm.tm_mon + 1, 1); break;
      case Comp::kLongWeekday: out += kWeekdays[tm.tm_wday]; break;
      case Comp::kWeekday: out += kWeekdays[tm.tm_wday].substr(0, 3); break;
      case Comp::kZeroDay: appendInt(out, tm.tm_mday, 2); break;
      case Comp::kDay: appendInt(out, tm.tm_mday, 1); break;
      case Comp::kUnderDay:
        if (tm.tm_mday < 10) out += ' ';
        appendInt(out, tm.tm_mday, 1);
        break;
      case Comp::kZeroYearDay: appendInt(out, tm.tm_yday + 1, 3); break;
      case Comp::kUnderYearDay:
        // Padded with blanks to three columns: day 7 gets two blanks, day 42 one. tm_yday counts
        // from 0, hence the + 1.
        if (tm.tm_yday + 1 < 100) out += ' ';
        if (tm.tm_yday + 1 < 10) out += ' ';
        appendInt(out, tm.tm_yday + 1, 1);
        break;
      case Comp::kHour: appendInt(out, tm.tm_hour, 2); break;
      // Hours 0 and 12 both print as 12, and 13 prints as 01; only the PM or pm component tells
      // the halves of the day apart.
      case Comp::kZeroHour12: appendInt(out, tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12, 2); break;
      case Comp::kHour12: appendInt(out, tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12, 1); break;
      case Comp::kZeroMinute: appendInt(out, tm.tm_min, 2); break;
      case Comp::kMinute: appendInt(out, tm.tm_min, 1); break;
      case Comp::kZeroSecond: appendInt(out, tm.tm_sec, 2); break;
      case Comp::kSecond: appendInt(out, tm.tm_sec, 1); break;
      case Comp::kPM: out += tm.tm_hour >= 12 ? "PM" : "AM"; break;
      case Comp::kpm: out += tm.tm_hour >= 12 ? "pm" : "am"; break;
      case Comp::kZone:
        if (hasZoneName(tm.tm_zone)) {
          out += tm.tm_zone;
        } else {
          appendOffset(out, Comp::kOffHHMM, offset);
        }
        break;
      case Comp::kFracZeros:
      case Comp::kFracNines:
        // layout[i] is the separator the layout used, '.' or ',', and is printed back as such.
        appendFraction(out, layout[i], m->length - 1, m->comp == Comp::kFracNines, nanos);
        break;
      // Only the numeric offsets get here. A new component needs a case of its own above, or it
      // would print as an offset.
      default: appendOffset(out, m->comp, offset); break;
    }
    i += m->length;
  }
}

}  // namespace tw
