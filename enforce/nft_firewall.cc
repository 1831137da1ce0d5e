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

std::string addressText(std::uint32_t ip) {
  Ipv4TextBuffer buf;
  return std::string(ipv4Text(ip, buf));
}

class SudoNftSets final : public NftSets {
 public:
  explicit SudoNftSets(std::chrono::seconds timeout) : timeout_(nftTimeText(timeout)) {}

  Status declareTable() override { return runCommand(kSudo, kDeclareTable); }

  // A dry run of the unblock: the kernel looks the one element up, nft exits
  // with status 1 when it is not there, and the transaction is never
  // committed. "get element" would do as well in principle, but nft 1.0.6
  // first copies the whole set into its cache, so its cost grows with every
  // active block (44 ms with an empty set, 199 ms with 20,000 elements).
  Result<bool> isDropped(std::uint32_t ip) override {
    const std::string text = addressText(ip);
    const std::array<std::string_view, 10> probe = {"nft", "--check", "delete", "element", "ip",
                                                    "ternwatch", "dropped", "{", text, "}"};
    return runCommand(kSudo, probe).has_value();
  }
  Status addRedirected(std::uint32_t ip) override {
    const std::string text = addressText(ip);
    const std::array<std::string_view, 9> add = {"nft", "add", "element", "ip", "ternwatch",
                                                 "redirected", "{", text, "}"};
    return runCommand(kSudo, add);
  }
  Status addDropped(std::uint32_t ip) override {
    const std::string text = addressText(ip);
    const std::array<std::string_view, 11> add = {"nft", "add", "element", "ip", "ternwatch", "dropped",
                                                  "{", text, "timeout", timeout_, "}"};
    return runCommand(kSudo, add);
  }
  Result<bool> tableExists() override {
    static constexpr std::array<std::string_view, 5> kList = {"nft", "list", "table", "ip", "ternwatch"};
    return runCommand(kSudo, kList).has_value();
  }
  Result<std::vector<std::uint32_t>> droppedElements() override {
    static constexpr std::array<std::string_view, 6> kList = {"nft", "list", "set", "ip", "ternwatch", "dropped"};
    Result<std::string> listing = runCommandOutput(kSudo, kList);
    if (!listing) return listing.error().wrap("nft list set ip ternwatch dropped");
    return nftSetElements(*listing);
  }
  Status removeDropped(std::uint32_t ip) override {
    const std::string text = addressText(ip);
    const std::array<std::string_view, 9> del = {"nft", "delete", "element", "ip", "ternwatch",
                                                 "dropped", "{", text, "}"};
    return runCommand(kSudo, del);
  }

 private:
  const std::string timeout_;
};

}  // namespace

std::vector<std::uint32_t> nftSetElements(std::string_view listing) {
  // The set's declaration (type, flags, timeouts) comes before "elements";
  // timeouts and expiry times are never dotted decimal.
  const std::size_t start = listing.find("elements");
  std::vector<std::uint32_t> out;
  if (start == std::string_view::npos) return out;
  listing.remove_prefix(start);
  std::size_t i = 0;
  const auto addressChar = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
  while (i < listing.size()) {
    if (!addressChar(listing[i])) {
      ++i;
      continue;
    }
    const std::size_t from = i;
    while (i < listing.size() && addressChar(listing[i])) ++i;
    std::uint32_t addr = 0;
    if (parseIpv4Text(listing.substr(from, i - from), addr)) out.push_back(addr);
  }
  return out;
}

std::chrono::seconds nftElementTimeout(Duration block, Duration tickPeriod) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  auto ceilSeconds = [](Duration d) -> std::int64_t {
    if (d.count() <= 0) return 0;
    const std::int64_t s = duration_cast<seconds>(d).count();
    return Duration(seconds(s)) == d ? s : s + 1;
  };
  return seconds(ceilSeconds(block) + ceilSeconds(tickPeriod) + kNftTimeoutMargin.count());
}

std::string nftTimeText(std::chrono::seconds timeout) {
  const std::int64_t total = timeout.count();
  char text[64];
  std::snprintf(text, sizeof text, "%lldd%lldh%lldm%llds", static_cast<long long>(total / 86400),
                static_cast<long long>(total / 3600 % 24), static_cast<long long>(total / 60 % 60),
                static_cast<long long>(total % 60));
  return text;
}

std::unique_ptr<NftSets> sudoNftSets(std::chrono::seconds elementTimeout) {
  return std::make_unique<SudoNftSets>(elementTimeout);
}

NftFirewall::NftFirewall(std::unique_ptr<NftSets> sets, const Clock& clock)
    : sets_(std::move(sets)), clock_(clock) {}

void NftFirewall::forget(std::uint32_t ip) {
  MutexLock lock(mu_);
  ++generation_;
  answers_.erase(ip);
}

bool NftFirewall::isIPBlocked(std::uint32_t ip) {
  const auto now = clock_.now().mono;
  std::uint64_t generation;
  {
    MutexLock lock(mu_);
    if (auto it = answers_.find(ip); it != answers_.end() && now - it->second.at < kListingReuse)
      return it->second.blocked;
    generation = generation_;
  }
  const Result<bool> found = sets_->isDropped(ip);
  // A look-up that fails says nothing; the block goes ahead and nothing is kept.
  if (!found) return false;
  MutexLock lock(mu_);
  if (generation != generation_) return *found;
  if (answers_.size() >= kAnswersBeforePrune) {
    std::erase_if(answers_, [&](const auto& kv) { return now - kv.second.at >= kListingReuse; });
  }
  answers_[ip] = {*found, now};
  return *found;
}

Status NftFirewall::redirect(std::uint32_t ip) { return sets_->addRedirected(ip); }

Status NftFirewall::drop(std::uint32_t ip) {
  Status st = sets_->addDropped(ip);
  forget(ip);
  return st;
}

Status NftFirewall::unblock(std::uint32_t ip) {
  Status st = sets_->removeDropped(ip);
  forget(ip);
  return st;
}

void NftFirewall::tick(EventLogger& logger) {
  const Result<bool> exists = sets_->tableExists();
  if (!exists) return;  // nothing known; asked again on the next tick
  if (*exists) {
    declareFailing_ = false;
    return;
  }
  // Without its table the daemon blocks nothing: every block and unblock
  // meanwhile has logged its error, and the blocks held in the kernel are
  // gone with the table.
  if (Status st = sets_->declareTable(); !st) {
    if (!declareFailing_)
      logger.print("Firewall error: failed to set up nftables table ip ternwatch: %s", st.error().message().c_str());
    declareFailing_ = true;
    return;
  }
  declareFailing_ = false;
  {
    MutexLock lock(mu_);
    ++generation_;
    answers_.clear();
  }
  logger.print("Firewall: nftables table ip ternwatch was missing; declared it again");
}

}  // namespace tw
