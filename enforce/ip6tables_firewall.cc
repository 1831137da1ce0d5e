#include "enforce/ip6tables_firewall.h"

#include <string>

#include "enforce/iptables_commands.h"

namespace tw {

namespace {

constexpr std::string_view kTool = "ip6tables";

// The longest network text ip6tables writes: 39 bytes of address (45 with
// an embedded IPv4 address) and "/128".
constexpr std::size_t kMaxNetworkText = 45 + 4;

bool isNetworkChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.' || c == '/';
}

// A word is cut at anything else than these, so "2001:DB8::1" or
// "2001:db8::1g" is one word, not a network inside a longer one.
bool isWordChar(char c) {
  return isNetworkChar(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// `text` as an IPv6 network, a bare address as its /128.
bool readNetwork6(std::string_view text, IpNetwork& out) {
  if (text.size() > kMaxNetworkText || text.find(':') == std::string_view::npos) return false;
  std::string withLength(text);
  if (text.find('/') == std::string_view::npos) withLength += "/128";
  Result<IpNetwork> net = parseIpNetwork(withLength);
  if (!net || net->isIpv4()) return false;
  out = *net;
  return true;
}

}  // namespace

IpNetworkSet listedNetworks6(std::string_view listing) {
  IpNetworkSet out;
  std::size_t i = 0;
  while (i < listing.size()) {
    if (!isWordChar(listing[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    bool network = true;
    for (; i < listing.size() && isWordChar(listing[i]); ++i) network = network && isNetworkChar(listing[i]);
    IpNetwork net;
    if (network && readNetwork6(listing.substr(start, i - start), net)) out.insert(net);
  }
  return out;
}

std::vector<IpNetwork> inputDropRules6(std::string_view rules) {
  std::vector<IpNetwork> out;
  iptables::forEachInputDrop(rules, " -j DROP", [&](std::string_view source) {
    if (source.find('/') == std::string_view::npos) return;
    IpNetwork net;
    if (readNetwork6(source, net)) out.push_back(net);
  });
  return out;
}

Ip6tablesFirewall::Ip6tablesFirewall(const Clock& clock) : listing_(clock, kTool, listedNetworks6) {}

bool Ip6tablesFirewall::isBlocked(const IpNetwork& prefix) { return listing_.contains(prefix); }

Status Ip6tablesFirewall::redirect(const IpNetwork& prefix) {
  return iptables::appendRedirect(kTool, prefix.text());
}

Status Ip6tablesFirewall::drop(const IpNetwork& prefix, Duration /*lasting*/) {
  Status dropped = iptables::appendDrop(kTool, prefix.text());
  if (dropped)
    listing_.noteOwnDrop(prefix);
  else
    listing_.invalidate();
  return dropped;
}

Status Ip6tablesFirewall::unblock(const IpNetwork& prefix) {
  Status undropped = iptables::deleteDrop(kTool, prefix.text());
  listing_.invalidate();
  return undropped;
}

Result<std::vector<IpNetwork>> Ip6tablesFirewall::droppedPrefixes() {
  Result<std::string> rules = iptables::inputRules(kTool);
  if (!rules) return rules.error();
  return inputDropRules6(*rules);
}

}  // namespace tw
