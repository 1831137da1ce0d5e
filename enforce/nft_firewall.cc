#include "enforce/nft_firewall.h"

#include <array>
#include <cstdint>
#include <cstdio>

#include "common/ipv4_text.h"
#include "common/ports.h"
#include "enforce/process.h"

namespace tw {

namespace {

constexpr std::string_view kSudo = "sudo";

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
    "tcp", "dport", "1-65535", "redirect", "to", ":", kBannerPortText,
};

Status invalidAddress() { return Error("not a dotted-decimal IPv4 address"); }

bool isAddress(std::string_view ip) {
  std::uint32_t unused = 0;
  return parseIpv4Text(ip, unused);
}

// The block step's one transaction: both elements or neither.
Status addToBothSets(std::string_view ip, std::string_view timeout) {
  if (!isAddress(ip)) return invalidAddress();
  const std::array<std::string_view, 20> add = {
      "nft", "add", "element", "ip", "ternwatch", "redirected", "{", ip, "}", ";",
      "add", "element", "ip", "ternwatch", "dropped", "{", ip, "timeout", timeout, "}"};
  return runCommand(kSudo, add);
}

Status deleteFromDropSet(std::string_view ip) {
  if (!isAddress(ip)) return invalidAddress();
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

SudoNftables::SudoNftables(std::string elementTimeout, const Clock& clock)
    : elementTimeout_(std::move(elementTimeout)), clock_(clock) {}

Status SudoNftables::ensureTable() { return runCommand(kSudo, kDeclareTable); }

void SudoNftables::forget(std::string_view ip) {
  std::uint32_t key = 0;
  if (!parseIpv4Text(ip, key)) return;
  MutexLock lock(mu_);
  answers_.erase(key);
}

bool SudoNftables::isIPBlocked(std::string_view ip) {
  std::uint32_t key = 0;
  if (!parseIpv4Text(ip, key)) return false;
  const auto now = clock_.now().mono;
  {
    MutexLock lock(mu_);
    if (auto it = answers_.find(key); it != answers_.end() && now - it->second.at < kListingReuse)
      return it->second.blocked;
  }
  // A dry run of the unblock: the kernel looks the one element up, nft exits
  // with status 1 when it is not there, and the transaction is never
  // committed. "get element" would do as well in principle, but nft 1.0.6
  // first copies the whole set into its cache, so its cost grows with every
  // active block (44 ms with an empty set, 199 ms with 20,000 elements).
  const std::array<std::string_view, 10> probe = {"nft", "--check", "delete", "element", "ip",
                                                  "ternwatch", "dropped", "{", ip, "}"};
  const bool blocked = runCommand(kSudo, probe).has_value();
  MutexLock lock(mu_);
  if (answers_.size() >= kAnswersBeforePrune) {
    std::erase_if(answers_, [&](const auto& kv) { return now - kv.second.at >= kListingReuse; });
  }
  answers_[key] = {blocked, now};
  return blocked;
}

void SudoNftables::blockIP(std::string_view ip, EventLogger& logger) {
  if (isIPBlocked(ip)) {
    logger.print("IP %.*s is already blocked", printfLen(ip), ip.data());
    return;
  }

  // One transaction answers for the redirect and the drop alike; the lines
  // stay those of the two-command block step, in the same order.
  logger.print("Redirecting IP: %.*s to port %u BANNER", printfLen(ip), ip.data(), unsigned{kBannerPort});
  const Status st = addToBothSets(ip, elementTimeout_);
  forget(ip);
  if (!st) {
    logger.print("Error redirecting IP %.*s to banner service: %s", printfLen(ip), ip.data(),
                 st.error().message().c_str());
  }
  logger.print("Blocking IP: %.*s", printfLen(ip), ip.data());
  if (!st) logger.print("Error blocking IP %.*s: %s", printfLen(ip), ip.data(), st.error().message().c_str());
}

void SudoNftables::unblockIP(std::string_view ip, EventLogger& logger) {
  logger.print("Unblocking IP: %.*s", printfLen(ip), ip.data());
  const Status st = deleteFromDropSet(ip);
  forget(ip);
  if (!st) {
    logger.print("Error unblocking IP %.*s: %s", printfLen(ip), ip.data(), st.error().message().c_str());
  }
}

}  // namespace tw
