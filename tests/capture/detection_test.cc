// Detection through the real decoder and Sniffer::handlePacket, the
// configuration block, and capture files read through the reader thread.
#include <pcap/pcap.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/ipv4_text.h"
#include "common/settings.h"
#include "detect/capture.h"
#include "detect/capture_filter.h"
#include "detect/decoder.h"
#include "daemon/sniffer.h"
#include "enforce/blocker.h"
#include "detect/tracker.h"
#include "tests/support/blocker_peer.h"
#include "tests/support/capture_handle_peer.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_firewall.h"
#include "tests/support/frames.h"
#include "tests/support/packet_queue_peer.h"
#include "tests/support/recording_writer.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using test::ethernetFrame;
using test::FrameShape;
using test::ip4;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// 2026-01-02 12:00:00 UTC; the tests run with TZ=UTC.
const std::chrono::system_clock::time_point kStart =
    std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + 12h;

constexpr const char* kAttacker = "198.51.100.2";

class Detection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }

  Detection() {
    config.MaxScanAttempts = 3;
    config.BlockDuration = 10min;
    config.Device = "unused0";
    config.IgnoredPorts = {22, 443};
    config.WhitelistedIPs = {"198.51.100.9"};
  }

  // Built on first use, so a test may change `config` before.
  Sniffer& sniffer() {
    if (!sniffer_) {
      tracker_ = std::make_unique<ScanTracker>(config.BlockDuration, clock);
      blocker_ = std::make_unique<Blocker>(firewall, logger, config, clock);
      sniffer_ = std::make_unique<Sniffer>(*tracker_, config, logger, *blocker_);
    }
    return *sniffer_;
  }
  ScanTracker& tracker() {
    sniffer();
    return *tracker_;
  }
  std::vector<UnblockTask> unblockTasks() {
    sniffer();
    return BlockerTestPeer(*blocker_).pendingUnblocks();
  }

  void feed(const std::vector<std::uint8_t>& frame) {
    sniffer().handlePacket(decodeFrame(frame, kLinkEthernet));
  }
  void feed(const FrameShape& shape) { feed(ethernetFrame(shape)); }
  void syn(std::uint16_t port, std::uint32_t src = ip4(198, 51, 100, 2)) {
    FrameShape s;
    s.src = src;
    s.dstPort = port;
    feed(s);
  }

  AppConfig config;
  test::FakeClock clock{kStart};
  test::RecordingWriter writer;
  EventLogger logger{writer};
  // Each block step takes 2 s of the fake clock: the unblock time must be
  // taken after it ends.
  test::FakeFirewall firewall{{.clock = &clock, .blockTakes = 2s}};

 private:
  std::unique_ptr<ScanTracker> tracker_;
  std::unique_ptr<Blocker> blocker_;
  std::unique_ptr<Sniffer> sniffer_;
};

TEST_F(Detection, FourthSynOverLimitOfThreeBlocks) {
  for (std::uint16_t port = 1000; port < 1003; ++port) syn(port);
  EXPECT_THAT(writer.messages(), ElementsAre("Scan detected on port 1000 from 198.51.100.2",
                                          "Scan detected on port 1001 from 198.51.100.2",
                                          "Scan detected on port 1002 from 198.51.100.2"));
  EXPECT_THAT(firewall.blocked(), IsEmpty());

  writer.clear();
  syn(1003);
  EXPECT_THAT(writer.messages(),
              ElementsAre("Scan detected on port 1003 from 198.51.100.2",
                          "IP 198.51.100.2 exceeded scan limit (3 attempts), blocking for 10 minutes",
                          "Redirecting IP: 198.51.100.2 to port 9999 BANNER",
                          "Blocking IP: 198.51.100.2",
                          "IP 198.51.100.2 will be unblocked at 2026-01-02 12:10:02"));
  EXPECT_THAT(firewall.blocked(), ElementsAre(kAttacker));
  EXPECT_EQ(tracker().GetCount(ip4(198, 51, 100, 2)), 4);
  ASSERT_EQ(unblockTasks().size(), 1u);
}

// An IPv6 SYN from `src` (its interface id's last byte `host`, the rest of
// ipv6()'s fixed source) to `port`.
std::vector<std::uint8_t> ipv6Syn(std::uint16_t port, std::uint8_t host) {
  FrameShape s;
  s.ipv6 = true;
  s.dstPort = port;
  std::vector<std::uint8_t> frame = ethernetFrame(s);
  frame[14 + 8 + 15] = host;  // Ethernet header, then the IPv6 source's last byte
  return frame;
}

// With ipv6 on, sources of one /64 count together, each line names what it
// should (the address, or the prefix), and a prefix holding a whitelisted
// address is counted and blocked per address instead; with it off an IPv6
// SYN leaves nothing.
TEST_F(Detection, Ipv6SourcesCountAsTheirPrefix) {
  struct Case {
    const char* name;
    bool ipv6;
    std::set<std::string> whitelist;
    std::vector<std::string> lastLines;  // after the 4th SYN, from 4 addresses (one address with a whitelist)
    std::vector<std::string> blocked;
  } cases[] = {
      {"off", false, {}, {}, {}},
      {"prefix",
       true,
       {},
       {"Scan detected on port 1003 from 2021:2223:2425:2627:2829:2a2b:2c2d:2e03",
        "IP 2021:2223:2425:2627::/64 exceeded scan limit (3 attempts), blocking for 10 minutes",
        "Redirecting IP: 2021:2223:2425:2627::/64 to port 9999 BANNER", "Blocking IP: 2021:2223:2425:2627::/64",
        "IP 2021:2223:2425:2627::/64 will be unblocked at 2026-01-02 12:10:02"},
       {"2021:2223:2425:2627::/64"}},
      {"per address",
       true,
       {"2021:2223:2425:2627::99"},
       {"Scan detected on port 1003 from 2021:2223:2425:2627:2829:2a2b:2c2d:2e2f",
        "IP 2021:2223:2425:2627:2829:2a2b:2c2d:2e2f/128 exceeded scan limit (3 attempts), blocking for 10 minutes "
        "(per address: 2021:2223:2425:2627::/64 holds a whitelisted address or network)",
        "Redirecting IP: 2021:2223:2425:2627:2829:2a2b:2c2d:2e2f/128 to port 9999 BANNER",
        "Blocking IP: 2021:2223:2425:2627:2829:2a2b:2c2d:2e2f/128",
        "IP 2021:2223:2425:2627:2829:2a2b:2c2d:2e2f/128 will be unblocked at 2026-01-02 12:10:02"},
       {"2021:2223:2425:2627:2829:2a2b:2c2d:2e2f/128"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppConfig cfg = config;
    cfg.Ipv6 = c.ipv6;
    cfg.WhitelistedIPs = c.whitelist;
    test::RecordingWriter w;
    EventLogger log{w};
    test::FakeClock caseClock{kStart};
    test::FakeFirewall fw{{.clock = &caseClock, .blockTakes = 2s}};
    ScanTracker tracker(cfg.BlockDuration, caseClock, ScanTracker::kCapacity, cfg.Ipv6);
    Blocker blocker(fw, log, cfg, caseClock);
    Sniffer sniffer(tracker, cfg, log, blocker);
    const bool perAddress = !c.whitelist.empty();
    for (std::uint16_t i = 0; i < 4; ++i) {
      const std::uint8_t host = perAddress ? 0x2f : static_cast<std::uint8_t>(i);
      sniffer.handlePacket(decodeFrame(ipv6Syn(static_cast<std::uint16_t>(1000 + i), host), kLinkEthernet));
    }
    const std::vector<std::string> all = w.messages();
    if (!c.ipv6) {
      EXPECT_THAT(all, IsEmpty());
    } else {
      ASSERT_GE(all.size(), c.lastLines.size());
      EXPECT_THAT(std::vector<std::string>(all.end() - static_cast<long>(c.lastLines.size()), all.end()),
                  ElementsAreArray(c.lastLines));
    }
    EXPECT_THAT(fw.blocked(), ElementsAreArray(c.blocked));
  }
}

TEST_F(Detection, ZeroLimitBlocksTheFirstSyn) {
  config.MaxScanAttempts = 0;
  config.BlockDuration = 90s;  // 1.5 minutes prints as 2
  syn(8080);
  EXPECT_THAT(writer.messages(),
              ElementsAre("Scan detected on port 8080 from 198.51.100.2",
                          "IP 198.51.100.2 exceeded scan limit (0 attempts), blocking for 2 minutes",
                          "Redirecting IP: 198.51.100.2 to port 9999 BANNER",
                          "Blocking IP: 198.51.100.2",
                          "IP 198.51.100.2 will be unblocked at 2026-01-02 12:01:32"));
}

// Ten SYNs beyond the limit: each repeats the decision and the block step,
// but only one unblock is pending, and every line names its true time.
TEST_F(Detection, TenSynsBeyondLimitKeepOnePendingUnblock) {
  for (std::uint16_t i = 0; i < 13; ++i) syn(static_cast<std::uint16_t>(2000 + i));
  EXPECT_EQ(writer.count("Scan detected on port "), 13u);
  EXPECT_EQ(writer.count("IP 198.51.100.2 exceeded scan limit (3 attempts), blocking for 10 minutes"), 10u);
  EXPECT_EQ(firewall.blocked().size(), 10u);
  EXPECT_EQ(writer.count("IP 198.51.100.2 will be unblocked at 2026-01-02 12:10:02"), 10u);
  EXPECT_EQ(unblockTasks().size(), 1u);

  // The clock stands at 12:00:20 after ten 2-second block steps.
  clock.advance(9min + 41s);  // 12:10:01, one second early
  sniffer().unblockExpiredIPs();
  EXPECT_THAT(firewall.unblocked(), IsEmpty());
  clock.advance(1s);
  sniffer().unblockExpiredIPs();
  EXPECT_THAT(firewall.unblocked(), ElementsAre(kAttacker));
  EXPECT_EQ(unblockTasks().size(), 0u);

  // Seen again while its count still stands: a fresh block, a fresh time.
  writer.clear();
  syn(3000);
  EXPECT_EQ(writer.count("IP 198.51.100.2 will be unblocked at 2026-01-02 12:20:04"), 1u);
  EXPECT_EQ(unblockTasks().size(), 1u);
}

struct IgnoredCase {
  const char* name;
  std::vector<std::uint8_t> frame;
};

std::vector<std::uint8_t> frameWith(void (*edit)(FrameShape&)) {
  FrameShape s;
  edit(s);
  return ethernetFrame(s);
}

// With a limit of 0 any counted SYN would also block, so "no trace" is
// checked on the log, the tracker and the firewall at once.
TEST_F(Detection, IgnoredPacketsLeaveNoTrace) {
  config.MaxScanAttempts = 0;
  std::vector<std::uint8_t> shortTcp = frameWith([](FrameShape&) {});
  shortTcp.resize(14 + 20 + 12);  // TCP header cut below 20 bytes
  const std::vector<IgnoredCase> cases = {
      {"syn-ack", frameWith([](FrameShape& s) { s.flags = tcpflag::kSyn | tcpflag::kAck; })},
      {"ack", frameWith([](FrameShape& s) { s.flags = tcpflag::kAck; })},
      {"rst", frameWith([](FrameShape& s) { s.flags = tcpflag::kRst; })},
      {"fin", frameWith([](FrameShape& s) { s.flags = tcpflag::kFin; })},
      {"no flags", frameWith([](FrameShape& s) { s.flags = 0; })},
      {"ipv6 syn", frameWith([](FrameShape& s) { s.ipv6 = true; })},
      {"first fragment", frameWith([](FrameShape& s) { s.fragment = 0x2000; })},
      {"later fragment", frameWith([](FrameShape& s) { s.fragment = 185; })},
      {"udp", frameWith([](FrameShape& s) { s.protocol = 17; })},
      {"short tcp header", shortTcp},
      {"whitelisted source", frameWith([](FrameShape& s) { s.src = ip4(198, 51, 100, 9); })},
      {"ignored port 22", frameWith([](FrameShape& s) { s.dstPort = 22; })},
      {"ignored port 443", frameWith([](FrameShape& s) { s.dstPort = 443; })},
      {"whitelisted to ignored port",
       frameWith([](FrameShape& s) {
         s.src = ip4(198, 51, 100, 9);
         s.dstPort = 22;
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    feed(c.frame);
    EXPECT_THAT(writer.messages(), IsEmpty());
    EXPECT_EQ(tracker().size(), 0u);
    EXPECT_THAT(firewall.blocked(), IsEmpty());
  }
}

TEST_F(Detection, SynWithOtherFlagsCounts) {
  config.MaxScanAttempts = 100;
  const std::uint8_t flagSets[] = {
      tcpflag::kSyn | tcpflag::kFin,
      tcpflag::kSyn | tcpflag::kRst,
      tcpflag::kSyn | tcpflag::kPsh | tcpflag::kUrg | tcpflag::kEce | tcpflag::kCwr,
  };
  for (std::uint8_t flags : flagSets) {
    FrameShape s;
    s.flags = flags;
    feed(s);
  }
  EXPECT_EQ(writer.count("Scan detected on port 8080 from 198.51.100.2"), 3u);
  EXPECT_EQ(tracker().GetCount(ip4(198, 51, 100, 2)), 3);
}

TEST_F(Detection, WhitelistComparesTextsExactly) {
  config.MaxScanAttempts = 100;
  config.WhitelistedIPs = {"198.51.100.02", " 198.51.100.3", "198.51.100.4"};
  EXPECT_TRUE(sniffer().isWhitelisted("198.51.100.4"));
  EXPECT_FALSE(sniffer().isWhitelisted("198.51.100.40"));
  // The same rule as the packets': an entry that is not canonical text
  // names no address, whichever text is asked about.
  EXPECT_FALSE(sniffer().isWhitelisted("198.51.100.02"));
  EXPECT_FALSE(sniffer().isWhitelisted("198.51.100.2"));
  syn(80, ip4(198, 51, 100, 2));
  syn(80, ip4(198, 51, 100, 3));
  syn(80, ip4(198, 51, 100, 4));
  EXPECT_THAT(writer.messages(), ElementsAre("Scan detected on port 80 from 198.51.100.2",
                                          "Scan detected on port 80 from 198.51.100.3"));
}

// The configuration block, then the open error of a device that does not exist.
struct ConfigCase {
  std::set<std::int64_t> ports;
  std::set<std::string> ips;
  Duration blockDuration;
  std::int64_t maxAttempts;
  const char* portsLine;
  const char* ipsLine;
  const char* durationLine;
};

TEST_F(Detection, ConfigurationBlockThenOpenError) {
  const std::vector<ConfigCase> cases = {
      {{443, 22, 80, 22}, {"9.9.9.9", "10.0.0.2", "10.0.0.10"}, 90s, 5, "  Ignored ports: [22 80 443]",
       "  Whitelisted IPs: [10.0.0.10 10.0.0.2 9.9.9.9]", "  Block duration: 2 minutes"},
      {{}, {}, 150s, 0, "  Ignored ports: []", "  Whitelisted IPs: []", "  Block duration: 2 minutes"},
      {{7}, {"::1"}, 30s, 3, "  Ignored ports: [7]", "  Whitelisted IPs: [::1]", "  Block duration: 0 minutes"},
      {{}, {}, 30min, 3, "  Ignored ports: []", "  Whitelisted IPs: []", "  Block duration: 30 minutes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.durationLine);
    AppConfig cfg;
    cfg.Device = "tw-nosuch0";
    cfg.IgnoredPorts = c.ports;
    cfg.WhitelistedIPs = c.ips;
    cfg.BlockDuration = c.blockDuration;
    cfg.MaxScanAttempts = c.maxAttempts;
    writer.clear();
    ScanTracker tracker(cfg.BlockDuration, clock);
    Blocker blocker(firewall, logger, cfg, clock);
    Sniffer s(tracker, cfg, logger, blocker);
    Status status = s.StartSniffing();
    ASSERT_FALSE(status);
    // Word for word what pcap_open_live says of the same device.
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* reference = pcap_open_live("tw-nosuch0", 1600, 0, 10, errbuf);
    ASSERT_EQ(reference, nullptr);
    EXPECT_EQ(status.error().message(), std::string("error opening device tw-nosuch0: ") + errbuf);
    EXPECT_GT(std::strlen(errbuf), 0u);
    EXPECT_THAT(writer.messages(),
                ElementsAre("Starting port scan detection", "Configuration:", "  Device: tw-nosuch0",
                            c.portsLine, c.ipsLine, c.durationLine,
                            "  Max scan attempts before blocking: " + std::to_string(c.maxAttempts)));
    s.closeHandle();  // nothing was published: does nothing
  }
}

// ---------------------------------------------------------------------------
// Capture files through the reading thread and the queue.

struct Record {
  std::vector<std::uint8_t> bytes;
  std::uint32_t wireLen = 0;  // 0: the frame's own length
};

class CaptureFile : public Detection {
 protected:
  ~CaptureFile() override {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

  const std::string& write(int linkType, const std::vector<Record>& records) {
    pcap_t* dead = pcap_open_dead(linkType, 65535);
    EXPECT_NE(dead, nullptr);
    pcap_dumper_t* dumper = pcap_dump_open(dead, path_.c_str());
    EXPECT_NE(dumper, nullptr) << pcap_geterr(dead);
    for (const auto& r : records) {
      pcap_pkthdr h{};
      h.caplen = static_cast<bpf_u_int32>(r.bytes.size());
      h.len = r.wireLen != 0 ? r.wireLen : h.caplen;
      pcap_dump(reinterpret_cast<u_char*>(dumper), &h, r.bytes.data());
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
    return path_;
  }

  Status sniffFile(const std::string& path) {
    auto handle = CaptureHandle::openOffline(path);
    EXPECT_TRUE(handle) << (handle ? "" : handle.error().message());
    if (!handle) return handle.error();
    return sniffer().sniff(std::move(handle).value());
  }

 private:
  std::string path_ = (std::filesystem::temp_directory_path() /
                       ("tw-capture-" + std::to_string(::getpid()) + ".pcap"))
                          .string();
};

// More packets than the queue holds, mixed with traffic the "tcp" filter
// drops and replies that do not count: every SYN arrives, in order.
TEST_F(CaptureFile, EveryFrameHandledInOrder) {
  config.MaxScanAttempts = 1'000'000;
  config.IgnoredPorts.clear();
  std::vector<Record> records;
  std::vector<std::string> expected;
  for (std::uint16_t port = 1; port <= 2500; ++port) {
    FrameShape s;
    s.dstPort = port;
    records.push_back({ethernetFrame(s)});
    expected.push_back("Scan detected on port " + std::to_string(port) + " from 198.51.100.2");
    if (port % 7 == 0) {
      FrameShape udp = s;
      udp.protocol = 17;
      records.push_back({ethernetFrame(udp)});
      FrameShape synAck = s;
      synAck.flags = tcpflag::kSyn | tcpflag::kAck;
      records.push_back({ethernetFrame(synAck)});
    }
  }
  ASSERT_TRUE(sniffFile(write(DLT_EN10MB, records)));
  EXPECT_THAT(writer.messages(), ElementsAreArray(expected));
  EXPECT_EQ(tracker().GetCount(ip4(198, 51, 100, 2)), 2500);
}

// The reading thread passes over what cannot count, and nothing more.
TEST_F(CaptureFile, ReaderKeepsExactlyWhatCounts) {
  config.MaxScanAttempts = 100;
  auto shaped = [](void (*edit)(FrameShape&)) { return Record{frameWith(edit)}; };
  const std::vector<Record> records = {
      shaped([](FrameShape& s) { s.dstPort = 22; }),
      shaped([](FrameShape& s) { s.src = ip4(198, 51, 100, 9); }),
      shaped([](FrameShape& s) { s.flags = tcpflag::kSyn | tcpflag::kAck; }),
      shaped([](FrameShape& s) { s.ipv6 = true; }),
      shaped([](FrameShape& s) { s.fragment = 0x2000; }),
      shaped([](FrameShape& s) { s.dstPort = 8080; }),
      shaped([](FrameShape& s) {
        s.dstPort = 8081;
        s.flags = tcpflag::kSyn | tcpflag::kFin;
      }),
      shaped([](FrameShape& s) {
        s.src = ip4(203, 0, 113, 200);
        s.dstPort = 443;
      }),
      shaped([](FrameShape& s) {
        s.src = ip4(203, 0, 113, 200);
        s.dstPort = 65535;
      }),
  };
  ASSERT_TRUE(sniffFile(write(DLT_EN10MB, records)));
  EXPECT_THAT(writer.messages(), ElementsAre("Scan detected on port 8080 from 198.51.100.2",
                                          "Scan detected on port 8081 from 198.51.100.2",
                                          "Scan detected on port 65535 from 203.0.113.200"));
  EXPECT_EQ(tracker().size(), 2u);
}

// A lone SYN followed by a steady stream of frames the reading thread drops
// (SYNs to an ignored port) reaches handlePacket within the wake-up delay,
// not only when the stream pauses. The capture is fed through a FIFO so the
// stream is still running when the SYN is looked for.
TEST_F(CaptureFile, SynInAStreamOfDroppedFramesIsNotHeldBack) {
  // More ignored ports than the capture filter takes, so the stream passes
  // the filter and is dropped by the reading thread itself.
  for (std::int64_t p = 0; p <= 2 * static_cast<std::int64_t>(maxFilterTerms()) + 22; p += 2)
    config.IgnoredPorts.insert(p);
  const std::string fifo = (std::filesystem::temp_directory_path() /
                            ("tw-capture-fifo-" + std::to_string(::getpid())))
                               .string();
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto record = [](const std::vector<std::uint8_t>& frame) {
    std::vector<std::uint8_t> out(16);
    const std::uint32_t fields[4] = {0, 0, static_cast<std::uint32_t>(frame.size()),
                                     static_cast<std::uint32_t>(frame.size())};
    std::memcpy(out.data(), fields, sizeof fields);
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
  };
  FrameShape counted;
  counted.dstPort = 8080;
  FrameShape ignored;
  ignored.dstPort = 22;
  const std::vector<std::uint8_t> synRecord = record(ethernetFrame(counted));
  std::vector<std::uint8_t> floodChunk;
  for (int i = 0; i < 256; ++i) {
    const std::vector<std::uint8_t> r = record(ethernetFrame(ignored));
    floodChunk.insert(floodChunk.end(), r.begin(), r.end());
  }

  std::atomic<bool> stopFlood{false};
  std::atomic<bool> floodOver{false};  // also when the FIFO could not be opened
  std::thread feeder([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      floodOver = true;
      return;
    }
    auto put = [fd](const std::vector<std::uint8_t>& bytes) {
      std::size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
      }
      return true;
    };
    // The file header in host byte order: magic, version 2.4, zone, accuracy,
    // snapshot length, link type.
    struct {
      std::uint32_t magic = 0xa1b2c3d4;
      std::uint16_t major = 2, minor = 4;
      std::uint32_t zone = 0, sigfigs = 0, snaplen = 65535, link = DLT_EN10MB;
    } header;
    static_assert(sizeof header == 24);
    const auto* h = reinterpret_cast<const std::uint8_t*>(&header);
    put(std::vector<std::uint8_t>(h, h + sizeof header));
    // Let the capture thread fall asleep on the empty queue first.
    std::this_thread::sleep_for(100ms);
    put(synRecord);
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!stopFlood && std::chrono::steady_clock::now() < end && put(floodChunk)) {
    }
    floodOver = true;
    ::close(fd);
  });

  Status status = ok();
  std::thread capture([&] {
    auto handle = CaptureHandle::openOffline(fifo);
    if (!handle) {
      status = handle.error();
      return;
    }
    status = sniffer().sniff(std::move(handle).value());
  });

  // Seen while the stream still runs (it runs for seconds; the wake-up
  // delay is milliseconds).
  bool seenDuringFlood = false;
  for (;;) {
    const bool over = floodOver;
    if (writer.count("Scan detected on port 8080 from 198.51.100.2") == 1) {
      seenDuringFlood = !over;
      break;
    }
    if (over) break;
    std::this_thread::sleep_for(1ms);
  }
  stopFlood = true;
  feeder.join();
  capture.join();
  ::unlink(fifo.c_str());
  EXPECT_TRUE(status) << status.error().message();
  EXPECT_TRUE(seenDuringFlood);
  EXPECT_THAT(writer.messages(), ElementsAre("Scan detected on port 8080 from 198.51.100.2"));
}

// Overload: once the attacker is blocked, a block step per repeat cannot
// keep up with its flood. Every new source is still detected, and what is
// missing of the attacker's repeats is exactly what the reader reports as
// shed. The block step is slower than any reader: its drop returns only
// while the reader waits on a queue still too full for it to go on, once it
// has shed a frame since the last drop, or once it has reached the end of
// the file. Between two full queues the block steps therefore never keep
// pace with the reader, however fast it is.
class SlowFirewall final : public Firewall {
 public:
  void watch(std::shared_ptr<CaptureHandle> handle) { handle_ = std::move(handle); }
  bool isIPBlocked(const Unit&) override { return false; }
  Status redirect(const Unit&) override { return ok(); }
  Status drop(const Unit&, Duration) override {
    const PacketQueuePeer peer(handle_->queue());
    // Polls a condition, not the clock: however fast or slow either side.
    while (!(peer.producerWaiting() && !peer.producerMayGoOn()) && !peer.closed() &&
           handle_->counters().shed == shedAtLastDrop_)
      std::this_thread::sleep_for(20us);
    shedAtLastDrop_ = handle_->counters().shed;
    return ok();
  }
  Status unblock(const Unit&) override { return ok(); }

 private:
  std::shared_ptr<CaptureHandle> handle_;
  std::uint64_t shedAtLastDrop_ = 0;
};

TEST_F(CaptureFile, OverloadShedsOnlyRepeatsOfTheBlockedAttacker) {
  config.MaxScanAttempts = 3;
  std::vector<Record> records;
  std::vector<std::string> newSources;
  std::size_t attackerFrames = 0;
  for (std::uint32_t i = 0; i < 8'000; ++i) {
    FrameShape s;
    s.dstPort = static_cast<std::uint16_t>(1000 + i % 5000);
    if (i % 97 == 50) {
      s.src = ip4(10, 1, 0, 0) + i;
      Ipv4TextBuffer buf;
      newSources.emplace_back(ipv4Text(s.src, buf));
    } else {
      ++attackerFrames;
    }
    records.push_back({ethernetFrame(s)});
  }
  SlowFirewall slow;
  ScanTracker tracker(config.BlockDuration, clock);
  Blocker blocker(slow, logger, config, clock);
  Sniffer s(tracker, config, logger, blocker);
  auto handle = CaptureHandle::openOffline(write(DLT_EN10MB, records));
  ASSERT_TRUE(handle);
  slow.watch(*handle);
  ASSERT_TRUE(s.sniff(std::move(handle).value()));

  std::vector<std::string> detectedNew;
  for (const std::string& line : writer.messages()) {
    const std::size_t from = line.rfind(" from 10.1.");
    if (line.rfind("Scan detected on port ", 0) == 0 && from != std::string::npos)
      detectedNew.push_back(line.substr(from + 6));
  }
  EXPECT_EQ(detectedNew, newSources);
  const std::size_t attackerLogged = static_cast<std::size_t>(tracker.GetCount(ip4(198, 51, 100, 2)));
  const CaptureCounters counters = s.captureCounters();
  EXPECT_EQ(attackerLogged + counters.shed, attackerFrames);
  EXPECT_GT(counters.shed, 0u);
  EXPECT_EQ(counters.kernelDrops, 0u);
}

// A frame longer than the snapshot length is cut to 1600 bytes, marked
// truncated, and still counts.
TEST_F(CaptureFile, LongFrameCutMarkedTruncatedAndCounted) {
  FrameShape s;
  s.payloadBytes = 2000;
  const std::vector<std::uint8_t> frame = ethernetFrame(s);
  const std::string& path = write(DLT_EN10MB, {{frame}});

  auto handle = CaptureHandle::openOffline(path);
  ASSERT_TRUE(handle);
  (*handle)->startReader();
  const PacketSlot* slot = (*handle)->queue().front();
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->capLen, 1600u);
  EXPECT_EQ(slot->wireLen, frame.size());
  EXPECT_TRUE(slot->decoded.truncated);
  // Decoded from libpcap's buffer, not from a stale or shifted copy.
  EXPECT_TRUE(slot->decoded.hasTcp && slot->decoded.syn());
  EXPECT_EQ(slot->decoded.ipv4Src, ip4(198, 51, 100, 2));
  EXPECT_EQ(slot->decoded.tcpDstPort, 8080);
  (*handle)->queue().pop();
  EXPECT_EQ((*handle)->queue().front(), nullptr);
  (*handle)->joinReader();

  ASSERT_TRUE(sniffFile(path));
  EXPECT_THAT(writer.messages(), ElementsAre("Scan detected on port 8080 from 198.51.100.2"));
}

// Link type 276 (Linux cooked v2) taken in 8 bits is 20, which no decoder
// handles: the capture runs and nothing is ever detected.
TEST_F(CaptureFile, LinkTypeAbove255SelectsItsLowByte) {
  std::vector<std::uint8_t> sll2(20, 0);
  sll2[0] = 0x08;  // protocol 0x0800
  const std::vector<std::uint8_t> ip = test::ipPacket(FrameShape{});
  sll2.insert(sll2.end(), ip.begin(), ip.end());
  const std::string& path = write(276, {{sll2}, {sll2}});
  auto handle = CaptureHandle::openOffline(path);
  ASSERT_TRUE(handle);
  EXPECT_EQ(CaptureHandleTestPeer(**handle).linkType(), 20);
  config.MaxScanAttempts = 0;
  ASSERT_TRUE(sniffFile(path));
  EXPECT_THAT(writer.messages(), IsEmpty());
  EXPECT_EQ(tracker().size(), 0u);
}

// A filter that cannot be installed is an error, and the handle stays
// published so a shutdown still closes it (once).
TEST_F(CaptureFile, FilterErrorLeavesHandleToClose) {
  const std::string& path = write(DLT_USB_LINUX, {{std::vector<std::uint8_t>(48, 0)}});
  Status status = sniffFile(path);
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message(), StartsWith("error setting filter: "));
  EXPECT_GT(status.error().message().size(), std::string("error setting filter: ").size());
  sniffer().closeHandle();
  sniffer().closeHandle();
  EXPECT_THAT(writer.messages(), IsEmpty());
}

}  // namespace
}  // namespace tw
