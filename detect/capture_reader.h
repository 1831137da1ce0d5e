// The reading side of a capture: libpcap reads, decoding on libpcap's buffer,
// the keep test, shedding while the queue is full, and the kernel's drop
// count. It needs only an open pcap handle, the queue it fills, its options
// and the counters it writes, so it runs wherever the handle is: on a thread
// of the process that opened it, or in a process of its own.
//
// One thread runs a CaptureReader; the queue's consumer and the counters'
// readers are other threads. Nothing else may call into the pcap handle while
// it runs.
#pragma once

#include <pcap/pcap.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "detect/blocked_set.h"
#include "detect/decoder.h"
#include "detect/packet_queue.h"

namespace tw {

// What the reader is told when it starts.
struct ReaderOptions {
  // Packets for which `keep` says false are dropped after decoding instead
  // of being queued: the consumer's own first checks, run early so traffic
  // that can never count costs no hand-over. Called on the reading thread.
  using KeepFn = bool (*)(const void* context, const DecodedPacket& packet);
  KeepFn keep = nullptr;
  const void* keepContext = nullptr;
  // With a set given, the reader does not wait while the queue is full: it
  // goes on reading and drops the frames that `keep` passes and whose IPv4
  // source is in the set, counting them, until a frame of any other address
  // comes; only that one waits for room, ahead of everything after it. The
  // set must outlive the reader.
  const BlockedSet* blocked = nullptr;
  // Optional: called on the reading thread before every read, with `woken`
  // true once `wakeFd` became readable while the reader waited; what the
  // owner of the reader asks of it between reads (the confined reader's
  // filter swap). Must not block.
  using BetweenReadsFn = void (*)(void* context, bool woken);
  BetweenReadsFn betweenReads = nullptr;
  void* betweenReadsContext = nullptr;
  int wakeFd = -1;  // waited on with the capture, live only; -1: none
};

// What the capture lost, counted since it opened.
struct CaptureCounters {
  // Connection attempts from blocked addresses that the reader dropped
  // because the queue was full.
  std::uint64_t shed = 0;
  // Frames the kernel dropped because the capture's ring was full
  // (libpcap's ps_drop; a capture file has none).
  std::uint64_t kernelDrops = 0;
  // Frames the kernel filter passed to the capture, the dropped ones
  // included (libpcap's ps_recv): what a source left out by the filter
  // never adds to.
  std::uint64_t captured = 0;
};

// The counters as the reader writes them and any thread reads them.
struct ReaderCounters {
  std::atomic<std::uint64_t> shed{0};         // written by the reader only
  std::atomic<std::uint64_t> kernelDrops{0};  // written by the reader only
  std::atomic<std::uint64_t> captured{0};     // written by the reader only

  CaptureCounters load() const {
    return {shed.load(std::memory_order_relaxed), kernelDrops.load(std::memory_order_relaxed),
            captured.load(std::memory_order_relaxed)};
  }
};

// The open capture as the reader uses it.
struct CaptureSource {
  pcap_t* pcap = nullptr;
  std::uint8_t linkType = 0;  // pcap_datalink in 8 bits, as the decoder takes it
  bool offline = false;       // a capture file: its end is the end of input
  int selectableFd = -1;      // live only: non-blocking, waited on with poll()
  int stopFd = -1;            // readable once the reader is to stop
};

class CaptureReader {
 public:
  // The queue's cancel() (with `source.stopFd` made readable) ends the
  // reader at its next step, a wait for room included.
  CaptureReader(const CaptureSource& source, PacketQueue& queue, const ReaderOptions& options,
                ReaderCounters& counters);
  CaptureReader(const CaptureReader&) = delete;
  CaptureReader& operator=(const CaptureReader&) = delete;

  // Reads until the end of the file, stop or cancel, then closes the queue.
  void run();

 private:
  enum class Read { kPackets, kIdle, kError, kEnd };

  // A frame of a blocked source (IPv4 address, or IPv6 unit) whose repeat
  // allowance is used up: one the full queue may shed.
  bool isSpentRepeat(const DecodedPacket& decoded);
  // How many frames the next read may queue; false to end.
  bool findRoom(std::size_t& room);
  // One pcap_dispatch into the free slots (after the held frame, if any).
  Read readBatch(std::size_t room);
  // Nothing came: announce what waits unannounced once its delay is over,
  // then sleep until traffic or stop; false to end.
  bool waitForTraffic();
  // Hands the batch over, waking the consumer when enough waited or long
  // enough.
  void publishBatch();
  // After a read error: retry after a pause, which stop cuts short.
  void backOff();
  // Waits for the capture descriptor or the stop descriptor, at most
  // `timeoutMs` (-1: no limit); false on timeout.
  bool waitReadable(int timeoutMs);
  void flushWakeUp();
  // pcap_stats into the kernel drop and captured counters.
  void readStats();
  void onPacket(const pcap_pkthdr* header, const u_char* bytes);
  static void onPacketThunk(u_char* user, const pcap_pkthdr* header, const u_char* bytes);

  const CaptureSource source_;
  PacketQueue& queue_;
  const ReaderOptions options_;
  ReaderCounters& counters_;
  const std::size_t wakeBatch_;

  // Filled by onPacket during one pcap_dispatch.
  std::size_t batchRoom_ = 0;
  std::size_t batchFilled_ = 0;
  std::size_t unwoken_ = 0;  // published since the consumer was last woken
  std::chrono::steady_clock::time_point unwokenSince_;
  RepeatAllowance repeats_;
  // The frame that found the queue full and may not be dropped: it goes into
  // the first slot that frees up.
  PacketSlot held_;
  bool holding_ = false;
  bool woken_ = false;             // options_.wakeFd was readable at the last wait
  std::uint32_t lastPsDrop_ = 0;  // libpcap's 32-bit count, as last read
  std::uint32_t lastPsRecv_ = 0;  // the same
  std::chrono::steady_clock::time_point statsDue_;
};

}  // namespace tw
