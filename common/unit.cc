/*
 * Builds units from addresses and networks, and converts them to and from bytes and text. An IPv4
 * address sits in the low 32 bits of the low word with the high word zero; an IPv6 prefix fills
 * both words in big-endian order. The network factories clear the bits past the length, and
 * comparison, hashing and contains rely on that: two spellings of one network end up as the same
 * words. Parsing goes through IpNetwork and fromNetwork, and so through the same masking.
 */
#include "common/unit.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "common/ipv4_text.h"

namespace tw {

namespace {

// The first byte ends up in the top bits, so comparing words orders addresses as comparing their
// bytes would.
std::uint64_t wordOf(const Ipv6Bytes& bytes, std::size_t first) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < 8; ++i) word = word << 8 | bytes[first + i];
  return word;
}

// The mask of the first `bits` (0 to 64) bits of a 64-bit word.
std::uint64_t leadingMask(int bits) {
  // Shifting a 64-bit word by 64 is undefined, so the ends are handled apart. Callers also depend
  // on values outside 0 to 64: for a /48 the low word asks for -16 bits and gets 0, for a /72 the
  // high word asks for 72 and gets all ones.
  if (bits <= 0) return 0;
  if (bits >= 64) return ~std::uint64_t{0};
  return ~std::uint64_t{0} << (64 - bits);
}

// Writes at most four bytes and no terminating NUL, and returns the count; `length` must be 0 to
// 999.
std::size_t appendLength(char* out, int length) {
  std::size_t n = 0;
  out[n++] = '/';
  if (length >= 100) out[n++] = static_cast<char>('0' + length / 100);
  if (length >= 10) out[n++] = static_cast<char>('0' + length / 10 % 10);
  out[n++] = static_cast<char>('0' + length % 10);
  return n;
}

}  // namespace

Unit Unit::ipv4Network(std::uint32_t address, int length) {
  length = std::clamp(length, 0, 32);
  const std::uint32_t mask = length == 0 ? 0u : ~std::uint32_t{0} << (32 - length);
  return Unit(Family::kIpv4, 0, address & mask, length);
}

Unit Unit::ipv6(const Ipv6Bytes& address, int length) {
  length = std::clamp(length, 0, 128);
  const std::uint64_t hi = wordOf(address, 0) & leadingMask(length);
  const std::uint64_t lo = wordOf(address, 8) & leadingMask(length - 64);
  return Unit(Family::kIpv6, hi, lo, length);
}

Unit Unit::fromNetwork(const IpNetwork& network) {
  if (network.isIpv4()) return ipv4Network(network.ipv4First(), network.prefixLength);
  return ipv6(network.bytes, network.prefixLength);
}

Ipv6Bytes Unit::ipv6Bytes() const {
  Ipv6Bytes bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[i] = static_cast<std::uint8_t>(hi_ >> (56 - 8 * i));
    bytes[8 + i] = static_cast<std::uint8_t>(lo_ >> (56 - 8 * i));
  }
  return bytes;
}

bool Unit::contains(const Unit& other) const {
  // A shorter prefix is the wider network and cannot lie inside a longer one: a /48 may lie in a
  // /32, never the reverse.
  if (family_ != other.family_ || other.length_ < length_) return false;
  // IPv4 needs its own mask, since leadingMask counts from the top of the 64-bit word and the
  // address sits in the lower half.
  if (isIpv4()) return ipv4Network(other.ipv4(), length_).lo_ == lo_;
  return (other.hi_ & leadingMask(length_)) == hi_ && (other.lo_ & leadingMask(length_ - 64)) == lo_;
}

IpNetwork Unit::network() const {
  IpNetwork net;
  net.prefixLength = length_;
  if (isIpv4()) {
    net.family = IpNetwork::Family::kIpv4;
    for (std::size_t i = 0; i < 4; ++i) net.bytes[i] = static_cast<std::uint8_t>(lo_ >> (24 - 8 * i));
  } else {
    net.family = IpNetwork::Family::kIpv6;
    net.bytes = ipv6Bytes();
  }
  return net;
}

std::strong_ordering Unit::operator<=>(const Unit& other) const {
  if (auto c = family_ <=> other.family_; c != 0) return c;
  if (auto c = hi_ <=> other.hi_; c != 0) return c;
  if (auto c = lo_ <=> other.lo_; c != 0) return c;
  return length_ <=> other.length_;
}

std::size_t UnitHash::operator()(const Unit& unit) const noexcept {
  // Two rounds of a 64-bit multiply-xorshift over the words and the length.
  std::uint64_t h = unit.high() * 0x9e3779b97f4a7c15ull;
  h ^= unit.low() + 0xbf58476d1ce4e5b9ull + (h << 6) + (h >> 2);
  h ^= static_cast<std::uint64_t>(unit.length()) << 1 | (unit.isIpv6() ? 1u : 0u);
  h *= 0x94d049bb133111ebull;
  return static_cast<std::size_t>(h ^ (h >> 31));
}

std::string_view ipv6AddressText(const Ipv6Bytes& address, UnitTextBuffer& buf) {
  // glibc's inet_ntop writes RFC 5952 text: lower case, no leading zeros,
  // the longest run of two or more zero groups as "::".
  if (::inet_ntop(AF_INET6, address.data(), buf.data(), static_cast<socklen_t>(buf.size())) == nullptr)
    return {};
  // The view points into `buf` and is valid only as long as the buffer is left unchanged.
  return std::string_view(buf.data());
}

std::string_view unitText(const Unit& unit, UnitTextBuffer& buf) {
  std::size_t n = 0;
  if (unit.isIpv4()) {
    Ipv4TextBuffer v4;
    const std::string_view text = ipv4Text(unit.ipv4(), v4);
    std::memcpy(buf.data(), text.data(), text.size());
    n = text.size();
    if (unit.isAddress()) return std::string_view(buf.data(), n);
  } else {
    n = ipv6AddressText(unit.ipv6Bytes(), buf).size();
  }
  // For IPv6 the '/' overwrites the NUL that inet_ntop wrote, so the result is not NUL-terminated
  // and must be used by its length.
  n += appendLength(buf.data() + n, unit.length());
  return std::string_view(buf.data(), n);
}

std::string unitString(const Unit& unit) {
  UnitTextBuffer buf;
  return std::string(unitText(unit, buf));
}

bool parseUnitText(std::string_view text, Unit& out) {
  std::uint32_t v4 = 0;
  if (parseIpv4Text(text, v4)) {
    out = Unit::ipv4(v4);
    return true;
  }
  auto net = parseIpNetwork(text);
  if (!net) return false;
  // "10.0.0.1/32" is the address's second spelling; only the bare one is its text.
  if (net->isIpv4() && net->prefixLength == 32) return false;
  out = Unit::fromNetwork(*net);
  return true;
}

bool parseIpv6Address(std::string_view text, Ipv6Bytes& out) {
  char buf[INET6_ADDRSTRLEN + 1];
  // inet_pton needs a NUL-terminated string, hence the copy. A NUL inside the text is refused
  // because parsing would stop there and accept "::1" with anything after it.
  if (text.empty() || text.size() >= sizeof buf || text.find('\0') != std::string_view::npos) return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return ::inet_pton(AF_INET6, buf, out.data()) == 1;
}

}  // namespace tw
