#include "common/ip_network.h"

#include <arpa/inet.h>

#include <cstring>

#include "common/ipv4_text.h"
#include "common/text.h"

namespace tw {

namespace {

// The longest text either family can write canonically, with its length:
// 39 bytes of IPv6 address, "/128". Longer texts are quoted cut short, so a
// file's one bad value cannot make the message as long as the file.
constexpr std::size_t kMaxQuotedBytes = 64;

Error refusal(std::string_view text, const std::string& reason) {
  std::string shown = text.size() <= kMaxQuotedBytes ? quoteText(text)
                                                     : quoteText(text.substr(0, kMaxQuotedBytes)) + "...";
  return Error("not a network: " + shown + " (" + reason + ")");
}

// The canonical IPv6 text of 16 bytes (RFC 5952, as the C library writes it).
std::string ipv6Text(const std::array<std::uint8_t, 16>& bytes) {
  char buf[INET6_ADDRSTRLEN];
  if (::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf) == nullptr) return {};
  return buf;
}

// Clears every bit past the first `length`; returns whether any was set.
bool clearHostBits(std::array<std::uint8_t, 16>& bytes, int length, int totalBits) {
  bool any = false;
  for (int bit = length; bit < totalBits; ++bit) {
    const auto mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
    std::uint8_t& byte = bytes[static_cast<std::size_t>(bit / 8)];
    if ((byte & mask) != 0) {
      any = true;
      byte = static_cast<std::uint8_t>(byte & ~mask);
    }
  }
  return any;
}

}  // namespace

std::uint32_t IpNetwork::ipv4First() const {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 |
         std::uint32_t{bytes[3]};
}

std::uint32_t IpNetwork::ipv4Last() const {
  const std::uint32_t hostMask = prefixLength >= 32 ? 0u : 0xffffffffu >> prefixLength;
  return ipv4First() | hostMask;
}

std::string IpNetwork::text() const {
  std::string out;
  if (isIpv4()) {
    Ipv4TextBuffer buf;
    out = ipv4Text(ipv4First(), buf);
  } else {
    out = ipv6Text(bytes);
  }
  return out + "/" + std::to_string(prefixLength);
}

Result<IpNetwork> parseIpNetwork(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0) return refusal(text, "expected ADDRESS/LENGTH");
  const std::string_view address = text.substr(0, slash);
  const std::string_view length = text.substr(slash + 1);

  IpNetwork net;
  int maxLength = 32;
  std::uint32_t v4 = 0;
  if (parseIpv4Text(address, v4)) {
    net.family = IpNetwork::Family::kIpv4;
    for (int i = 0; i < 4; ++i) net.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v4 >> (24 - 8 * i));
  } else {
    // inet_pton reads many spellings of one address; the canonical one is
    // the one inet_ntop writes back. An address text is at most 45 bytes.
    char buf[INET6_ADDRSTRLEN + 1];
    if (address.size() >= sizeof buf || address.find('\0') != std::string_view::npos)
      return refusal(text, "the address is not canonical IPv4 or IPv6 text");
    std::memcpy(buf, address.data(), address.size());
    buf[address.size()] = '\0';
    if (::inet_pton(AF_INET6, buf, net.bytes.data()) != 1 || ipv6Text(net.bytes) != address)
      return refusal(text, "the address is not canonical IPv4 or IPv6 text");
    net.family = IpNetwork::Family::kIpv6;
    maxLength = 128;
  }

  // Digits only, no leading zero (but "0" itself); more than three digits
  // are out of range whatever they say, and are not added up.
  bool digits = !length.empty() && (length.size() == 1 || length[0] != '0');
  for (char c : length) digits = digits && c >= '0' && c <= '9';
  if (!digits) return refusal(text, "the prefix length is not a decimal number without leading zeros");
  int value = 0;
  if (length.size() <= 3) {
    for (char c : length) value = value * 10 + (c - '0');
  }
  if (length.size() > 3 || value > maxLength) {
    return refusal(text, "prefix length " + std::string(length) + " is out of range 0 to " +
                             std::to_string(maxLength));
  }
  net.prefixLength = value;
  if (clearHostBits(net.bytes, value, maxLength))
    return refusal(text, "host bits set; the network is " + net.text());
  return net;
}

}  // namespace tw
