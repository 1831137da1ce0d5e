#include "enforce/firewall.h"

#include <array>

#include "enforce/process.h"

namespace tw {

namespace {

constexpr std::string_view kSudo = "sudo";

bool isAddressChar(char c) { return (c >= '0' && c <= '9') || c == '.'; }

int len(std::string_view s) { return static_cast<int>(s.size()); }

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

bool SudoIptables::isIPBlocked(std::string_view ip) {
  static constexpr std::array<std::string_view, 3> kProbe = {"iptables", "-L", "-n"};
  Result<std::string> listing = runCommandOutput(kSudo, kProbe);
  // A probe that fails says nothing about the address; the block goes ahead.
  if (!listing) return false;
  return listsAddress(*listing, ip);
}

void SudoIptables::blockIP(std::string_view ip, EventLogger& logger) {
  if (isIPBlocked(ip)) {
    logger.Printf("IP %.*s is already blocked", len(ip), ip.data());
    return;
  }

  logger.Printf("Redirecting IP: %.*s to port 9999 BANNER", len(ip), ip.data());
  const std::array<std::string_view, 15> redirect = {
      "iptables", "-t", "nat", "-A", "PREROUTING", "-s", ip, "-p", "tcp",
      "--dport", "1:65535", "-j", "REDIRECT", "--to-port", "9999"};
  if (Status st = runCommand(kSudo, redirect); !st) {
    logger.Printf("Error redirecting IP %.*s to banner service: %s", len(ip), ip.data(),
                  st.error().message().c_str());
  }

  // A failed redirect must not keep the scanner out of the drop rule.
  logger.Printf("Blocking IP: %.*s", len(ip), ip.data());
  const std::array<std::string_view, 7> drop = {"iptables", "-A", "INPUT", "-s", ip, "-j", "DROP"};
  if (Status st = runCommand(kSudo, drop); !st) {
    logger.Printf("Error blocking IP %.*s: %s", len(ip), ip.data(), st.error().message().c_str());
  }
}

void SudoIptables::unblockIP(std::string_view ip, EventLogger& logger) {
  logger.Printf("Unblocking IP: %.*s", len(ip), ip.data());
  const std::array<std::string_view, 7> undrop = {"iptables", "-D", "INPUT", "-s", ip, "-j", "DROP"};
  if (Status st = runCommand(kSudo, undrop); !st) {
    logger.Printf("Error unblocking IP %.*s: %s", len(ip), ip.data(), st.error().message().c_str());
  }
}

}  // namespace tw
