// Times the block step and the unblock through the real firewall backends
// (sudo + iptables, or the in-process netlink requests on the daemon's
// table), for
// bench/blocks_scale.sh; run it inside the bench's network namespace only.
//   blocks_driver iptables|nftables declare
//   blocks_driver iptables|nftables time COUNT FIRST-ADDR [GAP-US [step|blocker|keys]]
// "time" blocks COUNT addresses counting up from FIRST-ADDR one after another,
// then unblocks them in the same order, and prints each step's time in
// milliseconds, in order. With GAP-US the steps are that many microseconds
// apart (the pause not timed), so that work the kernel defers from one step
// (a set's hash table growing, a transaction's clean-up) is done before the
// next one starts. The mode says what is timed: `step` (the default) the
// block and unblock steps alone; `blocker` the Blocker's detected block and
// operator's unblock around them (the decision line, admission, schedule
// and records); `keys` the same with repeatOffenders and networkBlocks on
// (the history asked and written, the tally counted; `after` is at its
// largest, so no network is blocked during the run):
//   block_ms T1 T2 ...
//   unblock_ms T1 T2 ...
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/ipv4_text.h"
#include "common/settings.h"
#include "enforce/block_step.h"
#include "enforce/blocker.h"
#include "enforce/firewall.h"
#include "enforce/nft_firewall.h"
#include "enforce/nft_kernel.h"
#include "eventlog/event_logger.h"

namespace {

using namespace std::chrono_literals;

// Counts the error lines; everything else is dropped.
class CountingWriter final : public tw::LineWriter {
 public:
  tw::Result<std::size_t> Write(std::string_view line) override {
    if (line.find("Error") != std::string_view::npos) {
      ++errors;
      if (errors <= 3) std::fprintf(stderr, "%.*s", static_cast<int>(line.size()), line.data());
    }
    return line.size();
  }
  int errors = 0;
};

int usage() {
  std::fprintf(stderr, "usage: blocks_driver iptables|nftables declare | time COUNT FIRST-ADDR [GAP-US [step|blocker|keys]]\n");
  return 2;
}

void printTimes(const char* name, const std::vector<double>& ms) {
  std::printf("%s", name);
  for (double v : ms) std::printf(" %.4f", v);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string_view backend = argv[1];
  const std::string_view cmd = argv[2];
  std::unique_ptr<tw::Firewall> fw;
  tw::NftFirewall* nft = nullptr;
  if (backend == "iptables") {
    fw = std::make_unique<tw::SudoIptables>();
  } else if (backend == "nftables") {
    auto sets = tw::kernelNftSets();
    if (!sets) {
      std::fprintf(stderr, "netlink: %s\n", sets.error().message().c_str());
      return 1;
    }
    auto n = std::make_unique<tw::NftFirewall>(std::move(sets).value(), 5s);
    nft = n.get();
    fw = std::move(n);
  } else {
    return usage();
  }

  if (cmd == "declare") {
    if (nft == nullptr) return 0;
    if (tw::Status st = nft->ensureTable(); !st) {
      std::fprintf(stderr, "declare: %s\n", st.error().message().c_str());
      return 1;
    }
    return 0;
  }
  if (cmd != "time" || argc < 5 || argc > 7) return usage();
  const int count = std::atoi(argv[3]);
  const int gapUs = argc >= 6 ? std::atoi(argv[5]) : 0;
  const std::string_view mode = argc == 7 ? argv[6] : "step";
  if (mode != "step" && mode != "blocker" && mode != "keys") return usage();
  if (gapUs < 0 || gapUs > 1000000) return usage();
  in_addr first{};
  if (count < 1 || count > 1000 || ::inet_pton(AF_INET, argv[4], &first) != 1) return usage();

  CountingWriter writer;
  tw::EventLogger logger(writer);
  std::vector<std::uint32_t> addrs;
  for (int i = 0; i < count; ++i) addrs.push_back(ntohl(first.s_addr) + static_cast<std::uint32_t>(i));
  auto timed = [](auto&& step) {
    const auto t0 = std::chrono::steady_clock::now();
    step();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  std::vector<double> blockMs, unblockMs;
  auto pause = [gapUs] {
    if (gapUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(gapUs));
  };
  tw::AppConfig config;
  config.BlockDuration = 1h;
  config.MaxActiveBlocks = 1'000'000;
  if (mode == "keys") {
    config.RepeatOffenders = tw::RepeatOffendersConfig{};
    config.NetworkBlocks = tw::NetworkBlocksConfig{tw::kMaxNetworkBlocksAfter, 1h, 24, 48, 1h};
  }
  std::optional<tw::Blocker> blocker;
  if (mode != "step") blocker.emplace(*fw, logger, config);
  for (std::uint32_t a : addrs) {
    pause();
    if (blocker)
      blockMs.push_back(timed([&] { blocker->blockDetected(tw::Unit::ipv4(a), 5); }));
    else
      blockMs.push_back(timed([&] { tw::blockIP(*fw, tw::Unit::ipv4(a), logger, 1h); }));
  }
  for (std::uint32_t a : addrs) {
    pause();
    if (blocker)
      unblockMs.push_back(timed([&] { (void)blocker->unblockNow(tw::Unit::ipv4(a)); }));
    else
      unblockMs.push_back(timed([&] { (void)tw::unblockIP(*fw, tw::Unit::ipv4(a), logger); }));
  }
  printTimes("block_ms", blockMs);
  printTimes("unblock_ms", unblockMs);
  if (writer.errors != 0) {
    std::fprintf(stderr, "%d error lines\n", writer.errors);
    return 1;
  }
  return 0;
}
