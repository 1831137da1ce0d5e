// Live capture: the libpcap handle with its kernel filter and ring, the
// packet-reading thread that decodes every frame in libpcap's buffer, and the
// bounded queue that hands the decoded packets to the capture thread in arrival
// order. CaptureHandle is shared between the capture thread (reads through the
// queue) and the main thread (close() at shutdown, counters() on a tick);
// PacketQueue has exactly one producer and one consumer thread.
#pragma once

#include <pcap/pcap.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/result.h"
#include "common/thread_annotations.h"
#include "detect/blocked_set.h"
#include "detect/decoder.h"

namespace tw {

// Packets waiting for the capture thread while it runs a block step; beyond
// this the reader sheds blocked addresses' frames or waits, and the kernel
// ring absorbs the overflow.
inline constexpr std::size_t kQueueCapacity = 1000;
// Read timeout given to libpcap. With TPACKET_V3 it is also the kernel's
// block timeout, so a lone frame reaches us at most this late.
inline constexpr int kReadTimeoutMs = 10;
// Kernel ring of the live capture: at least one second of a SYN flood at
// 300,000 frames/s, so a block step (tens of ms) or a burst of log writes
// loses nothing. libpcap's TPACKET_V3 ring spends 210-240 bytes on a small
// frame (packet header, link address, room to put a VLAN tag back, the
// frame, alignment, and blocks the read timeout hands over part full).
// Measured on a veth with nothing reading: 72 MiB held 331,787 54-byte SYNs
// and 319,337 76-byte SYNs (libpcap's default 2 MiB: 10,255). The ring is
// mapped into the process when the capture opens, so it counts in full
// towards RSS from the start.
inline constexpr int kCaptureBufferBytes = 72 << 20;
// The filter of the live capture, run in the kernel: only IPv4 TCP segments
// with SYN set and ACK clear that are not fragments (neither more-fragments
// nor an offset: the decoder takes no TCP layer from any fragment) reach the
// reading thread, so the host's established traffic costs no copy and no
// wake-up. Nothing else is judged here: IPv4 options move the TCP header
// with the header length, a TCP header too short for its flags byte is left
// out (its flags count as clear), and a data offset below 5 still passes.
// The link test is libpcap's "ip", the same as in "tcp": a VLAN tag the
// kernel took out of the frame (a live device) is not seen, a tag still in
// the frame (a capture file, an inner tag) fails it, as with "tcp"; on the
// "any" device the cooked header's protocol field is what is tested.
inline constexpr const char* kConnectionAttemptFilter =
    "ip and ip[6:2] & 0x3fff = 0 and tcp[tcpflags] & (tcp-syn|tcp-ack) = tcp-syn";
// Ignored destination ports (runs of them as ranges) and whitelisted sources
// left out by the filter too, when there are at most this many terms; with
// more, the filter is kConnectionAttemptFilter alone and detection's own
// checks do the rest, as they always do.
inline constexpr std::size_t kMaxFilterTerms = 256;

// kConnectionAttemptFilter that also leaves out SYNs to `ignoredPorts` and
// from `whitelistedIPs`. A whitelist entry is compared as text, exactly as
// written, with the canonical dotted decimal of a source, so only canonical
// entries can ever match, and only those go into the filter.
std::string connectionAttemptFilter(const std::set<std::int64_t>& ignoredPorts,
                                    const std::set<std::string>& whitelistedIPs);
// Pause after a libpcap read error (a device that went away) before retrying,
// so a dead device costs a wake-up every 5 ms rather than a spinning core.
inline constexpr std::chrono::milliseconds kReadErrorBackoff{5};
// The consumer hands slots back to the reader in runs of this many, so a busy
// consumer publishes its position once per run, not once per packet.
inline constexpr std::size_t kQueueReleaseBatch = 64;
// The reader wakes a sleeping consumer once this many packets wait, and no
// packet waits unannounced longer than kConsumerWakeDelay (the kernel's own
// block timeout): waking a sleeping thread costs tens of microseconds, more
// than handling hundreds of frames, so sparse SYNs in heavy traffic share one.
inline constexpr std::size_t kConsumerWakeBatch = 256;
inline constexpr std::chrono::milliseconds kConsumerWakeDelay{10};
// With the queue full, the reader goes on reading this many frames at a time
// to drop those of blocked addresses, until one must wait for room.
inline constexpr int kShedReadBatch = 256;
// How often the reader asks libpcap for the kernel's drop count while frames
// flow (and once more whenever it goes to sleep): a system call each time.
inline constexpr std::chrono::milliseconds kStatsInterval{250};

// One preallocated queue slot: what detection needs of a frame, decoded on
// libpcap's buffer before the reader lets go of it (32 bytes, two to a cache
// line, read in sequence). The frame bytes themselves are never kept.
struct PacketSlot {
  DecodedPacket decoded;
  std::uint32_t capLen = 0;
  std::uint32_t wireLen = 0;
};

// Bounded single-producer single-consumer FIFO over preallocated slots.
// Indices are published with atomics; a side only takes the mutex to sleep
// (consumer on empty, producer on full) or to wake a side that sleeps, so a
// steady stream costs no lock and no wake-up per packet.
class PacketQueue {
 public:
  explicit PacketQueue(std::size_t capacity = kQueueCapacity);
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Producer. Returns the number of free slots, or 0 once cancel() was
  // called. When the queue is full it waits, until a quarter of it is free.
  std::size_t waitForRoom();
  // Producer. The number of free slots now, without waiting.
  std::size_t room() const {
    return capacity_ - static_cast<std::size_t>(tail_ - releasedHead_.load(std::memory_order_acquire));
  }
  // The i-th free slot after the last published one (i < waitForRoom()).
  PacketSlot& freeSlot(std::size_t i) { return slots_[(tail_ + i) % capacity_]; }
  // Makes the next n filled slots visible to the consumer and, if `wake`,
  // wakes it should it sleep. Unwoken packets wait for a later wake-up.
  void publish(std::size_t n, bool wake = true);
  // Wakes the consumer if it sleeps (after publishes that did not).
  void wakeConsumer();
  // No more packets: the consumer drains what is queued, then front() ends.
  void close();

  // Any thread: a producer waiting for room gives up (shutdown).
  void cancel();

  // Consumer. The oldest queued packet, waiting while the queue is empty;
  // nullptr once the queue is closed and drained.
  const PacketSlot* front();
  // Done with the packet front() returned.
  void pop();

 private:
  void releaseConsumed();

  const std::size_t capacity_;
  const std::size_t refillRoom_;  // a full queue wakes its producer at this much room
  std::unique_ptr<PacketSlot[]> slots_;

  // Consumer-owned.
  alignas(64) std::uint64_t head_ = 0;
  std::uint64_t seenTail_ = 0;
  std::size_t unreleased_ = 0;
  // Producer-owned.
  alignas(64) std::uint64_t tail_ = 0;

  // Shared.
  alignas(64) std::atomic<std::uint64_t> publishedTail_{0};
  alignas(64) std::atomic<std::uint64_t> releasedHead_{0};
  std::atomic<bool> consumerSleeping_{false};
  std::atomic<bool> producerSleeping_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
};

// What the capture lost, counted since it opened.
struct CaptureCounters {
  // Connection attempts from blocked addresses that the reader dropped
  // because the queue was full.
  std::uint64_t shed = 0;
  // Frames the kernel dropped because the capture's ring was full
  // (libpcap's ps_drop; a capture file has none).
  std::uint64_t kernelDrops = 0;
};

// Owns the pcap_t, the reading thread and its queue. The reader holds
// readMu_ for each libpcap call (and for the wait on the descriptor); close()
// wakes it through an eventfd, takes readMu_ and closes libpcap once.
class CaptureHandle {
 public:
  // Opens `device` live (kSnapLenBytes, promiscuous off, kReadTimeoutMs,
  // a kCaptureBufferBytes ring) in non-blocking mode. Errors read as
  // pcap_open_live's would: "error opening device <name>: <libpcap's text>".
  static Result<std::shared_ptr<CaptureHandle>> openLive(const std::string& device);
  // Reads a capture file; its end is the end of input.
  static Result<std::shared_ptr<CaptureHandle>> openOffline(const std::string& path);

  ~CaptureHandle();
  CaptureHandle(const CaptureHandle&) = delete;
  CaptureHandle& operator=(const CaptureHandle&) = delete;

  // Compiles `expression` (optimised, under a process-wide lock) with the
  // netmask of the device, or the unknown netmask, and installs it.
  Status setFilter(const char* expression) TW_EXCLUDES(readMu_);
  // pcap_datalink in 8 bits, as the decoder takes it.
  std::uint8_t linkType() const { return linkType_; }

  // Packets for which `keep` says false are dropped by the reading thread
  // after decoding instead of being queued: the consumer's own first checks,
  // run early so traffic that can never count costs no hand-over. Set before
  // startReader; `keep` must be safe to call from the reading thread.
  using KeepFn = bool (*)(const void* context, const DecodedPacket& packet);
  void setKeep(KeepFn keep, const void* context) {
    keep_ = keep;
    keepContext_ = context;
  }

  // With a set given, the reader does not wait while the queue is full: it
  // goes on reading and drops the frames that `keep` passes and whose IPv4
  // source is in the set, counting them, until a frame of any other address
  // comes; only that one waits for room, ahead of everything after it. Set
  // before startReader; the set must outlive the reading thread.
  void setBlocked(const BlockedSet* blocked) { blocked_ = blocked; }

  // Any thread: what was lost so far. The kernel's count is read by the
  // reader every kStatsInterval while frames flow and whenever it goes idle,
  // so it may trail by that much, or by the time the reader waits for room.
  CaptureCounters counters() const {
    return {shed_.load(std::memory_order_relaxed), kernelDrops_.load(std::memory_order_relaxed)};
  }

  // Starts the reading thread; it closes queue() when it ends.
  void startReader();
  // Waits for the reading thread to end.
  void joinReader();
  PacketQueue& queue() { return *queue_; }

  // Stop flag, wake the reader, then pcap_close once the reader let go.
  // Overlapping calls wait for each other; later calls do nothing.
  void close() TW_EXCLUDES(closeMu_, readMu_);

 private:
  CaptureHandle(pcap_t* pcap, std::string device, bool offline);
  Status init() TW_EXCLUDES(readMu_);
  void readLoop() TW_EXCLUDES(readMu_);
  // Waits for the capture descriptor or the stop eventfd, at most
  // `timeoutMs` (-1: no limit); false on timeout. Called under readMu_.
  bool waitReadable(int timeoutMs);
  // pcap_stats into kernelDrops_. Reading thread, under readMu_.
  void readStats() TW_REQUIRES(readMu_);
  // libpcap's callback: runs inside pcap_dispatch, so under readMu_, which
  // the analysis cannot see through the C library.
  static void onPacket(u_char* user, const pcap_pkthdr* header, const u_char* bytes)
      TW_NO_THREAD_SAFETY_ANALYSIS;

  const std::string device_;
  const bool offline_;
  std::uint8_t linkType_ = 0;
  int selectableFd_ = -1;
  int stopFd_ = -1;  // eventfd written by close()

  std::atomic<bool> stop_{false};
  Mutex closeMu_;  // serialises close() calls
  Mutex readMu_;   // held by whoever calls into libpcap
  pcap_t* pcap_ TW_GUARDED_BY(readMu_) = nullptr;  // nullptr once closed

  // Filled by onPacket during one pcap_dispatch (reading thread only).
  std::size_t batchRoom_ = 0;
  std::size_t batchFilled_ = 0;
  std::size_t unwoken_ = 0;  // published since the consumer was last woken
  std::chrono::steady_clock::time_point unwokenSince_;
  KeepFn keep_ = nullptr;
  const void* keepContext_ = nullptr;
  const BlockedSet* blocked_ = nullptr;
  RepeatAllowance repeats_;  // reading thread only
  // The frame that found the queue full and may not be dropped: it goes into
  // the first slot that frees up (reading thread only).
  PacketSlot held_;
  bool holding_ = false;
  std::uint32_t lastPsDrop_ = 0;  // libpcap's 32-bit count, as last read
  std::chrono::steady_clock::time_point statsDue_;

  std::atomic<std::uint64_t> shed_{0};         // written by the reader only
  std::atomic<std::uint64_t> kernelDrops_{0};  // written by the reader only

  std::unique_ptr<PacketQueue> queue_;
  std::thread reader_;
};

}  // namespace tw
