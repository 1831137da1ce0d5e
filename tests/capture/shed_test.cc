// Shedding under overload: the blocked-address set the reading thread looks
// up without a lock, a capture file read faster than a slow consumer drains
// it (repeats of blocked addresses are dropped and counted, nothing else
// is), and the two lines that tell the operator what was lost.
#include <pcap/pcap.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "detect/blocked_set.h"
#include "detect/capture.h"
#include "detect/capture_losses.h"
#include "common/shared_mapping.h"
#include "common/unit.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_firewall.h"
#include "tests/support/frames.h"
#include "tests/support/packet_queue_peer.h"
#include "tests/support/recording_writer.h"

namespace tw {
namespace {

using namespace std::chrono_literals;
using test::ip4;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---------------------------------------------------------------------------
// BlockedSet

// Random marks and unmarks against std::set, dense enough (most of the
// capacity, from a narrow range) that runs of slots form, wrap around the
// table's end and get shifted back by removals.
TEST(BlockedSet, AgreesWithAReferenceSetThroughMarksAndUnmarks) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  BlockedSet set;
  std::set<std::uint32_t> reference;
  const std::uint32_t span = BlockedSet::kCapacity;  // addresses 0 .. span-1 and a few more
  for (int round = 0; round < 400'000; ++round) {
    const std::uint32_t a = rng() % (span + span / 8);
    if (rng() % 3 != 0 || reference.size() < 1000) {
      const bool room = reference.size() < BlockedSet::kCapacity || reference.count(a) == 1;
      ASSERT_EQ(set.mark(a), room) << a;
      if (room) reference.insert(a);
    } else {
      set.unmark(a);
      reference.erase(a);
    }
    if (round % 50'000 == 0 || round == 399'999) {
      ASSERT_EQ(set.size(), reference.size());
      for (std::uint32_t x = 0; x < span + span / 8; ++x)
        ASSERT_EQ(set.contains(x), reference.count(x) == 1) << x << " after round " << round;
    }
  }
}

TEST(BlockedSet, FullSetRefusesOnlyNewAddresses) {
  BlockedSet set;
  for (std::uint32_t i = 0; i < BlockedSet::kCapacity; ++i) ASSERT_TRUE(set.mark(ip4(10, 0, 0, 0) + i));
  EXPECT_FALSE(set.mark(ip4(192, 0, 2, 1)));
  EXPECT_FALSE(set.contains(ip4(192, 0, 2, 1)));
  EXPECT_TRUE(set.mark(ip4(10, 0, 0, 7)));  // already there
  set.unmark(ip4(10, 0, 0, 7));
  EXPECT_TRUE(set.mark(ip4(192, 0, 2, 1)));
  EXPECT_EQ(set.size(), BlockedSet::kCapacity);
  // 0.0.0.0 is an address like any other, and needs room like any other.
  EXPECT_FALSE(set.mark(0));
  set.unmark(ip4(192, 0, 2, 1));
  EXPECT_TRUE(set.mark(0));
  EXPECT_TRUE(set.contains(0));
  set.unmark(0);
  EXPECT_FALSE(set.contains(0));
}

// A reader looking up while a writer marks and unmarks never finds an
// address that was never marked, and always finds one that stays marked
// once the writer is done.
TEST(BlockedSet, LockFreeReaderBesideAWriter) {
  BlockedSet set;
  std::vector<std::uint32_t> permanent;
  for (std::uint32_t i = 0; i < 2000; ++i) {
    permanent.push_back(ip4(198, 18, 0, 0) + i * 7);
    ASSERT_TRUE(set.mark(permanent.back()));
  }
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::mt19937 rng(7);
    for (int i = 0; i < 200'000; ++i) {
      const std::uint32_t a = ip4(198, 18, 0, 0) + (rng() % 14000) * 7 + 1 + rng() % 6;  // between the permanent ones
      if (rng() % 2) {
        set.mark(a);
      } else {
        set.unmark(a);
      }
    }
    done = true;
  });
  std::size_t strays = 0;
  std::size_t lookups = 0;
  while (!done) {
    for (std::uint32_t i = 0; i < 14000; ++i) {
      strays += set.contains(ip4(198, 18, 0, 0) + i * 7 + 14000 * 7) ? 1 : 0;  // never marked
      strays += set.contains(ip4(203, 0, 113, 0) + i) ? 1 : 0;               // never marked
      lookups += 2;
    }
  }
  writer.join();
  EXPECT_EQ(strays, 0u) << "of " << lookups;
  for (std::uint32_t a : permanent) EXPECT_TRUE(set.contains(a)) << a;
}

// IPv6 units: 2001:db8:N::/64 and single addresses inside some of them.
Unit v6unit(std::uint32_t n, int length, std::uint8_t host = 1) {
  Ipv6Bytes b{0x20, 0x01, 0x0d, 0xb8};
  b[4] = static_cast<std::uint8_t>(n >> 8);
  b[5] = static_cast<std::uint8_t>(n);
  b[6] = static_cast<std::uint8_t>(n >> 16);
  b[15] = host;
  return Unit::ipv6(b, length);
}

TEST(BlockedSet, Ipv6AgreesWithAReferenceSet) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  BlockedSet set(true);
  ASSERT_TRUE(set.holdsIpv6());
  std::set<Unit> reference;
  constexpr std::uint32_t kSpan = 20'000;
  auto pick = [&](std::uint32_t n) { return v6unit(n, n % 3 == 0 ? 128 : 64); };
  for (int round = 0; round < 200'000; ++round) {
    const Unit u = pick(rng() % kSpan);
    if (rng() % 3 != 0 || reference.size() < 1000) {
      ASSERT_TRUE(set.mark(u));
      reference.insert(u);
    } else {
      set.unmark(u);
      reference.erase(u);
    }
    if (round % 40'000 == 0 || round == 199'999) {
      ASSERT_EQ(set.size(), reference.size());
      for (std::uint32_t n = 0; n < kSpan; ++n) {
        const Unit u = pick(n);
        ASSERT_EQ(set.contains(u), reference.count(u) == 1) << unitString(u) << " after round " << round;
        // An address inside it is found through the unit, and only then.
        Unit found;
        const bool want = n % 3 != 0 && reference.count(u) == 1;
        ASSERT_EQ(set.findIpv6(v6unit(n, 128, 9).ipv6Bytes(), found), want) << unitString(u);
        if (want) {
          ASSERT_EQ(found, u);
        }
      }
    }
  }
  // The IPv4 table is apart.
  EXPECT_FALSE(set.contains(0u));
  EXPECT_FALSE(set.contains(ip4(32, 1, 13, 184)));
}

TEST(BlockedSet, Ipv6UnitsLengthsAndBounds) {
  BlockedSet set(true);
  const Unit net = v6unit(1, 64);
  const Unit host = v6unit(1, 128, 5);
  const Ipv6Bytes inside = v6unit(1, 128, 5).ipv6Bytes();
  Unit found;
  EXPECT_FALSE(set.findIpv6(inside, found));
  ASSERT_TRUE(set.mark(host));
  ASSERT_TRUE(set.findIpv6(inside, found));
  EXPECT_EQ(found, host);
  EXPECT_FALSE(set.findIpv6(v6unit(1, 128, 6).ipv6Bytes(), found));  // the /128 is that address only
  ASSERT_TRUE(set.mark(net));
  ASSERT_TRUE(set.findIpv6(inside, found));
  EXPECT_EQ(found, net);  // the widest
  set.unmark(net);
  ASSERT_TRUE(set.findIpv6(inside, found));
  EXPECT_EQ(found, host);
  set.unmark(host);
  EXPECT_FALSE(set.findIpv6(inside, found));
  EXPECT_EQ(set.size(), 0u);
  // Every length, ::/0 among them.
  ASSERT_TRUE(set.mark(Unit::ipv6({}, 0)));
  EXPECT_TRUE(set.findIpv6(inside, found));
  EXPECT_EQ(found, Unit::ipv6({}, 0));
  set.unmark(Unit::ipv6({}, 0));

  // IPv4 units go to the IPv4 table; networks are not held.
  EXPECT_TRUE(set.mark(Unit::ipv4(ip4(198, 51, 100, 1))));
  EXPECT_TRUE(set.contains(ip4(198, 51, 100, 1)));
  EXPECT_FALSE(set.mark(Unit::ipv4Network(ip4(198, 51, 100, 0), 24)));
  EXPECT_FALSE(set.contains(Unit::ipv4Network(ip4(198, 51, 100, 0), 24)));

  // Each family has its own bound.
  for (std::uint32_t n = 0; n < BlockedSet::kCapacity; ++n) ASSERT_TRUE(set.mark(v6unit(n, 64)));
  EXPECT_FALSE(set.mark(v6unit(BlockedSet::kCapacity, 64)));
  EXPECT_TRUE(set.mark(v6unit(7, 64)));  // already there
  EXPECT_TRUE(set.mark(ip4(198, 51, 100, 2)));
  EXPECT_EQ(set.size(), BlockedSet::kCapacity + 2);

  // Without the IPv6 table, IPv6 units are refused and never found.
  BlockedSet v4only;
  EXPECT_FALSE(v4only.holdsIpv6());
  EXPECT_FALSE(v4only.mark(net));
  EXPECT_FALSE(v4only.contains(net));
  EXPECT_FALSE(v4only.findIpv6(inside, found));
  EXPECT_EQ(v4only.table().size(), (std::size_t{2} * BlockedSet::kCapacity + 1) * 4);  // as without IPv6
}

// A forked reader, with the table read-only on its side as the capture
// reader's process has it, looks up while the daemon marks and unmarks:
// it never finds a unit that was never marked, and finds the ones that stay
// marked throughout.
// Units the IPv6 readers below look up: 2,000 that stay marked, and the
// writer's, between them.
std::vector<Unit> markPermanent6(BlockedSet& set) {
  std::vector<Unit> permanent;
  for (std::uint32_t n = 0; n < 2000; ++n) {
    permanent.push_back(v6unit(n * 7, 64));
    EXPECT_TRUE(set.mark(permanent.back()));
  }
  return permanent;
}

void churn6(BlockedSet& set) {
  std::mt19937 rng(7);
  for (int i = 0; i < 200'000; ++i) {
    const Unit u = v6unit((rng() % 14000) * 7 + 1 + rng() % 6, rng() % 2 ? 64 : 128);  // between the permanent ones
    if (rng() % 2) {
      set.mark(u);
    } else {
      set.unmark(u);
    }
  }
}

// One pass of look-ups of units that are never marked; how many were found.
std::size_t strays6(const BlockedSet& set) {
  std::size_t strays = 0;
  for (std::uint32_t n = 0; n < 14000; ++n) {
    Unit found;
    strays += set.contains(v6unit(n * 7 + 14000 * 7, 64)) ? 1 : 0;  // never marked
    strays += set.contains(v6unit(n * 7 + 3, 128, 2)) ? 1 : 0;      // never marked: the writer's end in ::1
    // Inside a never-marked /64 between the ones the writer changes.
    strays += set.findIpv6(v6unit(n * 7 + 14000 * 7, 128, 4).ipv6Bytes(), found) ? 1 : 0;
  }
  return strays;
}

// On a thread, where the thread sanitizer sees every access.
TEST(BlockedSet, Ipv6ReaderBesideAWriter) {
  BlockedSet set(true);
  const std::vector<Unit> permanent = markPermanent6(set);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    churn6(set);
    done = true;
  });
  std::size_t strays = 0;
  while (!done) strays += strays6(set);
  writer.join();
  EXPECT_EQ(strays, 0u);
  for (const Unit& u : permanent) EXPECT_TRUE(set.contains(u)) << unitString(u);
}

TEST(BlockedSet, Ipv6ForkedReaderBesideAWriter) {
  BlockedSet set(true);
  const std::vector<Unit> permanent = markPermanent6(set);
  Shared<std::atomic<int>> phase(0);  // 1: the reader runs; 2: the writer is done
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!set.table().makeReadOnly()) ::_exit(255);
    phase->store(1);
    std::size_t strays = 0;
    for (std::size_t rounds = 0; phase->load() != 2 || rounds < 2; ++rounds) strays += strays6(set);
    for (const Unit& u : permanent) strays += set.contains(u) ? 0 : 1;
    ::_exit(strays == 0 ? 0 : 1 + static_cast<int>(std::min<std::size_t>(strays, 100)));
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (phase->load() != 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  churn6(set);
  phase->store(2);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "255: mprotect failed; else 1 + the units found that were never marked";
  for (const Unit& u : permanent) EXPECT_TRUE(set.contains(u)) << unitString(u);
}

TEST(RepeatAllowance, Ipv6UnitsHaveTheirOwnAllowance) {
  RepeatAllowance allowance(true);
  const Unit a = v6unit(1, 64);
  const Unit b = v6unit(1, 128, 1);  // same first address, another unit
  for (std::uint32_t i = 0; i < RepeatAllowance::kKeptRepeats; ++i) ASSERT_TRUE(allowance.spend(a)) << i;
  EXPECT_FALSE(allowance.spend(a));
  EXPECT_TRUE(allowance.spend(b));
  EXPECT_TRUE(allowance.spend(Unit::ipv4(ip4(198, 51, 100, 1))));
  EXPECT_FALSE(allowance.spend(a));
  // Without its IPv6 slots nothing IPv6 is ever shed.
  RepeatAllowance v4only;
  for (std::uint32_t i = 0; i < 2 * RepeatAllowance::kKeptRepeats; ++i) EXPECT_TRUE(v4only.spend(a));
}

// ---------------------------------------------------------------------------
// A capture file read faster than the consumer drains it.

constexpr std::uint32_t kBlockedA = ip4(198, 51, 100, 10);
constexpr std::uint32_t kBlockedB = ip4(198, 51, 100, 11);
constexpr std::uint32_t kRepeater = ip4(198, 51, 100, 20);  // repeats, but is not blocked

class Overload : public ::testing::Test {
 protected:
  ~Overload() override {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

  // Each frame's position in the file rides in its ports, so the consumer
  // can tell which frames it was given and in what order.
  void write(const std::vector<std::uint32_t>& sources) {
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    ASSERT_NE(dead, nullptr);
    pcap_dumper_t* dumper = pcap_dump_open(dead, path_.c_str());
    ASSERT_NE(dumper, nullptr) << pcap_geterr(dead);
    for (std::size_t i = 0; i < sources.size(); ++i) {
      test::FrameShape s;
      s.src = sources[i];
      s.srcPort = static_cast<std::uint16_t>(i >> 16);
      s.dstPort = static_cast<std::uint16_t>(i);
      const std::vector<std::uint8_t> f = test::ethernetFrame(s);
      pcap_pkthdr h{};
      h.caplen = h.len = static_cast<bpf_u_int32>(f.size());
      pcap_dump(reinterpret_cast<u_char*>(dumper), &h, f.data());
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
  }

  // Reads the file with `blocked` given to the reader through a consumer
  // slower than any reader: it takes packets only while the reader waits on
  // a full queue, just enough for the reader to go on, and the rest once the
  // reader has closed the queue. Returns the file positions it was handed,
  // in the order handed.
  std::vector<std::size_t> consume(const BlockedSet* blocked, CaptureCounters& counters) {
    std::vector<std::size_t> seen;
    auto handle = CaptureHandle::openOffline(path_);
    EXPECT_TRUE(handle);
    if (!handle) return seen;
    ReaderOptions options;
    options.blocked = blocked;
    (*handle)->startReader(options);
    PacketQueue& q = (*handle)->queue();
    const PacketQueuePeer peer(q);
    auto take = [&](const PacketSlot* slot) {
      seen.push_back(std::size_t{slot->decoded.tcpSrcPort} << 16 | slot->decoded.tcpDstPort);
      q.pop();
    };
    std::uint64_t waits = 0;
    for (;;) {
      // Polls a condition, not the clock: however fast or slow either side.
      while (peer.producerWaits() == waits && !peer.closed()) std::this_thread::sleep_for(20us);
      if (peer.producerWaits() == waits) break;  // closed, with no wait left to serve
      waits = peer.producerWaits();
      // The reader waits with the queue full: these pops never wait, and the
      // last one hands back the room it waits for.
      while (!peer.producerMayGoOn()) take(q.front());
    }
    while (const PacketSlot* slot = q.front()) take(slot);
    (*handle)->joinReader();
    counters = (*handle)->counters();
    return seen;
  }

  std::string path_ = (std::filesystem::temp_directory_path() /
                       ("tw-shed-" + std::to_string(::getpid()) + ".pcap"))
                          .string();
};

TEST_F(Overload, SlowConsumerLosesOnlyRepeatsOfBlockedAddresses) {
  // 40,000 frames in random order: two blocked addresses flooding, and
  // among them, 1 in 256 each, a repeater that is not blocked and new
  // sources. Only the blocked addresses' frames behind a full queue, up to
  // the next frame of another source, may be dropped.
  std::mt19937 rng(11);
  std::vector<std::uint32_t> sources;
  for (std::uint32_t i = 0; i < 40'000; ++i) {
    const unsigned r = rng() % 256;
    if (r == 0) {
      sources.push_back(ip4(10, 0, 0, 0) + i);
    } else if (r == 1) {
      sources.push_back(kRepeater);
    } else {
      sources.push_back(r % 2 ? kBlockedA : kBlockedB);
    }
  }
  write(sources);
  BlockedSet blocked;
  blocked.mark(kBlockedA);
  blocked.mark(kBlockedB);

  CaptureCounters counters;
  const std::vector<std::size_t> seen = consume(&blocked, counters);

  // Handed over in file order, each at most once.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  // Nothing of a source that is not blocked went missing; every frame that
  // did is a blocked address's, and was counted.
  std::vector<bool> handed(sources.size(), false);
  for (std::size_t i : seen) handed[i] = true;
  std::size_t blockedFrames = 0, blockedHanded = 0;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const bool isBlocked = sources[i] == kBlockedA || sources[i] == kBlockedB;
    if (!isBlocked) {
      ASSERT_TRUE(handed[i]) << "frame " << i << " of a source that is not blocked was lost";
    }
    blockedFrames += isBlocked;
    blockedHanded += isBlocked && handed[i];
  }
  EXPECT_EQ(counters.shed, blockedFrames - blockedHanded);
  std::cout << counters.shed << " of " << blockedFrames << " blocked frames shed\n";
  EXPECT_GT(counters.shed, blockedFrames / 10);
  EXPECT_EQ(counters.kernelDrops, 0u);
}

// A scanner just blocked, with a few attempts still in flight, keeps them
// all in the log while a blocked flood is shed around them: each blocked
// address's first repeats behind a full queue wait, only the rest are shed.
TEST_F(Overload, FirstRepeatsOfEachBlockedAddressAreKept) {
  std::vector<std::uint32_t> sources(20'000, kBlockedA);
  for (std::size_t i = 0; i < 10; ++i) sources[10'000 + i * 500] = kBlockedB;
  write(sources);
  BlockedSet blocked;
  blocked.mark(kBlockedA);
  blocked.mark(kBlockedB);
  CaptureCounters counters;
  const std::vector<std::size_t> seen = consume(&blocked, counters);
  std::size_t fromB = 0;
  for (std::size_t i : seen) fromB += sources[i] == kBlockedB;
  EXPECT_EQ(fromB, 10u);
  EXPECT_EQ(counters.shed, sources.size() - seen.size());
  EXPECT_GT(counters.shed, 2'000u);  // A's flood, beyond its allowance, was shed
}

// Without a set the reader waits, as before: nothing is lost, however slow.
TEST_F(Overload, WithoutABlockedSetNothingIsShed) {
  std::vector<std::uint32_t> sources(5000, kBlockedA);
  write(sources);
  CaptureCounters counters;
  const std::vector<std::size_t> seen = consume(nullptr, counters);
  EXPECT_EQ(seen.size(), sources.size());
  EXPECT_EQ(counters.shed, 0u);
}

// ---------------------------------------------------------------------------
// The operator's lines.

TEST(CaptureLossReport, LogsWhatWasAddedSinceTheLastTickOnlyWhenNonZero) {
  test::RecordingWriter writer;
  EventLogger logger(writer);
  CaptureLossReport report;
  const char* kShed =
      "Not logged: %d connection attempts from already blocked addresses, shed while the packet queue was full";
  const char* kDropped = "Not seen: %d packets dropped by the kernel before capture (capture buffer full)";
  auto line = [](const char* format, int n) {
    char buf[200];
    std::snprintf(buf, sizeof buf, format, n);
    return std::string(buf);
  };

  report.logSince({0, 0}, logger);
  EXPECT_THAT(writer.messages(), IsEmpty());
  report.logSince({5, 0}, logger);
  EXPECT_THAT(writer.messages(), ElementsAre(line(kShed, 5)));
  writer.clear();
  report.logSince({5, 0}, logger);  // nothing new
  EXPECT_THAT(writer.messages(), IsEmpty());
  report.logSince({7, 12}, logger);
  EXPECT_THAT(writer.messages(), ElementsAre(line(kShed, 2), line(kDropped, 12)));
  writer.clear();
  report.logSince({7, 4'000'000'012ULL}, logger);
  EXPECT_THAT(writer.messages(),
              ElementsAre("Not seen: 4000000000 packets dropped by the kernel before capture (capture buffer full)"));
  writer.clear();
  // A capture opened since starts its counts again: all of them are new.
  report.logSince({3, 0}, logger);
  EXPECT_THAT(writer.messages(), ElementsAre(line(kShed, 3)));
}

}  // namespace
}  // namespace tw
