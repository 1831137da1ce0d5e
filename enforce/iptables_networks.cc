#include "enforce/iptables_networks.h"

#include <array>

#include "enforce/iptables_commands.h"
#include "enforce/process.h"

namespace tw::iptables_networks {

namespace {

constexpr std::string_view kSudo = "sudo";

// A network's CIDR text ("198.51.100.0/24"), written by unitText.
struct Cidr {
  explicit Cidr(const Unit& network) : text(unitText(network, buf)) {}
  UnitTextBuffer buf;
  std::string_view text;
};

}  // namespace

bool isDropped(const Unit& network) {
  const Cidr cidr(network);
  const std::array<std::string_view, 7> check = {"iptables", "-C", "INPUT", "-s", cidr.text, "-j", "DROP"};
  return static_cast<bool>(runCommand(kSudo, check));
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
  constexpr std::string_view kHead = "-A INPUT -s ", kTail = " -j DROP";
  std::vector<Unit> out;
  while (!rules.empty()) {
    const std::size_t eol = rules.find('\n');
    std::string_view line = rules.substr(0, eol);
    rules = eol == std::string_view::npos ? std::string_view{} : rules.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() <= kHead.size() + kTail.size() || line.substr(0, kHead.size()) != kHead ||
        line.substr(line.size() - kTail.size()) != kTail)
      continue;
    Unit unit;
    // parseUnitText takes only canonical text with no host bit set; an
    // address rule (/32) is the address rules' business.
    if (parseUnitText(line.substr(kHead.size(), line.size() - kHead.size() - kTail.size()), unit) &&
        isIpv4Network(unit) && unit.length() >= 8)
      out.push_back(unit);
  }
  return out;
}

}  // namespace tw::iptables_networks
