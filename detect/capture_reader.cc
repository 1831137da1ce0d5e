#include "detect/capture_reader.h"

#include <poll.h>

#include <algorithm>
#include <span>

namespace tw {

namespace {

// Pause after a libpcap read error (a device that went away) before retrying,
// so a dead device costs a wake-up every 5 ms rather than a spinning core.
constexpr std::chrono::milliseconds kReadErrorBackoff{5};
// The reader wakes a sleeping consumer once this many packets wait, and no
// packet waits unannounced longer than kConsumerWakeDelay (the kernel's own
// block timeout): waking a sleeping thread costs tens of microseconds, more
// than handling hundreds of frames, so sparse SYNs in heavy traffic share one.
constexpr std::size_t kConsumerWakeBatch = 256;
constexpr std::chrono::milliseconds kConsumerWakeDelay{10};
// With the queue full, the reader goes on reading this many frames at a time
// to drop those of blocked addresses, until one must wait for room.
constexpr int kShedReadBatch = 256;
// How often the reader asks libpcap for the kernel's drop count while frames
// flow (and once more whenever it goes to sleep): a system call each time.
constexpr std::chrono::milliseconds kStatsInterval{250};

}  // namespace

CaptureReader::CaptureReader(const CaptureSource& source, PacketQueue& queue, const ReaderOptions& options,
                             ReaderCounters& counters)
    : source_(source),
      queue_(queue),
      options_(options),
      counters_(counters),
      wakeBatch_(std::min(kConsumerWakeBatch, queue.capacity())),
      repeats_(options.blocked != nullptr && options.blocked->holdsIpv6()) {}

void CaptureReader::run() {
  for (;;) {
    if (options_.betweenReads != nullptr) {
      options_.betweenReads(options_.betweenReadsContext, woken_);
      woken_ = false;
    }
    std::size_t room = 0;
    if (!findRoom(room)) break;
    if (queue_.cancelled()) break;
    const Read read = readBatch(room);
    if (read == Read::kEnd) break;
    if (read == Read::kIdle) {
      if (!waitForTraffic()) break;
      continue;
    }
    publishBatch();
    if (read == Read::kError) {
      if (source_.offline) break;
      backOff();
    }
  }
  queue_.close();
}

bool CaptureReader::findRoom(std::size_t& room) {
  if (holding_) {
    // A frame that may not be dropped waits for room; the kernel's ring
    // takes what comes meanwhile, so its count is brought up to date first.
    readStats();
    queue_.wakeConsumer();
    room = queue_.waitForRoom();
    return room != 0;
  }
  if (options_.blocked != nullptr) {
    room = queue_.room();
    // Full: the consumer must be awake to make room again.
    if (room == 0) queue_.wakeConsumer();
    return true;
  }
  room = queue_.waitForRoom();
  return room != 0;
}

CaptureReader::Read CaptureReader::readBatch(std::size_t room) {
  batchRoom_ = room;
  batchFilled_ = 0;
  if (holding_) {
    queue_.freeSlot(batchFilled_++) = held_;
    holding_ = false;
  }
  if (!source_.offline && std::chrono::steady_clock::now() >= statsDue_) readStats();
  // Never more frames than free slots, unless the queue is full, which only
  // a blocked set lets the reader read on (to shed) instead of wait.
  const std::size_t toRead = batchRoom_ - batchFilled_;
  int n = pcap_dispatch(source_.pcap, toRead > 0 ? static_cast<int>(toRead) : kShedReadBatch,
                        &CaptureReader::onPacketThunk, reinterpret_cast<u_char*>(this));
  // Only onPacket breaks the loop, when it holds a frame; a break asked for
  // on the last frame of a read ends the next read at once instead. Neither
  // is the end of input.
  const bool broke = n == PCAP_ERROR_BREAK;
  if (broke) n = 0;
  if (n == 0 && !broke && batchFilled_ == 0 && !holding_) return source_.offline ? Read::kEnd : Read::kIdle;
  return n < 0 ? Read::kError : Read::kPackets;
}

bool CaptureReader::waitForTraffic() {
  // Packets still unannounced: give the network until their wake-up delay is
  // over to bring more, then announce them; with none, sleep until traffic
  // or stop.
  int timeoutMs = -1;
  if (unwoken_ > 0) {
    const auto left = kConsumerWakeDelay - (std::chrono::steady_clock::now() - unwokenSince_);
    timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    if (timeoutMs <= 0) {
      flushWakeUp();
      timeoutMs = -1;
    }
  }
  if (timeoutMs < 0) readStats();  // the last drops of a burst, before sleeping
  if (!waitReadable(timeoutMs)) flushWakeUp();
  // Woken for shutdown: end now.
  return !queue_.cancelled();
}

void CaptureReader::publishBatch() {
  if (batchFilled_ > 0 || unwoken_ > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (unwoken_ == 0) unwokenSince_ = now;
    unwoken_ += batchFilled_;
    // However steadily frames trickle in, none waits unannounced for longer
    // than the wake-up delay; that includes a stream of frames the keep test
    // drops, which never lets a read come back empty.
    if (now - unwokenSince_ >= kConsumerWakeDelay) unwoken_ = wakeBatch_;
  }
  const bool wake = unwoken_ >= wakeBatch_;
  queue_.publish(batchFilled_, wake);
  if (wake) unwoken_ = 0;
}

void CaptureReader::backOff() {
  // A read error (the device went away, say): retry every 5 ms, silently,
  // until shutdown; the stop descriptor cuts the pause short.
  flushWakeUp();
  pollfd stop{source_.stopFd, POLLIN, 0};
  (void)::poll(&stop, 1, static_cast<int>(kReadErrorBackoff.count()));
}

void CaptureReader::flushWakeUp() {
  if (unwoken_ > 0) queue_.wakeConsumer();
  unwoken_ = 0;
}

bool CaptureReader::waitReadable(int timeoutMs) {
  pollfd fds[3] = {{source_.selectableFd, POLLIN, 0}, {source_.stopFd, POLLIN, 0}, {options_.wakeFd, POLLIN, 0}};
  const int rc = ::poll(fds, options_.wakeFd >= 0 ? 3 : 2, timeoutMs);
  if (rc == 0) return false;
  if (rc > 0 && options_.wakeFd >= 0 && (fds[2].revents & POLLIN) != 0) woken_ = true;
  if (rc > 0 && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && fds[1].revents == 0) {
    // A device in error stays "readable"; back off as after a read error
    // instead of spinning between poll and an empty read.
    pollfd stop{source_.stopFd, POLLIN, 0};
    (void)::poll(&stop, 1, static_cast<int>(kReadErrorBackoff.count()));
  }
  return true;
}

void CaptureReader::readStats() {
  if (source_.offline) return;
  pcap_stat stats{};
  if (pcap_stats(source_.pcap, &stats) != 0) return;
  // libpcap counts in 32 bits; the difference is right across a wrap.
  const std::uint32_t delta = stats.ps_drop - lastPsDrop_;
  lastPsDrop_ = stats.ps_drop;
  counters_.kernelDrops.store(counters_.kernelDrops.load(std::memory_order_relaxed) + delta,
                              std::memory_order_relaxed);
  const std::uint32_t received = stats.ps_recv - lastPsRecv_;
  lastPsRecv_ = stats.ps_recv;
  counters_.captured.store(counters_.captured.load(std::memory_order_relaxed) + received,
                           std::memory_order_relaxed);
  statsDue_ = std::chrono::steady_clock::now() + kStatsInterval;
}

void CaptureReader::onPacketThunk(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
  reinterpret_cast<CaptureReader*>(user)->onPacket(header, bytes);
}

void CaptureReader::onPacket(const pcap_pkthdr* header, const u_char* bytes) {
  // libpcap's buffer holds the frame only until its next read: decode it
  // here, and keep only the decode.
  const std::uint32_t capLen = std::min<std::uint32_t>(header->caplen, kSnapLenBytes);
  DecodedPacket decoded = decodeFrame(std::span<const std::uint8_t>(bytes, capLen), source_.linkType);
  decoded.truncated = capLen < header->len;
  if (options_.keep != nullptr && !options_.keep(options_.keepContext, decoded)) return;

  if (batchFilled_ < batchRoom_) {
    PacketSlot& slot = queue_.freeSlot(batchFilled_++);
    slot.decoded = decoded;
    slot.capLen = capLen;
    slot.wireLen = header->len;
    return;
  }
  // The queue is full. A repeat from a blocked address that has used its
  // allowance is dropped; any other frame waits for room, and so does
  // everything behind it.
  if (isSpentRepeat(decoded)) {
    counters_.shed.store(counters_.shed.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return;
  }
  held_.decoded = decoded;
  held_.capLen = capLen;
  held_.wireLen = header->len;
  holding_ = true;
  pcap_breakloop(source_.pcap);
}

bool CaptureReader::isSpentRepeat(const DecodedPacket& decoded) {
  if (options_.blocked == nullptr) return false;
  if (decoded.hasIpv4) return options_.blocked->contains(decoded.ipv4Src) && !repeats_.spend(decoded.ipv4Src);
  // An IPv6 source is blocked as the unit that holds it, whatever its length.
  Unit unit;
  if (decoded.hasIpv6 && options_.blocked->holdsIpv6() && options_.blocked->findIpv6(decoded.ipv6Src, unit))
    return !repeats_.spend(unit);
  return false;
}

}  // namespace tw
