// control/: the operator's channel into a running daemon: this request
// protocol, the Unix socket server of the main loop, the client, and the
// status and metrics texts. Knows nothing of the capture or the firewall;
// daemon/ answers the requests.
//
// The protocol: one request line per connection, at most kMaxRequestBytes,
// ended by a line feed; the daemon answers and closes. The answer's first
// line is "ok" (the body follows) or "error <reason>". An IPv4 address must
// be canonical dotted decimal; an IPv6 address may be spelt any way
// inet_pton reads, alone or as ADDRESS/LENGTH with no host bit set. Both
// are checked here, so a request that names a malformed address never
// reaches a command; the daemon then turns the address into the unit it
// blocks (resolveUnit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/duration.h"
#include "common/result.h"
#include "common/unit.h"

namespace tw {

// A request line is a verb and at most two words: far below this. The bound
// keeps a client that never sends a line feed from growing a buffer.
inline constexpr std::size_t kMaxRequestBytes = 4096;

struct Request {
  enum class Kind { kStatus, kUnblock, kBlock, kReload, kMetrics };
  Kind kind = Kind::kStatus;
  bool json = false;                  // kStatus
  // kUnblock, kBlock: an IPv4 address, or an IPv6 address (its /128) or prefix.
  Unit ip;
  // kUnblock, kBlock: an IPv6 address written without a length, which the
  // daemon counts as its configured prefix.
  bool bareIpv6 = false;
  std::optional<Duration> duration;   // kBlock; none: the configured blockDuration
  std::string durationText;           // kBlock with a duration: as the operator wrote it
};

// Parses one request line (without its line feed). Words are separated by
// single blanks; errors name what is wrong in lower case:
//   empty request / unknown request "<verb>" / <verb>: missing address /
//   <verb>: invalid address "<text>" (not canonical dotted decimal) /
//   <verb>: invalid address "<text>" (not an IPv6 address or prefix) /
//   <verb>: invalid address "<text>" (host bits set; the prefix is <prefix>) /
//   block: <duration error> / block: duration must be positive /
//   <verb>: unexpected argument "<text>"
Result<Request> parseRequest(std::string_view line);

// The unit a block or unblock request names on a daemon whose settings are
// `ipv6` and `ipv6Prefix`: an IPv4 address as it is; an IPv6 address alone
// as its prefix of ipv6Prefix bits; an IPv6 prefix as given when its length
// is ipv6Prefix or 128 (one address), the two units this daemon blocks;
// for an unblock also an IPv4 network and, with `networkIpv6Prefix` (that
// of networkBlocks, 0 without), an IPv6 network of that length.
// Errors, after "<verb>: ":
//   a network is blocked only by networkBlocks; unblock takes one /
//   IPv6 addresses need ipv6: true /
//   prefix length N is neither ipv6Prefix (P) nor 128
Result<Unit> resolveUnit(const Request& request, bool ipv6, int ipv6Prefix, int networkIpv6Prefix = 0);

// The request line for `request` (without a line feed); parseRequest reads
// it back to the same request.
std::string formatRequest(const Request& request);

// Answers as the server writes them.
std::string okAnswer(std::string_view body);
std::string errorAnswer(std::string_view reason);

struct Answer {
  bool ok = false;
  std::string text;  // the body after "ok", or the reason after "error"
};
// Reads a whole answer; an answer that is neither form is an error.
Result<Answer> parseAnswer(std::string_view answer);

}  // namespace tw
