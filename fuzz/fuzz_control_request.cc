// Feeds arbitrary lines to the control request parser: it must never crash,
// and whatever it accepts must print back to a line it reads as the same
// request (its duration text included, and whether an IPv6 address came
// without its length), with an IPv6 prefix that has no host bit set.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/unit.h"
#include "control/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const tw::Result<tw::Request> parsed = tw::parseRequest(line);
  (void)tw::parseAnswer(line);
  if (!parsed) return 0;
  const tw::Request& r = parsed.value();
  const tw::Result<tw::Request> again = tw::parseRequest(tw::formatRequest(r));
  if (!again) std::abort();
  const tw::Request& s = again.value();
  if (s.kind != r.kind || s.json != r.json || s.ip != r.ip || s.bareIpv6 != r.bareIpv6 || s.duration != r.duration ||
      s.durationText != r.durationText)
    std::abort();
  if (r.duration && r.duration->count() <= 0) std::abort();
  if (r.bareIpv6 && (!r.ip.isIpv6() || !r.ip.isAddress())) std::abort();
  if (r.ip.isIpv6() && tw::Unit::ipv6(r.ip.ipv6Bytes(), r.ip.length()) != r.ip) std::abort();
  return 0;
}
