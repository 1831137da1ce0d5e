// The cost of one element request on the daemon's nftables table, two ways:
// in-process nft language (libnftables, one context kept across requests,
// as a daemon would hold it) and the backend's own netlink requests (one
// message per look-up, one batch per change). Run it inside a network
// namespace of its own only: it declares the table and fills the drop set.
//   nft_api_cost FILL ROUNDS
// FILL: elements put in the drop set first (10.0.0.1 up, one transaction);
// ROUNDS: addresses timed per figure (198.51.100.100 up). Prints the median
// of each operation in microseconds, and the netlink look-up's median while
// a second thread sends look-ups on the same backend object, and a block
// step's two adds sent one after the other against both in one write.
#include <nftables/libnftables.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/ipv4_text.h"
#include "enforce/nft_kernel.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string text(std::uint32_t ip) {
  tw::Ipv4TextBuffer buf;
  return std::string(tw::ipv4Text(ip, buf));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <typename F>
double timedUs(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

struct Nft {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  Nft() {
    nft_ctx_buffer_output(ctx);
    nft_ctx_buffer_error(ctx);
  }
  ~Nft() { nft_ctx_free(ctx); }
  // Whether nft took the command; the outcome each caller expects is checked.
  bool run(const std::string& cmd) { return nft_run_cmd_from_buffer(ctx, cmd.c_str()) == 0; }
};

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "nft_api_cost: %s\n", what);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: nft_api_cost FILL ROUNDS\n");
    return 2;
  }
  const long fill = std::atol(argv[1]);
  const int rounds = std::atoi(argv[2]);
  if (fill < 0 || fill > 1000000 || rounds < 1 || rounds > 100000) die("FILL 0..1000000, ROUNDS 1..100000");

  auto made = tw::kernelNftSets();
  if (!made) die(made.error().message().c_str());
  std::unique_ptr<tw::NftSets> sets = std::move(made).value();
  if (!sets->declareTable()) die("declare");
  Nft nft;
  if (fill > 0) {
    std::string cmd = "add element ip ternwatch dropped {";
    for (long i = 1; i <= fill; ++i) {
      cmd += i > 1 ? ", " : " ";
      cmd += text((10u << 24) + static_cast<std::uint32_t>(i));
      cmd += " timeout 1h";
    }
    cmd += " }";
    if (!nft.run(cmd)) die("fill");
  }

  const std::uint32_t first = (198u << 24) | (51u << 16) | (100u << 8) | 100u;
  std::vector<double> nlMiss, nlAdd, nlHit, nlDel, lnGetMiss, lnCheckMiss, lnAdd, lnGetHit, lnCheckHit, lnDel;
  for (int i = 0; i < rounds; ++i) {
    const std::uint32_t ip = first + static_cast<std::uint32_t>(i);
    const std::string a = text(ip);
    bool good = true;
    tw::Result<bool> found = false;
    nlMiss.push_back(timedUs([&] { found = sets->isDropped(tw::Unit::ipv4(ip)); }));
    good &= found.has_value() && !*found;
    nlAdd.push_back(timedUs([&] { good &= sets->addDropped(tw::Unit::ipv4(ip), 3600s).has_value(); }));
    nlHit.push_back(timedUs([&] { found = sets->isDropped(tw::Unit::ipv4(ip)); }));
    good &= found.has_value() && *found;
    nlDel.push_back(timedUs([&] { good &= sets->removeDropped(tw::Unit::ipv4(ip)).has_value(); }));
    if (!good) die("netlink request failed");

    const std::string elem = "element ip ternwatch dropped { " + a;
    lnGetMiss.push_back(timedUs([&] { good &= !nft.run("get " + elem + " }"); }));
    nft_ctx_set_dry_run(nft.ctx, true);
    lnCheckMiss.push_back(timedUs([&] { good &= !nft.run("delete " + elem + " }"); }));
    nft_ctx_set_dry_run(nft.ctx, false);
    lnAdd.push_back(timedUs([&] { good &= nft.run("add " + elem + " timeout 1h }"); }));
    lnGetHit.push_back(timedUs([&] { good &= nft.run("get " + elem + " }"); }));
    nft_ctx_set_dry_run(nft.ctx, true);
    lnCheckHit.push_back(timedUs([&] { good &= nft.run("delete " + elem + " }"); }));
    nft_ctx_set_dry_run(nft.ctx, false);
    lnDel.push_back(timedUs([&] { good &= nft.run("delete " + elem + " }"); }));
    if (!good) die("libnftables request gave the wrong answer");
  }

  // A block step's two adds, one after the other and handed over together
  // (two transactions in one write), taking turns; the deletes between are
  // not timed.
  std::vector<double> nlTwoAdds, nlBoth;
  for (int i = 0; i < rounds; ++i) {
    const std::uint32_t ip = first + static_cast<std::uint32_t>(i);
    bool good = true;
    for (int way = 0; way < 2; ++way) {
      if ((way + i) % 2 == 0) {
        nlTwoAdds.push_back(timedUs([&] {
          good &= sets->addRedirected(tw::Unit::ipv4(ip)).has_value();
          good &= sets->addDropped(tw::Unit::ipv4(ip), 3600s).has_value();
        }));
      } else {
        nlBoth.push_back(timedUs([&] {
          const tw::NftSets::BothAdded both = sets->addRedirectedAndDropped(tw::Unit::ipv4(ip), 3600s);
          good &= both.redirected.has_value() && both.dropped.has_value();
        }));
      }
      good &= sets->removeDropped(tw::Unit::ipv4(ip)).has_value();
    }
    if (!good) die("netlink block adds failed");
  }

  // The same look-ups while another thread keeps the socket busy.
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop.load(std::memory_order_relaxed)) (void)sets->isDropped(tw::Unit::ipv4(first));
  });
  std::vector<double> nlContended;
  bool answered = true;
  for (int i = 0; i < rounds; ++i) {
    tw::Result<bool> found = false;
    nlContended.push_back(timedUs([&] { found = sets->isDropped(tw::Unit::ipv4(first + static_cast<std::uint32_t>(i))); }));
    answered &= found.has_value() && !*found;
  }
  stop = true;
  other.join();
  if (!answered) die("contended look-up failed");

  std::printf("fill %ld, %d rounds, median us\n", fill, rounds);
  std::printf("netlink     probe-miss %8.1f  probe-hit %8.1f  add %8.1f  delete %8.1f  probe-miss-contended %8.1f\n",
              median(nlMiss), median(nlHit), median(nlAdd), median(nlDel), median(nlContended));
  std::printf("netlink     block adds one after the other %8.1f  together %8.1f\n", median(nlTwoAdds), median(nlBoth));
  std::printf("libnftables get-miss   %8.1f  get-hit   %8.1f  check-delete-miss %8.1f  check-delete-hit %8.1f"
              "  add %8.1f  delete %8.1f\n",
              median(lnGetMiss), median(lnGetHit), median(lnCheckMiss), median(lnCheckHit), median(lnAdd),
              median(lnDel));
  return 0;
}
