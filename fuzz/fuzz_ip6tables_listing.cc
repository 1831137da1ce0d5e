// Feeds arbitrary text to the readers of what ip6tables prints ("-L -n" for
// the probe, "-S INPUT" for the listing of drops). Whatever they take is a
// canonical IPv6 network that the text holds word for word (a bare address
// for a /128 from -L), and a drop rule read back is the rule the block step
// writes for it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "enforce/ip6tables_firewall.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto check = [&](const tw::IpNetwork& n, bool bareAllowed) {
    if (n.isIpv4() || n.prefixLength < 0 || n.prefixLength > 128) std::abort();
    const std::string t = n.text();
    const bool bare = bareAllowed && n.prefixLength == 128 && text.find(t.substr(0, t.size() - 4)) != std::string_view::npos;
    if (text.find(t) == std::string_view::npos && !bare) std::abort();
    tw::Result<tw::IpNetwork> again = tw::parseIpNetwork(t);
    if (!again || !(*again == n)) std::abort();
  };
  for (const tw::IpNetwork& n : tw::listedNetworks6(text)) check(n, true);
  for (const tw::IpNetwork& n : tw::inputDropRules6(text)) {
    check(n, false);
    const auto back = tw::inputDropRules6("-A INPUT -s " + n.text() + " -j DROP\n");
    if (back.size() != 1 || !(back[0] == n)) std::abort();
  }
  return 0;
}
