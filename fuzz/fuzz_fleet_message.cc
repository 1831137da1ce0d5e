// Feeds arbitrary text to the fleet message parser, which stands between
// every other host and this one's firewall: whatever it accepts must be
// exactly the text the encoder makes of the parsed message (so no second
// spelling of an address, a time or a name gets through), with an end time
// inside the window, and a unit no wider than the fleet lets a member name.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fleet/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const tw::fleet::TimeWindow window{1'800'000'000'000, 3'600'000};
  const tw::fleet::ParseResult r = tw::fleet::parseMessage(text, window);
  if (!r.ok()) return 0;
  const tw::fleet::Message& m = r.message;
  if (m.ip.isIpv6() ? m.ip.length() < tw::fleet::kMinIpv6Prefix : !m.ip.isAddress()) std::abort();
  if (m.kind == tw::fleet::MessageKind::kBlock) {
    if (m.endUnixMs <= window.nowUnixMs || m.endUnixMs - window.nowUnixMs > window.maxAheadMs) std::abort();
    if (tw::fleet::encodeBlock(m.ip, m.endUnixMs, m.origin) != text) std::abort();
  } else if (tw::fleet::encodeUnblock(m.ip, m.origin) != text) {
    std::abort();
  }
  return 0;
}
