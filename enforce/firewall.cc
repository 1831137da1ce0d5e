#include "enforce/firewall.h"

#include <array>
#include <utility>

#include "common/ipv4_text.h"
#include "common/ports.h"
#include "enforce/process.h"

namespace tw {

namespace {

constexpr std::string_view kSudo = "sudo";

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

Result<std::uint32_t> ipv4AddressOf(const Unit& unit) {
  if (unit.isIpv6()) return Error("IPv6 blocks need ipv6: true");
  if (!unit.isAddress()) return Error("network blocks are not supported by this backend");
  return unit.ipv4();
}

SudoIptables::SudoIptables(const Clock& clock) : clock_(clock) {}

bool SudoIptables::isIPBlocked(const Unit& unit) {
  const Result<std::uint32_t> address = ipv4AddressOf(unit);
  if (!address) return false;  // the block step goes ahead and meets the error
  const std::uint32_t ip = *address;
  std::uint64_t generation;
  {
    MutexLock lock(mu_);
    if (haveListing_ && clock_.now().mono - listedAt_ < kListingReuse) return listed_.count(ip) != 0;
    generation = generation_;
  }
  static constexpr std::array<std::string_view, 3> kProbe = {"iptables", "-L", "-n"};
  const auto takenAt = clock_.now().mono;
  Result<std::string> listing = runCommandOutput(kSudo, kProbe);
  // A probe that fails says nothing about the address; the block goes ahead.
  // Nothing is kept, so the next probe asks again.
  if (!listing) return false;
  std::unordered_set<std::uint32_t> listed = listedAddresses(*listing);
  const bool blocked = listed.count(ip) != 0;
  MutexLock lock(mu_);
  if (generation == generation_) {
    haveListing_ = true;
    listedAt_ = takenAt;
    listed_ = std::move(listed);
  }
  return blocked;
}

void SudoIptables::invalidateListing() {
  MutexLock lock(mu_);
  haveListing_ = false;
  ++generation_;
}

void SudoIptables::noteOwnDrop(std::uint32_t ip) {
  MutexLock lock(mu_);
  // The drop rule just appended lists the address: the listing held stays
  // true with it added, and keeps its age. A listing still being taken may
  // predate the rule, so it is not stored.
  ++generation_;
  if (haveListing_) listed_.insert(ip);
}

Status SudoIptables::redirect(const Unit& unit) {
  const Result<std::uint32_t> address = ipv4AddressOf(unit);
  if (!address) return address.error();
  const std::uint32_t ip = *address;
  Ipv4TextBuffer buf;
  const std::string_view text = ipv4Text(ip, buf);
  const std::array<std::string_view, 15> redirect = {
      "iptables", "-t", "nat", "-A", "PREROUTING", "-s", text, "-p", "tcp",
      "--dport", "1:65535", "-j", "REDIRECT", "--to-port", kBannerPortText};
  return runCommand(kSudo, redirect);
}

Status SudoIptables::drop(const Unit& unit, Duration /*lasting*/) {
  const Result<std::uint32_t> address = ipv4AddressOf(unit);
  if (!address) return address.error();
  const std::uint32_t ip = *address;
  Ipv4TextBuffer buf;
  const std::array<std::string_view, 7> drop = {"iptables", "-A", "INPUT", "-s", ipv4Text(ip, buf), "-j", "DROP"};
  Status dropped = runCommand(kSudo, drop);
  if (dropped)
    noteOwnDrop(ip);
  else
    invalidateListing();
  return dropped;
}

Status SudoIptables::unblock(const Unit& unit) {
  const Result<std::uint32_t> address = ipv4AddressOf(unit);
  if (!address) return address.error();
  const std::uint32_t ip = *address;
  Ipv4TextBuffer buf;
  const std::array<std::string_view, 7> undrop = {"iptables", "-D", "INPUT", "-s", ipv4Text(ip, buf), "-j", "DROP"};
  Status undropped = runCommand(kSudo, undrop);
  invalidateListing();
  return undropped;
}

Result<std::vector<Unit>> SudoIptables::droppedAddresses() {
  static constexpr std::array<std::string_view, 3> kRules = {"iptables", "-S", "INPUT"};
  Result<std::string> rules = runCommandOutput(kSudo, kRules);
  if (!rules) return rules.error().wrap("iptables -S INPUT");
  std::vector<Unit> out;
  for (const std::uint32_t ip : inputDropRules(*rules)) out.push_back(Unit::ipv4(ip));
  return out;
}

}  // namespace tw
