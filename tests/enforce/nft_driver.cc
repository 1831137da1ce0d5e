// Drives the nftables sets backend for the namespace test; run it inside the
// test's network namespace only. Log lines go to standard output.
//   declare             creates (or re-declares) the daemon's table
//   probe IP            prints "blocked" or "not blocked"
//   block IP [TIMEOUT]  TIMEOUT: the kernel timeout of the drop element as nft
//                       time text (default: that of a 60 s block, 5 s tick)
//   unblock IP
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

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
  tw::SudoNftables fw(argc > 3 ? std::string(argv[3]) : tw::nftElementTimeout(60s, 5s));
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
  const std::string ip = argv[2];
  if (cmd == "probe") {
    std::puts(fw.isIPBlocked(ip) ? "blocked" : "not blocked");
  } else if (cmd == "block") {
    fw.blockIP(ip, logger);
  } else if (cmd == "unblock") {
    fw.unblockIP(ip, logger);
  } else {
    return usage();
  }
  return 0;
}
