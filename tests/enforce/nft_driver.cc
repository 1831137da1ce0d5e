// Drives the nftables sets backend for the namespace test; run it inside the
// test's network namespace only. Log lines go to standard output.
//   declare             creates (or re-declares) the daemon's table
//   probe IP            prints "blocked" or "not blocked"
//   block IP [SECONDS]  SECONDS: the kernel timeout of the drop element
//                       (default: that of a 60 s block, 5 s tick)
//   unblock IP
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/ipv4_text.h"
#include "enforce/block_step.h"
#include "enforce/nft_firewall.h"
#include "eventlog/event_logger.h"
#include "tests/support/stream_writers.h"

namespace {

using tw::test::NullWriter;
using tw::test::StdoutWriter;

int usage() {
  std::fprintf(stderr, "usage: enforce_nft_driver declare | probe IP | block IP [TIMEOUT] | unblock IP\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view cmd = argv[1];
  using namespace std::chrono_literals;
  const std::chrono::seconds timeout = argc > 3 ? std::chrono::seconds(std::atoi(argv[3])) : tw::nftElementTimeout(60s, 5s);
  tw::NftFirewall fw(tw::sudoNftSets(timeout));
  StdoutWriter writer;
  tw::EventLogger logger(writer);

  if (cmd == "declare") {
    if (tw::Status st = fw.ensureTable(); !st) {
      std::printf("%s\n", st.error().message().c_str());
      return 1;
    }
    return 0;
  }
  if (argc < 3) return usage();
  std::uint32_t ip = 0;
  // Only canonical dotted decimal is taken from the command line.
  if (!tw::parseIpv4Text(argv[2], ip)) return usage();
  if (cmd == "probe") {
    std::puts(fw.isIPBlocked(ip) ? "blocked" : "not blocked");
  } else if (cmd == "block") {
    tw::blockIP(fw, ip, logger);
  } else if (cmd == "unblock") {
    (void)tw::unblockIP(fw, ip, logger);
  } else {
    return usage();
  }
  return 0;
}
