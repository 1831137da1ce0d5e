// Where a fleet's Redis server (or one of its sentinels) is: one rule for
// the text an operator writes, read by the configuration loader when it
// checks the file and by the fleet when it connects. Pure; any thread.
#pragma once

#include <sys/un.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tw::fleet {

// A unix socket's path fits sockaddr_un::sun_path with its terminating NUL.
inline constexpr std::size_t kMaxSocketPathBytes = sizeof(sockaddr_un::sun_path) - 1;

// A Redis server: a TCP host and port, or (unixPath non-empty) a unix socket.
struct Endpoint {
  std::string host;
  int port = 0;
  std::string unixPath;
  // "host:port" ("[v6]:port") or the socket path, for log lines.
  std::string text() const;
  bool operator==(const Endpoint&) const = default;
};

// Why a text is not an endpoint, in the order the rule checks.
enum class EndpointFault {
  kNone,
  kSocketPath,   // a path (starts with '/') longer than a socket path holds
  kForm,         // no host, no colon, a blank or control byte, bad brackets
  kUnbracketed,  // an IPv6 literal without its brackets
  kPort,         // not 1 to 65535 in at most five digits
};

struct EndpointParse {
  EndpointFault fault = EndpointFault::kNone;
  Endpoint endpoint;       // meaningful only when fault == kNone
  std::string_view port;   // the port's text as written, for kPort
  bool ok() const { return fault == EndpointFault::kNone; }
};

// Reads "host:port" ("[v6]:port" for an IPv6 literal), port 1..65535, or
// the absolute path of a unix socket. The views point into `text`.
EndpointParse parseEndpointText(std::string_view text);

// The same rule, worded for the fleet's start-up errors.
Result<Endpoint> parseEndpoint(std::string_view text);

}  // namespace tw::fleet
