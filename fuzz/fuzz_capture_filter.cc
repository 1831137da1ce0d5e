// Capture filter fuzz target: whitelist entries, networks and ignored ports,
// as the configuration may hold them, turned into the kernel filter. The
// filter must always compile, and a whitelist entry gets into it only when it
// is canonical dotted decimal (checked against inet_pton and the text written
// back), so no entry can add anything else to the expression; a network is
// one term, and entries and networks inside another network add none. With
// IPv6 on, the IPv4 filter is kept whole, each IPv6 network that no other
// holds is one term, and the filter still compiles on every link type.
#include <arpa/inet.h>
#include <linux/filter.h>
#include <pcap/pcap.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "common/ip_network.h"
#include "common/ipv4_text.h"
#include "detect/capture_filter.h"
#include "detect/decoder.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool canonical(const std::string& text) {
  in_addr a{};
  if (text.find('\0') != std::string::npos || inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  tw::Ipv4TextBuffer buf;
  return tw::ipv4Text(ntohl(a.s_addr), buf) == text;
}

// Whether `outer` holds `inner` (both IPv6, outer no longer).
bool holds(const tw::IpNetwork& outer, const tw::IpNetwork& inner) {
  for (int bit = 0; bit < outer.prefixLength; ++bit) {
    const int mask = 0x80 >> (bit % 8);
    if ((outer.bytes[bit / 8] & mask) != (inner.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

std::size_t occurrences(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

// Input: lines; a line starting with '#' is a port (the rest as a decimal
// number), one starting with '/' a network (the rest, when it parses), every
// other line a whitelist entry.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::set<std::int64_t> ports;
  std::set<std::string> whitelist;
  std::set<tw::IpNetwork> networks;
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (std::size_t start = 0; start <= input.size();) {
    std::size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    const std::string line = input.substr(start, end - start);
    if (!line.empty() && line[0] == '#') {
      ports.insert(std::strtoll(line.c_str() + 1, nullptr, 10));
    } else if (!line.empty() && line[0] == '/') {
      if (tw::Result<tw::IpNetwork> net = tw::parseIpNetwork(std::string_view(line).substr(1))) networks.insert(*net);
    } else {
      whitelist.insert(line);
    }
    start = end + 1;
  }

  const tw::Whitelist rule(whitelist, networks);
  const std::string filter = tw::connectionAttemptFilter(ports, rule);
  std::size_t canonicalEntries = 0;
  for (const std::string& w : whitelist) canonicalEntries += canonical(w) ? 1 : 0;
  const std::size_t sources = occurrences(filter, "ip[12:4] = ");
  const std::size_t masked = occurrences(filter, "ip[12:4] & ");
  if (networks.empty()) {
    require(sources == canonicalEntries || (sources == 0 && filter == tw::connectionAttemptFilterBase()));
  } else {
    require(sources + masked == rule.addresses().size() + rule.networks().size() ||
            (sources + masked == 0 && filter == tw::connectionAttemptFilterBase()));
  }

  const std::vector<tw::IpNetwork> list(networks.begin(), networks.end());
  const std::string dual = tw::connectionAttemptFilter(ports, rule, list, true);
  require(tw::connectionAttemptFilter(ports, rule, list, false) == filter);
  require(dual.compare(0, filter.size() + 7, "(" + filter + ") or (") == 0);
  // Outer IPv6 networks, counted the slow way; runs of ports likewise.
  std::size_t outer6 = 0;
  for (const tw::IpNetwork& n : networks) {
    if (n.isIpv4()) continue;
    bool inside = false;
    for (const tw::IpNetwork& m : networks)
      inside = inside || (!m.isIpv4() && !(m == n) && m.prefixLength <= n.prefixLength && holds(m, n));
    outer6 += inside ? 0 : 1;
  }
  std::size_t runs = 0;
  for (auto it = ports.begin(); it != ports.end(); ++it)
    if (*it >= 0 && *it <= 65535 && (it == ports.begin() || *std::prev(it) != *it - 1)) ++runs;
  const std::size_t terms6 = occurrences(dual, "ip6[8:4]");
  if (runs + outer6 <= tw::maxFilterTerms()) {
    require(terms6 == outer6);
  } else {
    require(terms6 == 0);
  }

  for (int dlt : {DLT_EN10MB, DLT_LINUX_SLL, DLT_RAW}) {
    pcap_t* dead = pcap_open_dead(dlt, static_cast<int>(tw::kSnapLenBytes));
    require(dead != nullptr);
    for (const std::string* f : {&filter, &dual}) {
      bpf_program program{};
      require(pcap_compile(dead, &program, f->c_str(), 1, PCAP_NETMASK_UNKNOWN) == 0);
      require(program.bf_len <= BPF_MAXINSNS);
      pcap_freecode(&program);
    }
    pcap_close(dead);
  }
  return 0;
}
