#include "detect/capture_filter.h"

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
// Ignored destination ports (runs of them as ranges), whitelisted sources
// and whitelisted networks are left out by the filter too when there are at
// most this many terms.
constexpr std::size_t kMaxFilterTerms = 256;

}  // namespace

const char* connectionAttemptFilterBase() { return kConnectionAttemptFilter; }
std::size_t maxFilterTerms() { return kMaxFilterTerms; }

std::string connectionAttemptFilter(const std::set<std::int64_t>& ignoredPorts, const Whitelist& whitelist) {
  std::vector<std::string> terms;
  // The set is ordered: consecutive ports become one range.
  for (auto it = ignoredPorts.lower_bound(0); it != ignoredPorts.end() && *it <= 65535;) {
    const std::int64_t first = *it;
    std::int64_t last = first;
    while (++it != ignoredPorts.end() && *it == last + 1 && *it <= 65535) ++last;
    terms.push_back(first == last ? "tcp[2:2] = " + std::to_string(first)
                                  : "(tcp[2:2] >= " + std::to_string(first) + " and tcp[2:2] <= " +
                                        std::to_string(last) + ")");
  }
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
  if (terms.empty() || terms.size() > kMaxFilterTerms) return filter;
  filter += " and not (";
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) filter += " or ";
    filter += terms[i];
  }
  return filter + ")";
}

}  // namespace tw
