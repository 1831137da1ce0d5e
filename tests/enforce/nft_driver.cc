// Drives the nftables sets backend for the namespace test; run it inside the
// test's network namespace only. Log lines go to standard output.
//   declare             creates (or re-declares) the daemon's table
//   probe IP            prints "blocked" or "not blocked"
//   block IP [SECONDS]  a block lasting SECONDS (default 60); the driver's
//                       tick is 0, so the drop element lives SECONDS + 10 s
//   renew IP SECONDS    the block in place now lasts SECONDS from now
//   unblock IP
//   drop IP             adds the drop element alone, with no probe before it;
//                       prints "ok" or the error
//   list                prints the drop set's addresses, one per line, sorted
//   race COUNT          two threads on one backend object: one adds and
//                       removes COUNT drop elements in turn, the other looks
//                       up an element that is there and one that is not as
//                       often; prints "ok" or the first wrong answer
//   session             one backend object for many commands, as the daemon
//                       holds it: reads "probe IP", "block IP", "unblock IP",
//                       "drop IP" and "tick" lines from standard input and
//                       ends each command's output with a line ".".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "common/ipv4_text.h"
#include "enforce/block_step.h"
#include "enforce/nft_firewall.h"
#include "enforce/nft_kernel.h"
#include "eventlog/event_logger.h"
#include "tests/support/stream_writers.h"

namespace {

using tw::test::StdoutWriter;

int usage() {
  std::fprintf(stderr,
               "usage: enforce_nft_driver declare | list | probe IP | block IP [SECONDS] | renew IP SECONDS | unblock IP | "
               "drop IP | race COUNT | "
               "session\n");
  return 2;
}

// One command on an address; false for an unknown verb or a bad address.
bool runOne(tw::NftFirewall& fw, tw::EventLogger& logger, std::string_view cmd, const char* arg,
            std::chrono::seconds lasting) {
  std::uint32_t ip = 0;
  // Only canonical dotted decimal is taken from the command line.
  if (arg == nullptr || !tw::parseIpv4Text(arg, ip)) return false;
  if (cmd == "probe") {
    std::puts(fw.isIPBlocked(tw::Unit::ipv4(ip)) ? "blocked" : "not blocked");
  } else if (cmd == "block") {
    tw::blockIP(fw, tw::Unit::ipv4(ip), logger, lasting);
  } else if (cmd == "renew") {
    (void)tw::renewBlock(fw, tw::Unit::ipv4(ip), logger, lasting);
  } else if (cmd == "unblock") {
    (void)tw::unblockIP(fw, tw::Unit::ipv4(ip), logger);
  } else if (cmd == "drop") {
    const tw::Status st = fw.drop(tw::Unit::ipv4(ip), lasting);
    std::puts(st ? "ok" : st.error().message().c_str());
  } else {
    return false;
  }
  return true;
}

// The capture thread and the main thread share one socket in the daemon: a
// reply read by the wrong caller shows up here as a wrong answer or an error.
int race(tw::NftSets& sets, int count) {
  const std::uint32_t base = (198u << 24) | (51u << 16) | (100u << 8);
  const std::uint32_t present = base + 200, absent = base + 201;
  const std::chrono::seconds timeout(60);
  if (!sets.addDropped(tw::Unit::ipv4(present), timeout)) return std::puts("setup failed"), 1;
  std::string changeFault, probeFault;
  std::thread changer([&] {
    for (int i = 0; i < count && changeFault.empty(); ++i) {
      const std::uint32_t ip = base + 100 + static_cast<std::uint32_t>(i % 50);
      if (tw::Status st = sets.addDropped(tw::Unit::ipv4(ip), timeout); !st) changeFault = "add: " + st.error().message();
      else if (tw::Status del = sets.removeDropped(tw::Unit::ipv4(ip)); !del) changeFault = "remove: " + del.error().message();
    }
  });
  for (int i = 0; i < count && probeFault.empty(); ++i) {
    const tw::Result<bool> yes = sets.isDropped(tw::Unit::ipv4(present)), no = sets.isDropped(tw::Unit::ipv4(absent));
    if (!yes || !no) probeFault = "look-up failed: " + (!yes ? yes.error() : no.error()).message();
    else if (!*yes || *no) probeFault = "wrong answer";
  }
  changer.join();
  const std::string& fault = !changeFault.empty() ? changeFault : probeFault;
  std::puts(fault.empty() ? "ok" : fault.c_str());
  return fault.empty() ? 0 : 1;
}

int session(tw::NftFirewall& fw, tw::EventLogger& logger) {
  char line[256];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    line[std::strcspn(line, "\r\n")] = '\0';
    char* space = std::strchr(line, ' ');
    if (space != nullptr) *space = '\0';
    const std::string_view cmd = line;
    if (cmd == "tick") {
      fw.tick(logger);
    } else if (!runOne(fw, logger, cmd, space != nullptr ? space + 1 : nullptr, std::chrono::seconds(60))) {
      std::puts("bad command");
    }
    std::puts(".");
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view cmd = argv[1];
  using namespace std::chrono_literals;
  const std::chrono::seconds lasting = argc > 3 ? std::chrono::seconds(std::atoi(argv[3])) : 60s;
  auto sets = tw::kernelNftSets();
  if (!sets) {
    std::printf("%s\n", sets.error().message().c_str());
    return 1;
  }
  if (cmd == "list") {
    auto listed = (*sets)->droppedElements();
    if (!listed) return std::printf("%s\n", listed.error().message().c_str()), 1;
    std::sort(listed->begin(), listed->end());
    for (const tw::Unit& unit : *listed) {
      const std::uint32_t ip = unit.ipv4();
      tw::Ipv4TextBuffer buf;
      std::printf("%.*s\n", static_cast<int>(tw::ipv4Text(ip, buf).size()), tw::ipv4Text(ip, buf).data());
    }
    return 0;
  }
  if (cmd == "race") {
    if (argc != 3) return usage();
    return race(**sets, std::atoi(argv[2]));
  }
  tw::NftFirewall fw(std::move(sets).value(), 0s);
  StdoutWriter writer;
  tw::EventLogger logger(writer);

  if (cmd == "declare") {
    if (tw::Status st = fw.ensureTable(); !st) {
      std::printf("%s\n", st.error().message().c_str());
      return 1;
    }
    return 0;
  }
  if (cmd == "session") return session(fw, logger);
  if (argc < 3 || !runOne(fw, logger, cmd, argv[2], lasting)) return usage();
  return 0;
}
