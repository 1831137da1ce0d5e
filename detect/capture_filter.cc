#include "detect/capture_filter.h"

#include "common/unit.h"

#include <algorithm>
#include <vector>

namespace tw {

namespace {

// Run in the kernel: only IPv4 TCP segments with SYN set and ACK clear that
// are not fragments (neither more-fragments nor an offset: the decoder takes
// no TCP layer from any fragment) reach the reading thread, so the host's
// established traffic costs no copy and no wake-up. Nothing else is judged
// here: IPv4 options move the TCP header with the header length, a TCP
// header too short for its flags byte is left out (its flags count as
// clear), and a data offset below 5 still passes. The link test is libpcap's
// "ip", the same as in "tcp": a VLAN tag the kernel took out of the frame (a
// live device) is not seen, a tag still in the frame (a capture file, an
// inner tag) fails it, as with "tcp"; on the "any" device the cooked
// header's protocol field is what is tested.
constexpr const char* kConnectionAttemptFilter =
    "ip and ip[6:2] & 0x3fff = 0 and tcp[tcpflags] & (tcp-syn|tcp-ack) = tcp-syn";
// IPv6, with offsets of its own rather than libpcap's "tcp", which also
// takes TCP behind a fragment header and then reads its fields 8 bytes off.
// TCP right after the 40-byte header: the flags at 40 + 13. A packet that
// opens an extension chain the decoder walks (hop-by-hop, routing,
// fragment, AH, destination options) passes whole: the filter does not walk
// chains, and such packets are rare. Everything else under IPv6 (UDP,
// ICMPv6, ESP, established TCP) stays in the kernel.
constexpr const char* kIpv6DirectSyn = "ip6[6] = 6 and ip6[53] & (tcp-syn|tcp-ack) = tcp-syn";
constexpr const char* kIpv6Chained = "ip6[6] = 0 or ip6[6] = 43 or ip6[6] = 44 or ip6[6] = 51 or ip6[6] = 60";
// Ignored destination ports (runs of them as ranges), whitelisted sources
// and whitelisted networks are left out by the filter too when there are at
// most this many terms.
constexpr std::size_t kMaxFilterTerms = 256;

// One term per run of consecutive ports; `field` reads the destination port.
void addPortTerms(const std::set<std::int64_t>& ignoredPorts, const std::string& field,
                  std::vector<std::string>& terms) {
  // The set is ordered: consecutive ports become one range.
  for (auto it = ignoredPorts.lower_bound(0); it != ignoredPorts.end() && *it <= 65535;) {
    const std::int64_t first = *it;
    std::int64_t last = first;
    while (++it != ignoredPorts.end() && *it == last + 1 && *it <= 65535) ++last;
    terms.push_back(first == last ? field + " = " + std::to_string(first)
                                  : "(" + field + " >= " + std::to_string(first) + " and " + field +
                                        " <= " + std::to_string(last) + ")");
  }
}

// " and not (a or b ...)", or nothing when there are no terms.
std::string leaveOut(const std::vector<std::string>& terms) {
  if (terms.empty()) return {};
  std::string out = " and not (";
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) out += " or ";
    out += terms[i];
  }
  return out + ")";
}

bool containsIpv6(const IpNetwork& outer, const IpNetwork& inner) {
  if (inner.prefixLength < outer.prefixLength) return false;
  for (int bit = 0; bit < outer.prefixLength; ++bit) {
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
    if ((outer.bytes[bit / 8] & mask) != (inner.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

// The source (bytes 8 to 23) under the network's mask, one 32-bit word at a
// time: up to four comparisons joined into one term.
std::string ipv6SourceTerm(const IpNetwork& net) {
  std::vector<std::string> words;
  for (int w = 0; w < 4; ++w) {
    const int bits = std::clamp(net.prefixLength - 32 * w, 0, 32);
    if (bits == 0 && w > 0) break;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | net.bytes[static_cast<std::size_t>(4 * w + i)];
    const std::string load = "ip6[" + std::to_string(8 + 4 * w) + ":4]";
    if (bits == 32) {
      words.push_back(load + " = " + std::to_string(value));
    } else {
      const std::uint32_t mask = bits == 0 ? 0u : 0xffffffffu << (32 - bits);
      words.push_back(load + " & " + std::to_string(mask) + " = " + std::to_string(value & mask));
    }
  }
  if (words.size() == 1) return words.front();
  std::string term = "(";
  for (std::size_t i = 0; i < words.size(); ++i) term += (i > 0 ? " and " : "") + words[i];
  return term + ")";
}

std::string ipv6Filter(const std::set<std::int64_t>& ignoredPorts, std::span<const IpNetwork> whitelist) {
  std::vector<std::string> ports;
  addPortTerms(ignoredPorts, "ip6[42:2]", ports);
  // Sorted by address with the wider network first, a network inside
  // another comes after it and adds no term.
  std::vector<IpNetwork> nets;
  for (const IpNetwork& n : whitelist)
    if (!n.isIpv4()) nets.push_back(n);
  std::sort(nets.begin(), nets.end());
  std::vector<std::string> sources;
  const IpNetwork* outer = nullptr;
  for (const IpNetwork& n : nets) {
    if (outer != nullptr && containsIpv6(*outer, n)) continue;
    outer = &n;
    sources.push_back(ipv6SourceTerm(n));
  }
  const bool fits = ports.size() + sources.size() <= kMaxFilterTerms;
  std::string filter = std::string("ip6 and ((") + kIpv6DirectSyn;
  if (fits) filter += leaveOut(ports);
  filter += std::string(") or ") + kIpv6Chained + ")";
  if (fits) filter += leaveOut(sources);
  return filter;
}

}  // namespace

const char* connectionAttemptFilterBase() { return kConnectionAttemptFilter; }
std::size_t maxFilterTerms() { return kMaxFilterTerms; }

std::string connectionAttemptFilter(const std::set<std::int64_t>& ignoredPorts, const Whitelist& whitelist) {
  std::vector<std::string> terms;
  addPortTerms(ignoredPorts, "tcp[2:2]", terms);
  for (std::uint32_t address : whitelist.addresses()) terms.push_back("ip[12:4] = " + std::to_string(address));
  // A network is one term: the source under its mask.
  for (const IpNetwork& net : whitelist.networks()) {
    const std::string first = std::to_string(net.ipv4First());
    if (net.prefixLength == 32) {
      terms.push_back("ip[12:4] = " + first);
    } else {
      const std::uint32_t mask = net.prefixLength == 0 ? 0u : 0xffffffffu << (32 - net.prefixLength);
      terms.push_back("ip[12:4] & " + std::to_string(mask) + " = " + first);
    }
  }
  std::string filter = kConnectionAttemptFilter;
  if (terms.size() > kMaxFilterTerms) return filter;
  return filter + leaveOut(terms);
}

std::string connectionAttemptFilter(const std::set<std::int64_t>& ignoredPorts, const Whitelist& whitelist,
                                    std::span<const IpNetwork> ipv6Whitelist, bool ipv6) {
  std::string ipv4 = connectionAttemptFilter(ignoredPorts, whitelist);
  if (!ipv6) return ipv4;
  return "(" + ipv4 + ") or (" + ipv6Filter(ignoredPorts, ipv6Whitelist) + ")";
}

std::string connectionAttemptFilter(const std::set<std::int64_t>& ignoredPorts, const Whitelist& whitelist,
                                    bool ipv6) {
  if (!ipv6) return connectionAttemptFilter(ignoredPorts, whitelist);
  std::vector<IpNetwork> excluded(whitelist.ipv6Networks().begin(), whitelist.ipv6Networks().end());
  for (const Ipv6Bytes& address : whitelist.ipv6Addresses()) excluded.push_back(Unit::ipv6(address, 128).network());
  return connectionAttemptFilter(ignoredPorts, whitelist, excluded, true);
}

}  // namespace tw
