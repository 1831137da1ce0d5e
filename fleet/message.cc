/*
 * Turns one line of text into a Message or a reason for refusing it, and builds such lines from a
 * unit, an end time and an origin. Parsing walks a shrinking view from left to right, and whether
 * a blank ended each field shows up missing or surplus ones. The first failed check returns, and
 * nothing is kept between calls.
 */
#include "fleet/message.h"

#include <limits>


namespace tw::fleet {

namespace {

// Splits off the text up to the next blank (or the end); `rest` keeps what
// follows the blank. `hadBlank` tells whether a blank ended the field.
std::string_view nextField(std::string_view& rest, bool& hadBlank) {
  // Blanks are not skipped in runs: two in a row yield an empty field. With none left, npos makes
  // substr take the whole rest.
  const std::size_t blank = rest.find(' ');
  std::string_view field = rest.substr(0, blank);
  hadBlank = blank != std::string_view::npos;
  rest = hadBlank ? rest.substr(blank + 1) : std::string_view{};
  return field;
}

bool parseMillis(std::string_view s, std::int64_t& out) {
  if (s.empty() || s.size() > 19) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const int digit = c - '0';
    // Tested before multiplying, because signed overflow is undefined: with v at
    // 922337203685477580 a digit 7 still fits and an 8 is refused.
    if (v > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return false;
    v = v * 10 + digit;
  }
  out = v;
  return true;
}

// The unit a message names: an IPv4 address, or an IPv6 prefix no wider
// than kMinIpv6Prefix. An IPv4 network is not a unit of this format.
bool parseMessageUnit(std::string_view text, Unit& out) {
  if (!parseUnitText(text, out)) return false;
  // A longer prefix is a narrower one, so a /64 passes and a /32 does not.
  return out.isIpv6() ? out.length() >= kMinIpv6Prefix : out.isAddress();
}

}  // namespace

const char* rejectName(Reject r) {
  switch (r) {
    case Reject::kNone: return "none";
    case Reject::kTooLong: return "too long";
    case Reject::kVersion: return "version";
    case Reject::kKind: return "kind";
    case Reject::kAddress: return "address";
    case Reject::kEndTime: return "end time";
    case Reject::kEnded: return "ended";
    case Reject::kTooFar: return "too far ahead";
    case Reject::kOrigin: return "origin";
    case Reject::kExtraField: return "extra field";
  }
  return "unknown";
}

ParseResult parseMessage(std::string_view text, const TimeWindow& window) {
  ParseResult r;
  if (text.size() > kMaxMessageBytes) {
    r.reject = Reject::kTooLong;
    return r;
  }
  std::string_view rest = text;
  bool blank = false;
  if (nextField(rest, blank) != "v1" || !blank) {
    r.reject = Reject::kVersion;
    return r;
  }
  const std::string_view kind = nextField(rest, blank);
  if (kind == "block") {
    r.message.kind = MessageKind::kBlock;
  } else if (kind == "unblock") {
    r.message.kind = MessageKind::kUnblock;
  } else {
    r.reject = Reject::kKind;
    return r;
  }
  // The order of the tests matters: the first blank is the one after the kind, then nextField
  // overwrites it with the one after the address.
  if (!blank || !parseMessageUnit(nextField(rest, blank), r.message.ip) || !blank) {
    r.reject = Reject::kAddress;
    return r;
  }
  // An unblock carries no end time, so its next field is already the origin.
  if (r.message.kind == MessageKind::kBlock) {
    if (!parseMillis(nextField(rest, blank), r.message.endUnixMs) || !blank) {
      r.reject = Reject::kEndTime;
      return r;
    }
    if (r.message.endUnixMs <= window.nowUnixMs) {
      r.reject = Reject::kEnded;
      return r;
    }
    // Subtracting keeps a huge end time from overflowing the sum.
    if (r.message.endUnixMs - window.nowUnixMs > window.maxAheadMs) {
      r.reject = Reject::kTooFar;
      return r;
    }
  }
  const std::string_view origin = nextField(rest, blank);
  if (!validOrigin(origin)) {
    r.reject = Reject::kOrigin;
    return r;
  }
  // A lone trailing blank is refused here too, even with nothing after it.
  if (blank) {
    r.reject = Reject::kExtraField;
    return r;
  }
  // Copied, since the view points into the caller's text.
  r.message.origin = std::string(origin);
  return r;
}

// The origin is appended unchecked: "web 1" would be refused by parseMessage as an extra field.
std::string encodeBlock(const Unit& ip, std::int64_t endUnixMs, std::string_view origin) {
  UnitTextBuffer buf;
  std::string out = "v1 block ";
  out += unitText(ip, buf);
  out += ' ';
  out += std::to_string(endUnixMs);
  out += ' ';
  out += origin;
  return out;
}

std::string encodeUnblock(const Unit& ip, std::string_view origin) {
  UnitTextBuffer buf;
  std::string out = "v1 unblock ";
  out += unitText(ip, buf);
  out += ' ';
  out += origin;
  return out;
}

}  // namespace tw::fleet
