// control/: the operator's channel into a running daemon: this request
// protocol, the Unix socket server of the main loop, the client, and the
// status and metrics texts. Knows nothing of the capture or the firewall;
// daemon/ answers the requests.
//
// The protocol: one request line per connection, at most kMaxRequestBytes,
// ended by a line feed; the daemon answers and closes. The answer's first
// line is "ok" (the body follows) or "error <reason>". Addresses must be
// canonical dotted decimal and are checked here, so a request that names a
// malformed address never reaches a command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/duration.h"
#include "common/result.h"

namespace tw {

// A request line is a verb and at most two words: far below this. The bound
// keeps a client that never sends a line feed from growing a buffer.
inline constexpr std::size_t kMaxRequestBytes = 4096;

struct Request {
  enum class Kind { kStatus, kUnblock, kBlock, kReload, kMetrics };
  Kind kind = Kind::kStatus;
  bool json = false;                  // kStatus
  std::uint32_t ip = 0;               // kUnblock, kBlock
  std::optional<Duration> duration;   // kBlock; none: the configured blockDuration
  std::string durationText;           // kBlock with a duration: as the operator wrote it
};

// Parses one request line (without its line feed). Words are separated by
// single blanks; errors name what is wrong in lower case:
//   empty request / unknown request "<verb>" / <verb>: missing address /
//   <verb>: invalid address "<text>" (not canonical dotted decimal) /
//   block: <duration error> / block: duration must be positive /
//   <verb>: unexpected argument "<text>"
Result<Request> parseRequest(std::string_view line);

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
