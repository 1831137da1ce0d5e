/*
 * Turns an operator's text into a unix socket path or a host and port, and back into text for log
 * lines. parseEndpointText applies the rule and returns a fault code; parseEndpoint calls it and
 * words that fault as an Error. Checks stop at the first fault, so a text with a bad host and a
 * bad port is reported for its host.
 */
#include "fleet/endpoint.h"

#include <utility>

namespace tw::fleet {

namespace {

// Five digits at most: "000006379" is a typing slip, not a port.
bool parsePort(std::string_view s, int& out) {
  // The length cap also keeps v at 99999 or less, so the sum below cannot overflow an int.
  if (s.empty() || s.size() > 5) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 65535) return false;
  out = v;
  return true;
}

// A host name or address as hiredis will resolve it: anything but a blank
// or a control byte, which only a slip (or a hostile file) puts there.
bool plainHost(std::string_view host) {
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7f) return false;
  }
  return !host.empty();
}

}  // namespace

std::string Endpoint::text() const {
  if (!unixPath.empty()) return unixPath;
  // Brackets go back around a host with colons, so the result parses again: "::1" and 6379 give
  // "[::1]:6379".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

EndpointParse parseEndpointText(std::string_view text) {
  EndpointParse r;
  if (!text.empty() && text.front() == '/') {
    if (text.size() > kMaxSocketPathBytes) {
      r.fault = EndpointFault::kSocketPath;
      return r;
    }
    r.endpoint.unixPath = std::string(text);
    return r;
  }
  // The last colon splits host from port. A bare "fe80::1" splits into "fe80:" and "1", and the
  // colon left in the host marks it as unbracketed.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    r.fault = EndpointFault::kForm;
    return r;
  }
  std::string_view host = text.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') {
      r.fault = EndpointFault::kForm;
      return r;
    }
    host = host.substr(1, host.size() - 2);
    // Brackets are for colon-bearing literals only: "[localhost]:6379" is a form fault.
    if (host.find(':') == std::string_view::npos || host.find_first_of("[]") != std::string_view::npos) {
      r.fault = EndpointFault::kForm;
      return r;
    }
  } else if (host.find(':') != std::string_view::npos) {
    r.fault = EndpointFault::kUnbracketed;
    return r;
  }
  if (!plainHost(host)) {
    r.fault = EndpointFault::kForm;
    return r;
  }
  // Stored before the check so that a port fault can quote it.
  r.port = text.substr(colon + 1);
  if (!parsePort(r.port, r.endpoint.port)) {
    r.fault = EndpointFault::kPort;
    return r;
  }
  r.endpoint.host = std::string(host);
  return r;
}

Result<Endpoint> parseEndpoint(std::string_view text) {
  EndpointParse p = parseEndpointText(text);
  switch (p.fault) {
    case EndpointFault::kNone:
      return std::move(p.endpoint);
    case EndpointFault::kSocketPath:
      return Error("a unix socket path holds at most " + std::to_string(kMaxSocketPathBytes) + " bytes, found " +
                   std::to_string(text.size()));
    case EndpointFault::kUnbracketed:
      return Error("an IPv6 redis address goes in brackets: \"[addr]:port\"");
    case EndpointFault::kPort:
      return Error("redis port must be 1 to 65535, got \"" + std::string(p.port) + "\"");
    case EndpointFault::kForm:
      break;
  }
  return Error("redis must be \"host:port\", got \"" + std::string(text) + "\"");
}

}  // namespace tw::fleet
