#include "enforce/firewall.h"

#include "common/ipv4_text.h"
#include "enforce/iptables_commands.h"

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

std::vector<std::uint32_t> inputDropRules(std::string_view rules) {
  constexpr std::string_view kHead = "-A INPUT -s ", kTail = "/32 -j DROP";
  std::vector<std::uint32_t> out;
  while (!rules.empty()) {
    const std::size_t eol = rules.find('\n');
    std::string_view line = rules.substr(0, eol);
    rules = eol == std::string_view::npos ? std::string_view{} : rules.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() <= kHead.size() + kTail.size() || line.substr(0, kHead.size()) != kHead ||
        line.substr(line.size() - kTail.size()) != kTail)
      continue;
    std::uint32_t addr = 0;
    if (parseIpv4Text(line.substr(kHead.size(), line.size() - kHead.size() - kTail.size()), addr))
      out.push_back(addr);
  }
  return out;
}

SudoIptables::SudoIptables(const Clock& clock) : listing_(clock, kTool, listedAddresses) {}

bool SudoIptables::isIPBlocked(std::uint32_t ip) { return listing_.contains(ip); }

Status SudoIptables::redirect(std::uint32_t ip) {
  Ipv4TextBuffer buf;
  return iptables::appendRedirect(kTool, ipv4Text(ip, buf));
}

Status SudoIptables::drop(std::uint32_t ip, Duration /*lasting*/) {
  Ipv4TextBuffer buf;
  Status dropped = iptables::appendDrop(kTool, ipv4Text(ip, buf));
  if (dropped)
    listing_.noteOwnDrop(ip);
  else
    listing_.invalidate();
  return dropped;
}

Status SudoIptables::unblock(std::uint32_t ip) {
  Ipv4TextBuffer buf;
  Status undropped = iptables::deleteDrop(kTool, ipv4Text(ip, buf));
  listing_.invalidate();
  return undropped;
}

Result<std::vector<std::uint32_t>> SudoIptables::droppedAddresses() {
  Result<std::string> rules = iptables::inputRules(kTool);
  if (!rules) return rules.error();
  return inputDropRules(*rules);
}

}  // namespace tw
