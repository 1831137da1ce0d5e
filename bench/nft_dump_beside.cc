// The sets backend's probe while the drop set is dumped beside it, as the
// status's listing and the check that the blocks are held do: how long one
// look-up of an element takes with no dump running and with dumps back to
// back on another thread. Run inside a network namespace of its own whose
// daemon table already holds the elements (bench/nft_dump_beside.sh).
//   nft_dump_beside SECONDS
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "enforce/nft_kernel.h"

namespace {

using Clock = std::chrono::steady_clock;

// Probe latencies, in µs, for `seconds`.
std::vector<double> probes(tw::NftSets& sets, double seconds) {
  std::vector<double> us;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::uint32_t ip = 0x0a000001;
  while (Clock::now() < end) {
    const auto t0 = Clock::now();
    (void)sets.isDropped(tw::Unit::ipv4(ip++));
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if ((ip & 0xffff) == 0) ip = 0x0a000001;
  }
  std::sort(us.begin(), us.end());
  return us;
}

void print(const char* what, const std::vector<double>& us) {
  if (us.empty()) return;
  const auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
  std::printf("%-26s %8zu probes  median %7.1f us  p99 %8.1f us  p99.9 %9.1f us  max %9.1f us\n", what, us.size(),
              at(0.5), at(0.99), at(0.999), us.back());
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  auto made = tw::kernelNftSets();
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().message().c_str());
    return 1;
  }
  tw::NftSets& sets = *made.value();
  print("no dump", probes(sets, seconds));

  std::atomic<bool> stop{false};
  std::vector<double> dumpMs;
  std::size_t elements = 0;
  std::thread dumper([&] {
    while (!stop.load()) {
      const auto t0 = Clock::now();
      auto listed = sets.droppedElements();
      dumpMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (listed) elements = listed->size();
    }
  });
  const std::vector<double> beside = probes(sets, seconds);
  stop = true;
  dumper.join();
  print("dumps back to back beside", beside);
  std::sort(dumpMs.begin(), dumpMs.end());
  if (!dumpMs.empty())
    std::printf("dumps: %zu of %zu elements, median %.1f ms, max %.1f ms\n", dumpMs.size(), elements,
                dumpMs[dumpMs.size() / 2], dumpMs.back());
  return 0;
}
