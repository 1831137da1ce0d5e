// Shared pieces of the capture tests: crafted frames, a recording log
// writer, a settable clock and a firewall that records what it was asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "detect/decoder.h"
#include "enforce/firewall.h"
#include "eventlog/event_logger.h"

namespace tw::test {

// The first octet lands in the top byte, so ip4(10, 0, 0, 7) is 0x0A000007 and adding 1 gives the
// next address. put32 writes it back out in network byte order.
constexpr std::uint32_t ip4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// The defaults describe a TCP SYN without payload. With ipv6 set, src, dst and fragment are
// ignored, as ipPacket then uses fixed addresses.
struct FrameShape {
  std::uint32_t src = ip4(198, 51, 100, 2);
  std::uint32_t dst = ip4(198, 51, 100, 1);
  std::uint16_t srcPort = 40000;
  std::uint16_t dstPort = 8080;
  std::uint8_t flags = tcpflag::kSyn;
  std::uint16_t fragment = 0;  // IPv4 flags+offset field (0x2000: more fragments)
  std::uint8_t protocol = 6;   // 6 TCP, 17 UDP
  bool ipv6 = false;
  std::size_t payloadBytes = 0;
};

// Writes the high byte first, as network headers need. The vector must already hold at + 2 bytes;
// nothing is grown here.
inline void put16(std::vector<std::uint8_t>& v, std::size_t at, std::uint16_t x) {
  v[at] = static_cast<std::uint8_t>(x >> 8);
  v[at + 1] = static_cast<std::uint8_t>(x);
}
inline void put32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
  put16(v, at, static_cast<std::uint16_t>(x >> 16));
  put16(v, at + 2, static_cast<std::uint16_t>(x));
}

// The IP packet (no link header) described by `s`.
inline std::vector<std::uint8_t> ipPacket(const FrameShape& s) {
  // A TCP header without options takes 20 bytes; every other protocol gets the 8 of a UDP header.
  // A bare SYN over IPv4 thus makes a 40-byte packet.
  const std::size_t l4 = (s.protocol == 6 ? 20 : 8) + s.payloadBytes;
  std::vector<std::uint8_t> p;
  std::size_t t;
  if (s.ipv6) {
    // Zero-filled, so whatever is not set below, checksums and payload included, stays zero.
    p.assign(40 + l4, 0);
    p[0] = 0x60;
    // IPv6 counts only what follows its 40-byte header, while the IPv4 length below covers the
    // whole packet.
    put16(p, 4, static_cast<std::uint16_t>(l4));
    p[6] = s.protocol;
    p[7] = 64;
    p[8] = 0x20;  // 2001:db8::2 -> 2001:db8::1
    p[9] = 0x01;
    p[10] = 0x0d;
    p[11] = 0xb8;
    p[23] = 2;
    p[24] = 0x20;
    p[25] = 0x01;
    p[26] = 0x0d;
    p[27] = 0xb8;
    p[39] = 1;
    t = 40;
  } else {
    p.assign(20 + l4, 0);
    // Version 4 and a header of five 32-bit words, which is why the transport header starts at
    // offset 20.
    p[0] = 0x45;
    put16(p, 2, static_cast<std::uint16_t>(p.size()));
    put16(p, 6, s.fragment);
    p[8] = 64;
    p[9] = s.protocol;
    put32(p, 12, s.src);
    put32(p, 16, s.dst);
    t = 20;
  }
  put16(p, t, s.srcPort);
  put16(p, t + 2, s.dstPort);
  if (s.protocol == 6) {
    p[t + 12] = 0x50;  // data offset 5
    p[t + 13] = s.flags;
    put16(p, t + 14, 64240);
  } else {
    // The UDP length includes its own 8-byte header: 10 payload bytes give 18.
    put16(p, t + 4, static_cast<std::uint16_t>(l4));
  }
  return p;
}

// An Ethernet frame carrying ipPacket(s).
inline std::vector<std::uint8_t> ethernetFrame(const FrameShape& s) {
  std::vector<std::uint8_t> f(14, 0);
  f[0] = 0x02;
  f[6] = 0x02;
  f[11] = 1;
  put16(f, 12, s.ipv6 ? 0x86dd : 0x0800);
  std::vector<std::uint8_t> ip = ipPacket(s);
  f.insert(f.end(), ip.begin(), ip.end());
  return f;
}

// Collects every finished line; thread-safe like the real log file.
class RecordingWriter final : public LineWriter {
 public:
  Result<std::size_t> Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    std::string l(line);
    // Drops one trailing newline so tests can compare bare text; the returned size still counts
    // it, as the whole line was taken.
    if (!l.empty() && l.back() == '\n') l.pop_back();
    lines_.push_back(std::move(l));
    return line.size();
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::size_t count(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    for (const auto& l : lines_) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class FakeClock final : public Clock {
 public:
  // Monotonic time starts at 1000 hours whatever the wall time, so tests can subtract long
  // intervals without going below zero.
  explicit FakeClock(std::chrono::system_clock::time_point wall)
      : t_{wall, std::chrono::steady_clock::time_point(std::chrono::hours(1000))} {}
  Timestamp now() const override {
    std::lock_guard lock(mu_);
    return t_;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    // The cast is needed because the system clock may tick more coarsely than nanoseconds. Both
    // times move under one lock, so now() never returns a half-advanced pair.
    t_.wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    t_.mono += d;
  }

 private:
  mutable std::mutex mu_;
  Timestamp t_;
};

// Records calls, logs a marker line so tests see where the block step ran,
// and can let time pass during it (a real block step takes a while).
class FakeFirewall final : public Firewall {
 public:
  explicit FakeFirewall(FakeClock* clock = nullptr, std::chrono::nanoseconds blockTakes = {})
      : clock_(clock), blockTakes_(blockTakes) {}
  // Stays false even after blockIP, so a caller that asks first is never told an address is
  // already blocked.
  bool isIPBlocked(std::string_view) override { return false; }
  void blockIP(std::string_view ip, EventLogger& logger) override {
    {
      // The lock covers just the list and is released before the logger and the clock are called,
      // so neither runs while it is held.
      std::lock_guard lock(mu_);
      blocked_.emplace_back(ip);
    }
    logger.print("fake block %.*s", static_cast<int>(ip.size()), ip.data());
    if (clock_ != nullptr) clock_->advance(blockTakes_);
  }
  void unblockIP(std::string_view ip, EventLogger&) override {
    std::lock_guard lock(mu_);
    unblocked_.emplace_back(ip);
  }
  std::vector<std::string> blocked() const {
    std::lock_guard lock(mu_);
    return blocked_;
  }
  std::vector<std::string> unblocked() const {
    std::lock_guard lock(mu_);
    return unblocked_;
  }

 private:
  FakeClock* clock_;
  std::chrono::nanoseconds blockTakes_;
  mutable std::mutex mu_;
  std::vector<std::string> blocked_;
  std::vector<std::string> unblocked_;
};

}  // namespace tw::test
