#include "enforce/iptables_networks.h"

#include "enforce/iptables_commands.h"

namespace tw::iptables_networks {

namespace {

// A network's CIDR text ("198.51.100.0/24"), written by unitText.
struct Cidr {
  explicit Cidr(const Unit& network) : text(unitText(network, buf)) {}
  UnitTextBuffer buf;
  std::string_view text;
};

}  // namespace

bool isDropped(const Unit& network) {
  const Cidr cidr(network);
  return iptables::hasDrop("iptables", cidr.text);
}

Status redirect(const Unit& network) {
  const Cidr cidr(network);
  return iptables::appendRedirect("iptables", cidr.text);
}

Status drop(const Unit& network) {
  const Cidr cidr(network);
  return iptables::appendDrop("iptables", cidr.text);
}

Status unblock(const Unit& network) {
  const Cidr cidr(network);
  return iptables::deleteDrop("iptables", cidr.text);
}

std::vector<Unit> inputDropNetworks(std::string_view rules) {
  std::vector<Unit> out;
  iptables::forEachInputDrop(rules, " -j DROP", [&](std::string_view source) {
    Unit unit;
    // parseUnitText takes only canonical text with no host bit set; an
    // address rule (/32) is the address rules' business.
    if (parseUnitText(source, unit) && isIpv4Network(unit) && unit.length() >= 8) out.push_back(unit);
  });
  return out;
}

}  // namespace tw::iptables_networks
