// Feeds arbitrary text to the network parser behind whitelistedNetworks. A
// text it takes must be the network's one spelling (it prints back
// unchanged and parses again to the same value), with no host bit set and a
// length within its family's; a text it refuses gets a message that names
// it, and a whitelist built from whatever it took holds the network's ends
// and nothing just outside them.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "common/ip_network.h"
#include "common/whitelist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tw::Result<tw::IpNetwork> net = tw::parseIpNetwork(text);
  if (!net) {
    if (net.error().message().rfind("not a network: \"", 0) != 0) std::abort();
    return 0;
  }
  if (net->text() != text) std::abort();
  tw::Result<tw::IpNetwork> again = tw::parseIpNetwork(net->text());
  if (!again || !(*again == *net)) std::abort();
  const int bits = net->isIpv4() ? 32 : 128;
  if (net->prefixLength < 0 || net->prefixLength > bits) std::abort();
  for (int bit = net->prefixLength; bit < bits; ++bit) {
    if ((net->bytes[static_cast<std::size_t>(bit / 8)] & (0x80 >> (bit % 8))) != 0) std::abort();
  }
  if (!net->isIpv4()) return 0;
  const tw::Whitelist rule({}, std::set<tw::IpNetwork>{*net});
  const std::uint32_t first = net->ipv4First();
  const std::uint32_t last = net->ipv4Last();
  if (first > last || !rule.contains(first) || !rule.contains(last)) std::abort();
  if (first > 0 && rule.contains(first - 1)) std::abort();
  if (last < 0xffffffffu && rule.contains(last + 1)) std::abort();
  return 0;
}
