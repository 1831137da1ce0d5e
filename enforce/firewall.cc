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

bool listsAddress(std::string_view listing, std::string_view ip) {
  if (ip.empty()) return false;
  for (std::size_t at = listing.find(ip); at != std::string_view::npos;
       at = listing.find(ip, at + 1)) {
    const std::size_t end = at + ip.size();
    const bool cleanBefore = at == 0 || !isAddressChar(listing[at - 1]);
    const bool cleanAfter = end == listing.size() || !isAddressChar(listing[end]);
    if (cleanBefore && cleanAfter) return true;
  }
  return false;
}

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

SudoIptables::SudoIptables(const Clock& clock) : clock_(clock) {}

bool SudoIptables::isIPBlocked(std::string_view ip) {
  std::uint32_t key = 0;
  const bool canonical = parseIpv4Text(ip, key);
  std::uint64_t generation;
  {
    MutexLock lock(mu_);
    if (haveListing_ && clock_.now().mono - listedAt_ < kListingReuse)
      return canonical ? listed_.count(key) != 0 : listsAddress(listing_, ip);
    generation = generation_;
  }
  static constexpr std::array<std::string_view, 3> kProbe = {"iptables", "-L", "-n"};
  const auto takenAt = clock_.now().mono;
  Result<std::string> listing = runCommandOutput(kSudo, kProbe);
  // A probe that fails says nothing about the address; the block goes ahead.
  // Nothing is kept, so the next probe asks again.
  if (!listing) return false;
  std::unordered_set<std::uint32_t> listed = listedAddresses(*listing);
  const bool blocked = canonical ? listed.count(key) != 0 : listsAddress(*listing, ip);
  MutexLock lock(mu_);
  if (generation == generation_) {
    haveListing_ = true;
    listedAt_ = takenAt;
    listed_ = std::move(listed);
    listing_ = std::move(listing).value();
  }
  return blocked;
}

void SudoIptables::invalidateListing() {
  MutexLock lock(mu_);
  haveListing_ = false;
  ++generation_;
}

void SudoIptables::noteOwnDrop(std::string_view ip) {
  std::uint32_t key = 0;
  if (!parseIpv4Text(ip, key)) return invalidateListing();
  MutexLock lock(mu_);
  // The drop rule just appended lists the address: the listing held stays
  // true with it added, and keeps its age. A listing still being taken may
  // predate the rule, so it is not stored.
  ++generation_;
  if (haveListing_) listed_.insert(key);
}

void SudoIptables::blockIP(std::string_view ip, EventLogger& logger) {
  if (isIPBlocked(ip)) {
    logger.print("IP %.*s is already blocked", printfLen(ip), ip.data());
    return;
  }

  logger.print("Redirecting IP: %.*s to port %u BANNER", printfLen(ip), ip.data(), unsigned{kBannerPort});
  const std::array<std::string_view, 15> redirect = {
      "iptables", "-t", "nat", "-A", "PREROUTING", "-s", ip, "-p", "tcp",
      "--dport", "1:65535", "-j", "REDIRECT", "--to-port", kBannerPortText};
  if (Status st = runCommand(kSudo, redirect); !st) {
    logger.print("Error redirecting IP %.*s to banner service: %s", printfLen(ip), ip.data(),
                 st.error().message().c_str());
  }

  // A failed redirect must not keep the scanner out of the drop rule.
  logger.print("Blocking IP: %.*s", printfLen(ip), ip.data());
  const std::array<std::string_view, 7> drop = {"iptables", "-A", "INPUT", "-s", ip, "-j", "DROP"};
  if (const Status dropped = runCommand(kSudo, drop); dropped) {
    noteOwnDrop(ip);
  } else {
    invalidateListing();
    logger.print("Error blocking IP %.*s: %s", printfLen(ip), ip.data(), dropped.error().message().c_str());
  }
}

void SudoIptables::unblockIP(std::string_view ip, EventLogger& logger) {
  logger.print("Unblocking IP: %.*s", printfLen(ip), ip.data());
  const std::array<std::string_view, 7> undrop = {"iptables", "-D", "INPUT", "-s", ip, "-j", "DROP"};
  const Status undropped = runCommand(kSudo, undrop);
  invalidateListing();
  if (!undropped) {
    logger.print("Error unblocking IP %.*s: %s", printfLen(ip), ip.data(), undropped.error().message().c_str());
  }
}

}  // namespace tw
