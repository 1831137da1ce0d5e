/*
 * Applies blocks to IPv4 units through iptables commands. Each operation first sends networks to
 * iptables_networks, then turns the unit into a single address or returns why it cannot. Probes of
 * addresses are answered from listing_, which drop and unblock must keep in step with the rules,
 * while droppedAddresses reads the INPUT rules itself.
 */
#include "enforce/firewall.h"

#include "common/ipv4_text.h"
#include "enforce/iptables_commands.h"
#include "enforce/iptables_networks.h"

namespace tw {

namespace {

constexpr std::string_view kTool = "iptables";

bool isAddressChar(char c) { return (c >= '0' && c <= '9') || c == '.'; }

}  // namespace

std::unordered_set<std::uint32_t> listedAddresses(std::string_view listing) {
  std::unordered_set<std::uint32_t> out;
  std::size_t i = 0;
  while (i < listing.size()) {
    if (!isAddressChar(listing[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < listing.size() && isAddressChar(listing[i])) ++i;
    std::uint32_t addr = 0;
    if (parseIpv4Text(listing.substr(start, i - start), addr)) out.insert(addr);
  }
  return out;
}

// The suffix leaves out wider sources such as a /24, which droppedAddresses collects separately.
std::vector<std::uint32_t> inputDropRules(std::string_view rules) {
  std::vector<std::uint32_t> out;
  iptables::forEachInputDrop(rules, "/32 -j DROP", [&](std::string_view source) {
    std::uint32_t addr = 0;
    if (parseIpv4Text(source, addr)) out.push_back(addr);
  });
  return out;
}

Result<std::uint32_t> ipv4AddressOf(const Unit& unit) {
  if (unit.isIpv6()) return Error("IPv6 blocks need ipv6: true");
  if (!unit.isAddress()) return Error("network blocks are not supported by this backend");
  return unit.ipv4();
}

SudoIptables::SudoIptables(const Clock& clock) : listing_(clock, kTool, listedAddresses) {}

bool SudoIptables::isIPBlocked(const Unit& unit) {
  // Networks must branch off before ipv4AddressOf, which answers them with an error.
  if (isIpv4Network(unit)) return iptables_networks::isDropped(unit);
  const Result<std::uint32_t> address = ipv4AddressOf(unit);
  if (!address) return false;  // the block step goes ahead and meets the error
  return listing_.contains(*address);
}

Status SudoIptables::redirect(const Unit& unit) {
  if (isIpv4Network(unit)) return iptables_networks::redirect(unit);
  const Result<std::uint32_t> address = ipv4AddressOf(unit);
  if (!address) return address.error();
  Ipv4TextBuffer buf;
  return iptables::appendRedirect(kTool, ipv4Text(*address, buf));
}

Status SudoIptables::drop(const Unit& unit, Duration /*lasting*/) {
  if (isIpv4Network(unit)) return iptables_networks::drop(unit);
  const Result<std::uint32_t> address = ipv4AddressOf(unit);
  if (!address) return address.error();
  Ipv4TextBuffer buf;
  Status dropped = iptables::appendDrop(kTool, ipv4Text(*address, buf));
  // After a success the address is noted, so the next probe can know of it; after a failure the
  // rules are uncertain, so the listing is discarded.
  if (dropped)
    listing_.noteOwnDrop(*address);
  else
    listing_.invalidate();
  return dropped;
}

Status SudoIptables::unblock(const Unit& unit) {
  if (isIpv4Network(unit)) return iptables_networks::unblock(unit);
  const Result<std::uint32_t> address = ipv4AddressOf(unit);
  if (!address) return address.error();
  Ipv4TextBuffer buf;
  Status undropped = iptables::deleteDrop(kTool, ipv4Text(*address, buf));
  // Discarded whether or not the delete worked: a kept listing could still report the address as
  // blocked.
  listing_.invalidate();
  return undropped;
}

Result<std::vector<Unit>> SudoIptables::droppedAddresses() {
  Result<std::string> rules = iptables::inputRules(kTool);
  if (!rules) return rules.error();
  std::vector<Unit> out;
  // Both passes read the same rules text, so addresses and networks come from one moment.
  for (const std::uint32_t ip : inputDropRules(*rules)) out.push_back(Unit::ipv4(ip));
  for (const Unit& network : iptables_networks::inputDropNetworks(*rules)) out.push_back(network);
  return out;
}

}  // namespace tw
