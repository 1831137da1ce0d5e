// Feeds arbitrary text to the address parser, which also guards every nft
// command line: it must accept exactly the texts that inet_pton reads as an
// IPv4 address and that print back unchanged, with inet_pton's value, so
// nothing but digits and three dots ever reaches nft.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/ipv4_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string terminated(text);  // inet_pton reads up to a NUL
  in_addr addr{};
  bool canonical = false;
  if (terminated.size() == text.size() && terminated.find('\0') == std::string::npos &&
      ::inet_pton(AF_INET, terminated.c_str(), &addr) == 1) {
    tw::Ipv4TextBuffer buf;
    canonical = tw::ipv4Text(ntohl(addr.s_addr), buf) == text;
  }
  std::uint32_t parsed = 0;
  const bool accepted = tw::parseIpv4Text(text, parsed);
  if (accepted != canonical) std::abort();
  if (accepted && parsed != ntohl(addr.s_addr)) std::abort();
  return 0;
}
