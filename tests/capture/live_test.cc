// Live capture on the defender's end of a veth pair (live_test.sh creates
// the namespaces and runs this inside the defender's): real SYNs from the
// peer namespace are detected line by line, an idle capture uses no CPU,
// closing the handle on a silent network ends the capture at once, and a
// device that cannot be opened is reported in libpcap's words.
#include <pcap/pcap.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/sniffer.h"
#include "detect/capture.h"
#include "detect/capture_filter.h"
#include "detect/reader_confinement.h"
#include "common/whitelist.h"
#include "enforce/blocker.h"
#include "detect/tracker.h"
#include "tests/support/capture_handle_peer.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_firewall.h"
#include "tests/support/frames.h"
#include "tests/support/recording_writer.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

std::chrono::nanoseconds processCpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The daemon's detection objects, wired as the daemon wires them, with a
// fake firewall and the lines kept.
struct Daemon {
  explicit Daemon(const AppConfig& c)
      : config(c), tracker(config.BlockDuration), blocker(firewall, logger, config),
        sniffer(tracker, config, logger, blocker) {}
  const AppConfig config;
  test::RecordingWriter writer;
  EventLogger logger{writer};
  ScanTracker tracker;
  test::FakeFirewall firewall;
  Blocker blocker;
  Sniffer sniffer;
};

TEST(LiveCapture, RealSynScanIdleAndPromptClose) {
  const char* device = std::getenv("TW_LIVE_DEVICE");
  const char* peerNs = std::getenv("TW_LIVE_PEER_NS");
  const char* target = std::getenv("TW_LIVE_TARGET");
  ASSERT_TRUE(device && peerNs && target) << "run through tests/capture/live_test.sh";

  AppConfig config;
  config.Device = device;
  config.MaxScanAttempts = 3;
  config.BlockDuration = 1min;
  config.IgnoredPorts = {2005};
  Daemon daemon(config);
  auto& [cfg, writer, logger, tracker, firewall, blocker, sniffer] = daemon;

  std::optional<Status> result;
  std::thread capture([&] { result = sniffer.StartSniffing(); });

  ASSERT_TRUE(waitFor([&] { return writer.count("  Max scan attempts before blocking: 3") == 1; }, 5000ms));
  // Let the capture open and its filter go in before the first SYN.
  std::this_thread::sleep_for(500ms);

  const std::string scan = std::string("timeout 20 ip netns exec ") + peerNs +
                           " hping3 -q -S -p ++2001 -c 6 -i u20000 " + target + " >/dev/null 2>&1";
  (void)!std::system(scan.c_str());

  ASSERT_TRUE(waitFor([&] { return writer.count("Scan detected on port ") >= 5; }, 5000ms));
  std::this_thread::sleep_for(200ms);  // anything further would show up now
  std::vector<std::string> detected;
  for (const auto& line : writer.messages())
    if (line.rfind("Scan detected", 0) == 0 || line.rfind("IP ", 0) == 0) detected.push_back(line);
  ASSERT_GE(detected.size(), 9u);
  // The unblock time is the real clock's; only its prefix is fixed.
  for (auto& line : detected) {
    if (line.rfind("IP 198.51.100.2 will be unblocked at ", 0) == 0)
      line = "IP 198.51.100.2 will be unblocked at <time>";
  }
  EXPECT_THAT(detected,
              ElementsAre("Scan detected on port 2001 from 198.51.100.2",
                          "Scan detected on port 2002 from 198.51.100.2",
                          "Scan detected on port 2003 from 198.51.100.2",
                          "Scan detected on port 2004 from 198.51.100.2",
                          "IP 198.51.100.2 exceeded scan limit (3 attempts), blocking for 1 minutes",
                          "IP 198.51.100.2 will be unblocked at <time>",
                          "Scan detected on port 2006 from 198.51.100.2",
                          "IP 198.51.100.2 exceeded scan limit (3 attempts), blocking for 1 minutes",
                          "IP 198.51.100.2 will be unblocked at <time>"));
  EXPECT_EQ(firewall.blocked().size(), 2u);

  // Idle: the reader sleeps in poll() with no timeout.
  const auto cpuBefore = processCpu();
  std::this_thread::sleep_for(2s);
  const auto idleCpu = processCpu() - cpuBefore;
  std::cout << "idle CPU over 2 s: " << std::chrono::duration<double, std::milli>(idleCpu).count()
            << " ms\n";
  EXPECT_LT(idleCpu, 20ms);

  // Close from the main thread while the capture thread waits for packets on a
  // silent network: both the capture thread and the close itself end promptly
  // (a reader that only noticed the stop with traffic would never end here;
  // the bound leaves room for a slow or sanitised build).
  const auto closeStart = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration closeTook{};
  std::thread closer([&] {
    sniffer.closeHandle();
    closeTook = std::chrono::steady_clock::now() - closeStart;
  });
  capture.join();
  const auto captureEnded = std::chrono::steady_clock::now() - closeStart;
  closer.join();
  using Ms = std::chrono::duration<double, std::milli>;
  std::cout << "close to StartSniffing return: " << Ms(captureEnded).count()
            << " ms; closeHandle returned after " << Ms(closeTook).count() << " ms\n";
  EXPECT_LT(captureEnded, 1s);
  EXPECT_LT(closeTook, 1s);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result) << result->error().message();
  sniffer.closeHandle();  // a second close does nothing
}

// A device that goes away mid-capture: the reader retries silently every
// 5 ms (no log line, next to no CPU) and a close still ends it at once.
TEST(LiveCapture, VanishedDeviceRetriedSilentlyUntilClose) {
  ASSERT_NE(std::getenv("TW_LIVE_DEVICE"), nullptr) << "run through tests/capture/live_test.sh";
  const std::string dev = "twv" + std::to_string(::getpid() % 100000);
  ASSERT_EQ(std::system(("ip link add " + dev + "a type veth peer name " + dev + "b && ip link set " + dev +
                         "a up && ip link set " + dev + "b up")
                            .c_str()),
            0);
  AppConfig config;
  config.Device = dev + "a";
  Daemon daemon(config);
  test::RecordingWriter& writer = daemon.writer;
  Sniffer& sniffer = daemon.sniffer;
  std::optional<Status> result;
  std::thread capture([&] { result = sniffer.StartSniffing(); });
  ASSERT_TRUE(waitFor([&] { return writer.messages().size() == 7; }, 5000ms));
  std::this_thread::sleep_for(500ms);

  ASSERT_EQ(std::system(("ip link del " + dev + "a").c_str()), 0);
  std::this_thread::sleep_for(200ms);
  const auto cpuBefore = processCpu();
  std::this_thread::sleep_for(1s);
  const auto retryCpu = processCpu() - cpuBefore;
  std::cout << "CPU over 1 s with the device gone: "
            << std::chrono::duration<double, std::milli>(retryCpu).count() << " ms\n";
  EXPECT_LT(retryCpu, 50ms);
  EXPECT_EQ(writer.messages().size(), 7u) << "read errors must not be logged";

  const auto closeStart = std::chrono::steady_clock::now();
  sniffer.closeHandle();
  capture.join();
  EXPECT_LT(std::chrono::steady_clock::now() - closeStart, 1s);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result);
}

// What a capture with the kernel filter saw while `send` ran: the decoded
// packets, and what the kernel let through (a second handle with the same
// filter, which nobody reads, counts them in pcap_stats).
struct FilteredCapture {
  std::vector<DecodedPacket> packets;
  unsigned kernelPassed = 0;
};

template <typename Send>
FilteredCapture captureWhile(const char* device, Send send) {
  FilteredCapture out;
  auto opened = CaptureHandle::openLive(device);
  EXPECT_TRUE(opened) << opened.error().message();
  if (!opened) return out;
  std::shared_ptr<CaptureHandle> handle = *opened;
  EXPECT_TRUE(handle->setFilter(connectionAttemptFilterBase()));
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* counter = pcap_open_live(device, 1600, 0, 10, errbuf);
  EXPECT_NE(counter, nullptr) << errbuf;
  if (counter == nullptr) return out;
  bpf_program program{};
  EXPECT_EQ(pcap_compile(counter, &program, connectionAttemptFilterBase(), 1, PCAP_NETMASK_UNKNOWN), 0);
  EXPECT_EQ(pcap_setfilter(counter, &program), 0);
  pcap_freecode(&program);

  handle->startReader();
  std::thread consumer([&] {
    PacketQueue& q = handle->queue();
    while (const PacketSlot* slot = q.front()) {
      out.packets.push_back(slot->decoded);
      q.pop();
    }
  });
  std::this_thread::sleep_for(300ms);
  send();
  std::this_thread::sleep_for(300ms);
  pcap_stat stats{};
  EXPECT_EQ(pcap_stats(counter, &stats), 0);
  out.kernelPassed = stats.ps_recv;
  pcap_close(counter);
  handle->close();
  consumer.join();
  handle->joinReader();
  return out;
}

std::string inPeer() { return std::string("ip netns exec ") + std::getenv("TW_LIVE_PEER_NS") + " "; }

void hping(const std::string& args) {
  (void)!std::system(("timeout 20 " + inPeer() + "hping3 -q " + args + " >/dev/null 2>&1").c_str());
}

bool isSynFrom(const DecodedPacket& p, std::uint32_t src, unsigned firstPort, unsigned lastPort) {
  return p.hasTcp && p.syn() && !p.ack() && p.ipv4Src == src && p.tcpDstPort >= firstPort &&
         p.tcpDstPort <= lastPort;
}

// The kernel filter runs in the kernel, on the device itself and on "any"
// (cooked framing): plain ACKs never reach user space, SYNs all do.
TEST(LiveCapture, KernelFilterKeepsEstablishedTrafficInTheKernel) {
  const char* device = std::getenv("TW_LIVE_DEVICE");
  const char* target = std::getenv("TW_LIVE_TARGET");
  ASSERT_TRUE(device && target && std::getenv("TW_LIVE_PEER_NS")) << "run through tests/capture/live_test.sh";
  for (const char* name : {device, "any"}) {
    SCOPED_TRACE(name);
    const FilteredCapture c = captureWhile(name, [&] {
      hping(std::string("-A -p 80 -c 200 -i u500 ") + target);
      hping(std::string("-S -p ++3001 -c 5 -i u20000 ") + target);
    });
    // The 5 SYNs; not the 200 ACKs, nor the replies to either.
    EXPECT_GE(c.kernelPassed, 5u);
    EXPECT_LT(c.kernelPassed, 20u);
    int syns = 0;
    for (const DecodedPacket& p : c.packets) syns += isSynFrom(p, test::ip4(198, 51, 100, 2), 3001, 3005);
    EXPECT_EQ(syns, 5);
    EXPECT_EQ(c.packets.size(), 5u);
  }
}

// A filter swap while the reader runs, on a thread and in a confined process
// that alone holds the socket: SYNs to the port the first filter left out
// arrive once the second is in, and a filter that does not compile changes
// nothing.
TEST(LiveCapture, ReplacedFilterTakesEffectWhereverTheReaderRuns) {
  const char* device = std::getenv("TW_LIVE_DEVICE");
  const char* target = std::getenv("TW_LIVE_TARGET");
  ASSERT_TRUE(device && target && std::getenv("TW_LIVE_PEER_NS")) << "run through tests/capture/live_test.sh";
  auto nobody = lookUpReaderIdentity("nobody");
  ASSERT_TRUE(nobody) << nobody.error().message();
  const std::uint32_t peer = test::ip4(198, 51, 100, 2);
  const Whitelist none;
  for (const bool confined : {false, true}) {
    SCOPED_TRACE(confined ? "confined reader" : "reader thread");
    auto opened = CaptureHandle::openLive(device);
    ASSERT_TRUE(opened) << opened.error().message();
    std::shared_ptr<CaptureHandle> handle = *opened;
    ASSERT_TRUE(handle->setFilter(connectionAttemptFilter({5001}, none).c_str()));
    if (confined) {
      ASSERT_TRUE(handle->startConfinedReader({}, *nobody));
      ASSERT_NE(CaptureHandleTestPeer(*handle).readerPid(), 0);
    } else {
      handle->startReader();
    }
    std::mutex mu;
    std::vector<DecodedPacket> seen;
    std::thread consumer([&] {
      PacketQueue& q = handle->queue();
      while (const PacketSlot* slot = q.front()) {
        {
          std::lock_guard lock(mu);
          seen.push_back(slot->decoded);
        }
        q.pop();
      }
    });
    auto synsTo = [&](unsigned port) {
      std::lock_guard lock(mu);
      int n = 0;
      for (const DecodedPacket& p : seen) n += isSynFrom(p, peer, port, port);
      return n;
    };
    std::this_thread::sleep_for(300ms);
    hping(std::string("-S -p 5001 -c 3 -i u20000 ") + target);
    hping(std::string("-S -p 5002 -c 3 -i u20000 ") + target);
    EXPECT_TRUE(waitFor([&] { return synsTo(5002) == 3; }, 3000ms));
    EXPECT_EQ(synsTo(5001), 0);

    const Status broken = handle->replaceFilter("tcp and no such field");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message().rfind("error setting filter: ", 0), 0u) << broken.error().message();
    const auto swapStart = std::chrono::steady_clock::now();
    const Status swapped = handle->replaceFilter(connectionAttemptFilter({5002}, none).c_str());
    std::cout << (confined ? "confined" : "thread") << " filter swap: "
              << std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - swapStart).count()
              << " us\n";
    EXPECT_TRUE(swapped) << swapped.error().message();
    hping(std::string("-S -p 5001 -c 3 -i u20000 ") + target);
    hping(std::string("-S -p 5002 -c 3 -i u20000 ") + target);
    EXPECT_TRUE(waitFor([&] { return synsTo(5001) == 3; }, 3000ms));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(synsTo(5002), 3) << "the port the new filter leaves out";
    handle->close();
    consumer.join();
    handle->joinReader();
    EXPECT_TRUE(handle->readerStatus()) << handle->readerStatus().error().message();
  }
}

// A VLAN tag on a live device is held out of the frame by the kernel, so the
// filter sees the IPv4 header right after the Ethernet header; libpcap puts
// the tag back and the decoder crosses it.
TEST(LiveCapture, TaggedSynsPassTheKernelFilter) {
  const char* device = std::getenv("TW_LIVE_DEVICE");
  const char* peerDevice = std::getenv("TW_LIVE_PEER_DEVICE");
  ASSERT_TRUE(device && peerDevice && std::getenv("TW_LIVE_PEER_NS")) << "run through tests/capture/live_test.sh";
  const std::string vlan = "twv" + std::to_string(::getpid() % 10000);
  if (std::system(("ip link add link " + std::string(device) + " name " + vlan + " type vlan id 100 2>/dev/null")
                      .c_str()) != 0) {
    GTEST_SKIP() << "this kernel has no VLAN devices";
  }
  ASSERT_EQ(std::system(("ip addr add 198.51.101.1/24 dev " + vlan + " && ip link set " + vlan + " up && " +
                         inPeer() + "ip link add link " + peerDevice + " name " + vlan +
                         " type vlan id 100 && " + inPeer() + "ip addr add 198.51.101.2/24 dev " + vlan +
                         " && " + inPeer() + "ip link set " + vlan + " up")
                            .c_str()),
            0);
  const FilteredCapture c = captureWhile(device, [] { hping("-S -p ++4001 -c 5 -i u20000 198.51.101.1"); });
  (void)!std::system(("ip link del " + vlan).c_str());
  int tagged = 0;
  for (const DecodedPacket& p : c.packets)
    tagged += isSynFrom(p, test::ip4(198, 51, 101, 2), 4001, 4005) && p.vlanTags == 1;
  EXPECT_EQ(tagged, 5);
}

// A flood that the ring cannot hold while nothing drains the queue: what
// the kernel dropped is counted, and with what was handed over it makes up
// everything that was sent.
TEST(LiveCapture, KernelDropsAreCounted) {
  const char* device = std::getenv("TW_LIVE_DEVICE");
  const char* peerDevice = std::getenv("TW_LIVE_PEER_DEVICE");
  ASSERT_TRUE(device && peerDevice && std::getenv("TW_LIVE_PEER_NS")) << "run through tests/capture/live_test.sh";
  constexpr int kSent = 500'000;  // well over what the ring holds
  const std::string path = "/tmp/tw-drops-" + std::to_string(::getpid()) + ".pcap";
  {
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
    ASSERT_NE(dumper, nullptr) << pcap_geterr(dead);
    for (int i = 0; i < kSent; ++i) {
      test::FrameShape shape;
      shape.src = test::ip4(240, 0, 0, 0) + static_cast<std::uint32_t>(i);
      shape.dst = test::ip4(198, 51, 100, 1);
      const std::vector<std::uint8_t> f = test::ethernetFrame(shape);
      pcap_pkthdr h{};
      h.caplen = h.len = static_cast<bpf_u_int32>(f.size());
      pcap_dump(reinterpret_cast<u_char*>(dumper), &h, f.data());
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
  }
  auto opened = CaptureHandle::openLive(device);
  ASSERT_TRUE(opened) << opened.error().message();
  std::shared_ptr<CaptureHandle> handle = *opened;
  ASSERT_TRUE(handle->setFilter(connectionAttemptFilterBase()));
  handle->startReader();
  std::this_thread::sleep_for(200ms);
  const int rc = std::system(("timeout 60 " + inPeer() + "tcpreplay -q --topspeed -i " + peerDevice + " " + path +
                              " >/dev/null 2>&1")
                                 .c_str());
  std::remove(path.c_str());
  ASSERT_EQ(rc, 0) << "tcpreplay failed";

  // Only now the queue drains; the reader reads the kernel's count when the
  // ring is empty and it goes idle.
  std::atomic<std::uint64_t> handed{0};
  std::thread consumer([&] {
    PacketQueue& q = handle->queue();
    while (q.front() != nullptr) {
      handed.fetch_add(1, std::memory_order_relaxed);
      q.pop();
    }
  });
  ASSERT_TRUE(waitFor([&] { return handle->counters().kernelDrops + handed.load() == kSent; }, 10000ms))
      << handle->counters().kernelDrops << " dropped, " << handed.load() << " handed over, of " << kSent;
  handle->close();
  consumer.join();
  handle->joinReader();
  EXPECT_GT(handle->counters().kernelDrops, 0u);
  EXPECT_EQ(handle->counters().shed, 0u);
  std::cout << "kernel drops: " << handle->counters().kernelDrops << " of " << kSent << " sent\n";
}

// What the open reports for `device`, beside what pcap_open_live itself
// reports: the open is done in steps, and its errors must not change.
struct OpenErrors {
  std::string ours;
  std::string reference;
};

OpenErrors openErrors(const std::string& device) {
  OpenErrors e;
  auto opened = CaptureHandle::openLive(device);
  e.ours = opened ? "opened" : opened.error().message();
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  if (pcap_t* p = pcap_open_live(device.c_str(), 1600, 0, 10, errbuf)) {
    pcap_close(p);
    e.reference = "opened";
  } else {
    e.reference = "error opening device " + device + ": " + errbuf;
  }
  return e;
}

// openErrors in a child that has given up root first.
OpenErrors openErrorsUnprivileged(const std::string& device) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const OpenErrors e = openErrors(device);
    const std::string out = e.ours + '\n' + e.reference;
    const ssize_t n = ::write(fds[1], out.data(), out.size());
    ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 3);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const std::size_t nl = out.find('\n');
  if (nl == std::string::npos) return {};
  return {out.substr(0, nl), out.substr(nl + 1)};
}

TEST(LiveCapture, OpenErrorsReadAsLibpcapGivesThem) {
  const char* live = std::getenv("TW_LIVE_DEVICE");
  ASSERT_NE(live, nullptr) << "run through tests/capture/live_test.sh";
  const std::string down = "twn" + std::to_string(::getpid() % 100000);
  ASSERT_EQ(std::system(("ip link add " + down + "a type veth peer name " + down + "b").c_str()), 0);

  struct Case {
    const char* name;
    OpenErrors errors;
  } cases[] = {
      {"no such device", openErrors("tw-nosuch0")},
      {"device down", openErrors(down + "a")},
      {"not permitted", openErrorsUnprivileged(live)},
  };
  (void)!std::system(("ip link del " + down + "a").c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(c.errors.ours, ::testing::StartsWith("error opening device "));
    EXPECT_EQ(c.errors.ours, c.errors.reference);
  }
  // The device that is up opens, with its ring.
  EXPECT_EQ(openErrors(live).ours, "opened");
}

}  // namespace
}  // namespace tw
