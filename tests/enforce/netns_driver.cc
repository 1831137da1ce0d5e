// Drives the real firewall operations for the namespace test; run it inside
// the test's network namespace only. Log lines go to standard output.
//   probe IP          prints "blocked" or "not blocked"
//   block IP | unblock IP
//   cycle IP MS       block, schedule the unblock MS milliseconds later and
//                     sweep every 50 ms until it has run
//   time-block N      blocks N addresses of 198.51.100.0/24 one after another
//                     and prints how long each took until its drop rule was in
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/timefmt.h"
#include "common/ipv4_text.h"
#include "enforce/block_step.h"
#include "enforce/firewall.h"
#include "enforce/unblock.h"
#include "eventlog/event_logger.h"
#include "tests/support/stream_writers.h"

namespace {

using tw::test::NullWriter;
using tw::test::StdoutWriter;

int usage() {
  std::fprintf(stderr, "usage: enforce_netns_driver probe|block|unblock IP | cycle IP MS | time-block N\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  StdoutWriter writer;
  tw::EventLogger logger(writer);
  tw::SudoIptables fw;
  const std::string_view cmd = argv[1];
  std::uint32_t ip = 0;
  const bool haveIP = tw::parseIpv4Text(argv[2], ip);

  if (cmd != "time-block" && !haveIP) return usage();
  if (cmd == "probe") {
    std::puts(fw.isIPBlocked(tw::Unit::ipv4(ip)) ? "blocked" : "not blocked");
  } else if (cmd == "block") {
    tw::blockIP(fw, tw::Unit::ipv4(ip), logger, std::chrono::minutes(1));
  } else if (cmd == "unblock") {
    (void)tw::unblockIP(fw, tw::Unit::ipv4(ip), logger);
  } else if (cmd == "cycle" && argc == 4) {
    tw::UnblockList list;
    const tw::Clock& clock = tw::systemClock();
    tw::blockIP(fw, tw::Unit::ipv4(ip), logger, std::chrono::minutes(1));
    const tw::Timestamp at =
        list.schedule(tw::Unit::ipv4(ip), tw::addSaturating(clock.now(), std::chrono::milliseconds(std::atol(argv[3]))));
    logger.print("IP %s will be unblocked at %s", argv[2],
                 tw::formatTime("15:04:05", at.wall).c_str());
    while (list.size() > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      list.unblockExpiredIPs(clock.now(), fw, logger);
    }
  } else if (cmd == "time-block") {
    const int n = std::atoi(argv[2]);
    if (n < 1 || n > 200) return usage();
    NullWriter none;
    tw::EventLogger quiet(none);
    std::vector<double> ms, probeMs;
    for (int i = 0; i < n; ++i) {
      const std::uint32_t addr = 0xc6336400u + static_cast<std::uint32_t>(10 + i);  // 198.51.100.(10+i)
      const auto t0 = std::chrono::steady_clock::now();
      tw::blockIP(fw, tw::Unit::ipv4(addr), quiet, std::chrono::minutes(1));
      const auto t1 = std::chrono::steady_clock::now();
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      // One command on its own, for scale: blockIP runs three of them.
      (void)fw.isIPBlocked(tw::Unit::ipv4(addr));
      probeMs.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count());
    }
    std::sort(probeMs.begin(), probeMs.end());
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double v : ms) sum += v;
    std::printf("block-to-drop ms: n=%d min=%.2f median=%.2f p90=%.2f max=%.2f mean=%.2f\n", n,
                ms.front(), ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back(), sum / n);
    std::printf("one probe command ms: median=%.2f\n", probeMs[probeMs.size() / 2]);
  } else {
    return usage();
  }
  return 0;
}
