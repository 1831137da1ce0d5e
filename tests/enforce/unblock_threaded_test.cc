#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "enforce/unblock.h"
#include "tests/support/fake_firewall.h"
#include "tests/enforce/test_support.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using test::addr;
using test::at;
using test::FakeFirewall;
using test::RecordingWriter;

// ---- Capture thread and main thread at once ----------------------------------

TEST(UnblockThreaded, EveryAppendIsSweptExactlyOnce) {
  UnblockList list;
  FakeFirewall fw;
  RecordingWriter writer;
  EventLogger logger(writer);
  constexpr int kAddresses = 2000;
  std::atomic<bool> done{false};

  std::thread capture([&] {
    for (int i = 0; i < kAddresses; ++i) {
      const std::string ip = "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1";
      list.schedule(Unit::ipv4(addr(ip)), at(std::chrono::milliseconds(i)));
    }
    done = true;
  });
  int ms = 0;
  while (!done) list.unblockExpiredIPs(at(std::chrono::milliseconds(ms++ % kAddresses)), fw, logger);
  capture.join();
  list.unblockExpiredIPs(at(std::chrono::hours(1)), fw, logger);

  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(fw.unblocks.size(), static_cast<std::size_t>(kAddresses));
  for (const auto& [ip, n] : fw.unblocks) EXPECT_EQ(n, 1) << ip;
}

TEST(UnblockThreaded, OneAddressBlockedAndSweptAtOnce) {
  // The capture thread keeps re-blocking one address while the main thread
  // sweeps it: the list never holds two tasks for it, and nothing is left
  // behind once the blocks stop.
  UnblockList list;
  FakeFirewall fw;
  fw.listed.insert("10.0.0.1");
  RecordingWriter writer;
  EventLogger logger(writer);
  std::atomic<bool> done{false};
  std::atomic<std::size_t> maxSize{0};

  std::thread capture([&] {
    for (int i = 0; i < 20000; ++i) {
      list.schedule(Unit::ipv4(addr("10.0.0.1")), at(0s));
      std::size_t n = list.size();
      if (n > maxSize) maxSize = n;
    }
    done = true;
  });
  while (!done) list.unblockExpiredIPs(at(1s), fw, logger);
  capture.join();
  list.unblockExpiredIPs(at(1s), fw, logger);

  EXPECT_LE(maxSize.load(), 1u);
  EXPECT_EQ(list.size(), 0u);
  EXPECT_GE(fw.unblocks["10.0.0.1"], 1);
}

}  // namespace
}  // namespace tw
