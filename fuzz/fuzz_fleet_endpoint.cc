// Feeds arbitrary text to the endpoint rule the configuration loader and the
// fleet share: what it accepts must print to a text the rule reads back to
// the same endpoint, and a path must fit a unix socket's address.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fleet/endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tw::fleet::EndpointParse p = tw::fleet::parseEndpointText(text);
  if (!p.ok()) return 0;
  if (p.endpoint.unixPath.size() > tw::fleet::kMaxSocketPathBytes) std::abort();
  if (p.endpoint.unixPath.empty() && (p.endpoint.port < 1 || p.endpoint.port > 65535)) std::abort();
  const tw::fleet::EndpointParse again = tw::fleet::parseEndpointText(p.endpoint.text());
  if (!again.ok() || !(again.endpoint == p.endpoint)) std::abort();
  return 0;
}
