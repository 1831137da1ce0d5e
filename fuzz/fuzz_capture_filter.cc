// Capture filter fuzz target: whitelist entries, networks and ignored ports,
// as the configuration may hold them, turned into the kernel filter. The
// filter must always compile, and a whitelist entry gets into it only when it
// is canonical dotted decimal (checked against inet_pton and the text written
// back), so no entry can add anything else to the expression; a network is
// one term, and entries and networks inside another network add none.
#include <arpa/inet.h>
#include <pcap/pcap.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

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

  pcap_t* dead = pcap_open_dead(DLT_EN10MB, static_cast<int>(tw::kSnapLenBytes));
  require(dead != nullptr);
  bpf_program program{};
  require(pcap_compile(dead, &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) == 0);
  pcap_freecode(&program);
  pcap_close(dead);
  return 0;
}
