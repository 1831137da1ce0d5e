// The fleet's one message format, shared by the channel every host listens
// on and the table of active blocks kept in Redis:
//
//   v1 block <address> <endUnixMs> <origin>
//   v1 unblock <address> <origin>
//
// Single blanks between fields, nothing before or after. The address is
// the unit's text (common/unit.h): an IPv4 address in canonical dotted
// decimal, or an IPv6 prefix of kMinIpv6Prefix to 128 bits in canonical
// CIDR form ("2001:db8:1:2::/64"); the end time milliseconds since the Unix epoch
// (decimal, no sign, no leading zero), the origin a host name of 1 to
// kMaxOriginBytes characters from [A-Za-z0-9._-]. A message comes from any
// member of the fleet, so the parser trusts nothing: what it refuses carries
// the reason, and only what it accepts can become a block or an unblock.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/unit.h"
#include "fleet/names.h"

namespace tw::fleet {

// Longer than any message this format can hold; anything longer is refused
// before it is looked at.
inline constexpr std::size_t kMaxMessageBytes = 128;

// The widest IPv6 prefix a message may name: what a member publishes can
// never block more than a /48 at a time on another host.
inline constexpr int kMinIpv6Prefix = 48;

enum class MessageKind { kBlock, kUnblock };

struct Message {
  MessageKind kind = MessageKind::kBlock;
  Unit ip;
  std::int64_t endUnixMs = 0;  // blocks only
  std::string origin;
};

// Why a message was refused, in the order the parser checks.
enum class Reject {
  kNone,
  kTooLong,
  kVersion,      // not "v1"
  kKind,         // neither block nor unblock
  kAddress,      // not canonical dotted decimal, nor an IPv6 prefix of 48 to 128 bits
  kEndTime,      // not a decimal millisecond count
  kEnded,        // the block's end is not after now
  kTooFar,       // ends later than the window allows
  kOrigin,       // missing, empty, too long or outside the character set
  kExtraField,   // anything after the last field
};

// A readable name for counters and log lines ("address", "ended", ...).
const char* rejectName(Reject r);

// What a block's end time may be: after nowUnixMs and not after
// nowUnixMs + maxAheadMs (the block duration plus a margin for clocks that
// disagree a little).
struct TimeWindow {
  std::int64_t nowUnixMs = 0;
  std::int64_t maxAheadMs = 0;
};

struct ParseResult {
  Reject reject = Reject::kNone;
  Message message;  // meaningful only when reject == kNone
  bool ok() const { return reject == Reject::kNone; }
};

ParseResult parseMessage(std::string_view text, const TimeWindow& window);

std::string encodeBlock(const Unit& ip, std::int64_t endUnixMs, std::string_view origin);
std::string encodeUnblock(const Unit& ip, std::string_view origin);

}  // namespace tw::fleet
