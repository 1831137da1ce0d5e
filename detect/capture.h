// Live capture: the libpcap handle with its kernel filter and ring, and the
// packet-reading thread (detect/capture_reader.h) that fills the packet queue
// (detect/packet_queue.h) the capture thread drains. CaptureHandle is shared
// between the capture thread (opens it, installs the filter, starts the
// reader, reads through the queue) and the main thread (close() at shutdown,
// counters() on a tick, replaceFilter() on a reload).
#pragma once

#include <pcap/pcap.h>
// After libpcap's header, whose BPF macros it then leaves alone.
#include <linux/filter.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "common/result.h"
#include "common/shared_mapping.h"
#include "common/thread_annotations.h"
#include "detect/capture_reader.h"
#include "detect/filter_request.h"
#include "detect/packet_queue.h"
#include "detect/reader_confinement.h"

namespace tw {

// Owns the pcap_t, the reading thread and its queue. While the reader runs,
// it alone calls into libpcap; close() wakes it through an eventfd, waits for
// it to let go and then closes libpcap, once.
class CaptureHandle {
 public:
  // Opens `device` live (kSnapLenBytes, promiscuous off, a 10 ms read
  // timeout, a ring of tens of MiB) in non-blocking mode. Errors read as
  // pcap_open_live's would: "error opening device <name>: <libpcap's text>".
  static Result<std::shared_ptr<CaptureHandle>> openLive(const std::string& device);
  // Reads a capture file; its end is the end of input.
  static Result<std::shared_ptr<CaptureHandle>> openOffline(const std::string& path);

  ~CaptureHandle();
  CaptureHandle(const CaptureHandle&) = delete;
  CaptureHandle& operator=(const CaptureHandle&) = delete;

  // Compiles `expression` (optimised, under a process-wide lock) with the
  // netmask of the device, or the unknown netmask, and installs it. Before
  // startReader.
  Status setFilter(const char* expression) TW_EXCLUDES(stateMu_);
  // While the reader runs: compiles `expression` as setFilter does and puts
  // it in the kernel in place of the filter there, one atomic swap on the
  // capture socket, without calling into the pcap handle the reader uses.
  // Live captures on a link type whose kernel program is the compiled one
  // (not the cooked "any" device, whose program libpcap rewrites). With a
  // confined reader, which alone holds the socket, the program goes to it
  // through shared memory and the reader makes the swap between two reads;
  // this waits up to 1 s for its answer.
  Status replaceFilter(const char* expression) TW_EXCLUDES(stateMu_, filterMu_);
  // pcap_datalink in 8 bits, as the decoder takes it.
  std::uint8_t linkType() const { return linkType_; }

  // Any thread: what was lost so far. The kernel's count is read by the
  // reader every quarter of a second while frames flow and whenever it goes
  // idle, so it may trail by that much, or by the time the reader waits for
  // room.
  CaptureCounters counters() const { return counters_->load(); }

  // Starts the reading thread with `options`; it closes queue() when it
  // ends. On a handle closed already, only closes the queue. Once only.
  void startReader(const ReaderOptions& options = {}) TW_EXCLUDES(stateMu_);
  // A live capture only, instead of startReader: the reader runs in a child
  // process, confined (detect/reader_confinement.h) to `identity`. This
  // process then closes its side of the capture and never reads a frame;
  // the queue's words and slots, the counters, the filter request and the
  // options' blocked set are memory shared with the child, which sees the
  // set read-only; nothing read from there is trusted. A thread here waits
  // for the child (a stopped child counts as ended, and is killed) and
  // ends the queue when it is gone. Errors: the fork.
  Status startConfinedReader(const ReaderOptions& options, const ReaderIdentity& identity)
      TW_EXCLUDES(stateMu_);
  // The confined reader's process id while it runs, else 0.
  pid_t readerPid() const TW_EXCLUDES(stateMu_);
  // After the queue ended: an error if the reader's process ended other than
  // through close() ("capture reader ended: signal: killed"), was stopped,
  // or broke the queue (failReader()).
  Status readerStatus() const TW_EXCLUDES(stateMu_);
  // The consumer found the reader faulty (the queue's fault()): ends the
  // reader and makes `why` its status. Any thread; the queue then ends.
  void failReader(const std::string& why) TW_EXCLUDES(stateMu_);
  // Waits for the reading thread to end.
  void joinReader();
  PacketQueue& queue() { return *queue_; }

  // Stop flag, wake the reader, then pcap_close once the reader let go.
  // Overlapping calls wait for each other; later calls do nothing.
  void close() TW_EXCLUDES(closeMu_, stateMu_);

 private:
  CaptureHandle(pcap_t* pcap, std::string device, bool offline);
  Status init() TW_EXCLUDES(stateMu_);

  // The confined reader's body; never returns.
  [[noreturn]] void runChild(const ReaderOptions& options, const ReaderIdentity& identity,
                             const CaptureSource& source, pid_t parent);
  // Ends the child if it outlives the wait after a close.
  void killChildAfterGrace() TW_REQUIRES(stateMu_);

  const std::string device_;
  const bool offline_;
  std::vector<int> pcapFds_;  // the descriptors libpcap opened for a live capture
  std::uint8_t linkType_ = 0;
  int selectableFd_ = -1;
  int dlt_ = 0;      // pcap_datalink in full
  int stopFd_ = -1;  // eventfd written by close()
  int requestFd_ = -1;  // eventfd written for a filter request (live only)

  // Set by close() in this process only. The reader's own stop is the
  // queue's cancel, in memory it can write, so whether its end was asked
  // for is never read from there.
  std::atomic<bool> stopAsked_{false};
  Mutex closeMu_;  // serialises close() calls
  mutable Mutex stateMu_;
  pcap_t* pcap_ TW_GUARDED_BY(stateMu_) = nullptr;  // nullptr once closed
  bool readerRunning_ TW_GUARDED_BY(stateMu_) = false;
  pid_t childPid_ TW_GUARDED_BY(stateMu_) = 0;
  std::string childEnded_ TW_GUARDED_BY(stateMu_);  // how it ended, if not through close()
  std::condition_variable_any readerEnded_;

  Shared<ReaderCounters> counters_;
  Mutex filterMu_;  // one filter request at a time
  // Asked under filterMu_; the reader's side is made in the child, after the
  // fork, where no lock may be taken.
  FilterRequest filterRequest_;
  // Why a confined reader could not start, written by the child before it
  // exits; empty otherwise. Read once, bounded and escaped: any process
  // that parses frames may have written it.
  static constexpr std::size_t kChildErrorBytes = 256;
  Shared<std::array<char, kChildErrorBytes>> childError_;
  std::unique_ptr<PacketQueue> queue_;
  std::thread reader_;
};

}  // namespace tw
