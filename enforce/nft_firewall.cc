#include "enforce/nft_firewall.h"

#include <array>
#include <cstdint>
#include <cstdio>

#include "enforce/process.h"

namespace tw {

namespace {

constexpr std::string_view kSudo = "sudo";

int len(std::string_view s) { return static_cast<int>(s.size()); }

// The table as a whole, one nft transaction. Priorities: the host's iptables
// chains sit at filter (0) on input and at dstnat (-100) on prerouting; ours
// run 10 earlier. A drop anywhere is final, and the first NAT chain to map a
// new connection decides its NAT, so the redirect wins over the host's own.
// The redirect covers ports 1-65535, as the iptables rule does.
constexpr std::string_view kDeclareTable[] = {
    "nft", "add", "table", "ip", "ternwatch", ";",
    "add", "set", "ip", "ternwatch", "dropped", "{", "type", "ipv4_addr", ";", "flags", "timeout", ";", "}", ";",
    "add", "set", "ip", "ternwatch", "redirected", "{", "type", "ipv4_addr", ";", "}", ";",
    "add", "chain", "ip", "ternwatch", "input",
    "{", "type", "filter", "hook", "input", "priority", "filter", "-", "10", ";", "policy", "accept", ";", "}", ";",
    "add", "chain", "ip", "ternwatch", "prerouting",
    "{", "type", "nat", "hook", "prerouting", "priority", "dstnat", "-", "10", ";", "policy", "accept", ";", "}", ";",
    "flush", "chain", "ip", "ternwatch", "input", ";",
    "flush", "chain", "ip", "ternwatch", "prerouting", ";",
    "add", "rule", "ip", "ternwatch", "input", "ip", "saddr", "@dropped", "drop", ";",
    "add", "rule", "ip", "ternwatch", "prerouting", "ip", "saddr", "@redirected",
    "tcp", "dport", "1-65535", "redirect", "to", ":9999",
};

Status invalidAddress() { return Error("not a dotted-decimal IPv4 address"); }

// The block step's one transaction: both elements or neither.
Status addToBothSets(std::string_view ip, std::string_view timeout) {
  if (!isDottedQuad(ip)) return invalidAddress();
  const std::array<std::string_view, 20> add = {
      "nft", "add", "element", "ip", "ternwatch", "redirected", "{", ip, "}", ";",
      "add", "element", "ip", "ternwatch", "dropped", "{", ip, "timeout", timeout, "}"};
  return runCommand(kSudo, add);
}

Status deleteFromDropSet(std::string_view ip) {
  if (!isDottedQuad(ip)) return invalidAddress();
  const std::array<std::string_view, 9> del = {"nft", "delete", "element", "ip", "ternwatch",
                                               "dropped", "{", ip, "}"};
  return runCommand(kSudo, del);
}

}  // namespace

std::string nftElementTimeout(Duration block, Duration tickPeriod) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  auto ceilSeconds = [](Duration d) -> std::int64_t {
    if (d.count() <= 0) return 0;
    const std::int64_t s = duration_cast<seconds>(d).count();
    return Duration(seconds(s)) == d ? s : s + 1;
  };
  const std::int64_t total = ceilSeconds(block) + ceilSeconds(tickPeriod) + kNftTimeoutMargin.count();
  char text[64];
  std::snprintf(text, sizeof text, "%lldd%lldh%lldm%llds", static_cast<long long>(total / 86400),
                static_cast<long long>(total / 3600 % 24), static_cast<long long>(total / 60 % 60),
                static_cast<long long>(total % 60));
  return text;
}

bool isDottedQuad(std::string_view ip) {
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    const std::size_t start = i;
    unsigned value = 0;
    while (i < ip.size() && ip[i] >= '0' && ip[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(ip[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && ip[start] == '0')) return false;
    if (++parts < 4) {
      if (i >= ip.size() || ip[i] != '.') return false;
      ++i;
    }
  }
  return i == ip.size();
}

SudoNftables::SudoNftables(std::string elementTimeout) : elementTimeout_(std::move(elementTimeout)) {}

Status SudoNftables::ensureTable() { return runCommand(kSudo, kDeclareTable); }

bool SudoNftables::isIPBlocked(std::string_view ip) {
  if (!isDottedQuad(ip)) return false;
  // A dry run of the unblock: the kernel looks the one element up, nft exits
  // with status 1 when it is not there, and the transaction is never
  // committed. "get element" would do as well in principle, but nft 1.0.6
  // first copies the whole set into its cache, so its cost grows with every
  // active block (44 ms with an empty set, 199 ms with 20,000 elements).
  const std::array<std::string_view, 10> probe = {"nft", "--check", "delete", "element", "ip",
                                                  "ternwatch", "dropped", "{", ip, "}"};
  return runCommand(kSudo, probe).has_value();
}

void SudoNftables::blockIP(std::string_view ip, EventLogger& logger) {
  if (isIPBlocked(ip)) {
    logger.Printf("IP %.*s is already blocked", len(ip), ip.data());
    return;
  }

  // One transaction answers for the redirect and the drop alike; the lines
  // stay those of the two-command block step, in the same order.
  logger.Printf("Redirecting IP: %.*s to port 9999 BANNER", len(ip), ip.data());
  const Status st = addToBothSets(ip, elementTimeout_);
  if (!st) {
    logger.Printf("Error redirecting IP %.*s to banner service: %s", len(ip), ip.data(),
                  st.error().message().c_str());
  }
  logger.Printf("Blocking IP: %.*s", len(ip), ip.data());
  if (!st) logger.Printf("Error blocking IP %.*s: %s", len(ip), ip.data(), st.error().message().c_str());
}

void SudoNftables::unblockIP(std::string_view ip, EventLogger& logger) {
  logger.Printf("Unblocking IP: %.*s", len(ip), ip.data());
  if (const Status st = deleteFromDropSet(ip); !st) {
    logger.Printf("Error unblocking IP %.*s: %s", len(ip), ip.data(), st.error().message().c_str());
  }
}

}  // namespace tw
