// Drives the IPv6 firewall backends for the namespace test; run it inside
// the test's network namespace only. PREFIX is canonical CIDR text
// (2001:db8:1:2::/64, 2001:db8::1/128).
//   nft declare                     declares the table ip6 ternwatch
//   nft add SET PREFIX [SECONDS]    adds to "dropped" or "redirected", with
//                                   a timeout when SECONDS is given and not 0
//   nft replace PREFIX SECONDS      puts PREFIX in the drop set with a new timeout
//   nft delete PREFIX               deletes it from the drop set
//   nft probe PREFIX                "dropped" or "not dropped", from the kernel
//   nft list                        the drop set's prefixes as the dump reads them
//   nft tick                        one tick of the firewall (declares a missing table)
//   nft block PREFIX SECONDS        the redirect and the drop of a block step, handed over together
//   nft fill COUNT                  blocks COUNT /64s under 2001:db8:100::/40 as block steps do
//                                   (probe, then both adds) and prints the time per block in µs
//   ipt block PREFIX                the redirect then the drop, through sudo ip6tables
//   ipt probe PREFIX                "blocked" or "not blocked"
//   ipt unblock PREFIX
//   ipt list                        the drop rules' prefixes
// Each prints "ok" or the error for a change.
#include <chrono>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip_network.h"
#include "enforce/ip6tables_firewall.h"
#include "enforce/nft_kernel6.h"
#include "eventlog/event_logger.h"
#include "tests/support/stream_writers.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: enforce_v6_driver nft|ipt COMMAND [ARGS] (see the source)\n");
  return 2;
}

int report(const tw::Status& st) {
  std::puts(st ? "ok" : st.error().message().c_str());
  return st ? 0 : 1;
}

int list(const tw::Result<std::vector<tw::IpNetwork>>& listed) {
  if (!listed) return std::printf("%s\n", listed.error().message().c_str()), 1;
  for (const tw::IpNetwork& n : *listed) std::printf("%s\n", n.text().c_str());
  return 0;
}

bool prefixArg(const char* text, tw::IpNetwork& out) {
  if (text == nullptr) return false;
  tw::Result<tw::IpNetwork> net = tw::parseIpNetwork(text);
  if (!net || net->isIpv4()) return false;
  out = *net;
  return true;
}

struct Notice final : tw::Firewall::RedirectNotice {
  void redirected(const tw::Status& st) override { said = st ? "redirect ok" : "redirect: " + st.error().message(); }
  std::string said;
};

int fill(std::unique_ptr<tw::NftSets6> sets, int count) {
  tw::NftFirewall6 fw(std::move(sets), std::chrono::seconds(0));
  Notice notice;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    tw::IpNetwork p = *tw::parseIpNetwork("2001:db8:100::/64");
    p.bytes[5] = static_cast<std::uint8_t>(i >> 16);
    p.bytes[6] = static_cast<std::uint8_t>(i >> 8);
    p.bytes[7] = static_cast<std::uint8_t>(i);
    if (fw.isBlocked(p)) return std::puts("blocked before its block"), 1;
    if (tw::Status st = fw.redirectAndDrop(p, std::chrono::seconds(600), notice); !st) return report(st);
  }
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  std::printf("%lld\n", static_cast<long long>(count > 0 ? us.count() / count : 0));
  return 0;
}

int nft(std::string_view cmd, int argc, char** argv) {
  auto made = tw::kernelNftSets6();
  if (!made) return std::printf("%s\n", made.error().message().c_str()), 1;
  tw::NftSets6& sets = **made;
  if (cmd == "declare") return report(sets.declareTable());
  if (cmd == "list") return list(sets.droppedElements());
  if (cmd == "tick") {
    tw::test::StdoutWriter writer;
    tw::EventLogger logger(writer);
    tw::NftFirewall6 fw(std::move(made).value(), std::chrono::seconds(0));
    fw.tick(logger);
    return 0;
  }
  if (cmd == "fill" && argc > 0) return fill(std::move(made).value(), std::atoi(argv[0]));
  tw::IpNetwork prefix;
  if (cmd == "block" && argc > 1 && prefixArg(argv[0], prefix)) {
    tw::NftFirewall6 fw(std::move(made).value(), std::chrono::seconds(0));
    Notice notice;
    const tw::Status dropped = fw.redirectAndDrop(prefix, std::chrono::seconds(std::atoi(argv[1])), notice);
    std::puts(notice.said.c_str());
    return report(dropped);
  }
  if (cmd == "add") {
    if (argc < 2 || !prefixArg(argv[1], prefix)) return usage();
    const std::string_view set = argv[0];
    const std::chrono::seconds timeout(argc > 2 ? std::atoi(argv[2]) : 0);
    if (set == "redirected") return report(sets.addRedirected(prefix));
    if (set == "dropped") return report(sets.addDropped(prefix, timeout));
    return usage();
  }
  if (argc < 1 || !prefixArg(argv[0], prefix)) return usage();
  if (cmd == "replace" && argc > 1) return report(sets.replaceDropped(prefix, std::chrono::seconds(std::atoi(argv[1]))));
  if (cmd == "delete") return report(sets.removeDropped(prefix));
  if (cmd == "probe") {
    const tw::Result<bool> found = sets.isDropped(prefix);
    if (!found) return std::printf("%s\n", found.error().message().c_str()), 1;
    std::puts(*found ? "dropped" : "not dropped");
    return 0;
  }
  return usage();
}

int ipt(std::string_view cmd, int argc, char** argv) {
  tw::Ip6tablesFirewall fw;
  if (cmd == "list") return list(fw.droppedPrefixes());
  tw::IpNetwork prefix;
  if (argc < 1 || !prefixArg(argv[0], prefix)) return usage();
  if (cmd == "probe") {
    std::puts(fw.isBlocked(prefix) ? "blocked" : "not blocked");
    return 0;
  }
  if (cmd == "block") {
    const tw::Status redirected = fw.redirect(prefix);
    if (!redirected) return report(redirected);
    return report(fw.drop(prefix, std::chrono::seconds(60)));
  }
  if (cmd == "unblock") return report(fw.unblock(prefix));
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string_view backend = argv[1], cmd = argv[2];
  if (backend == "nft") return nft(cmd, argc - 3, argv + 3);
  if (backend == "ipt") return ipt(cmd, argc - 3, argv + 3);
  return usage();
}
