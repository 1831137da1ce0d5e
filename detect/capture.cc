#include "detect/capture.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "common/ipv4_text.h"
#include "common/syserror.h"

namespace tw {

// ---------------------------------------------------------------------------
// PacketQueue
//
// Indices only grow (64 bits never wrap); slot = index % capacity. The
// producer publishes publishedTail_, the consumer releasedHead_. Sleeping is
// a Dekker handshake: the sleeper raises its flag and then re-reads the other
// side's index; the other side stores its index and then reads the flag. With
// both in sequentially consistent order at least one of them sees the other,
// so a wake-up is never lost, and it is only sent when someone sleeps.

PacketQueue::PacketQueue(std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity),
      refillRoom_(std::max<std::size_t>(1, capacity_ / 4)),
      slots_(std::make_unique<PacketSlot[]>(capacity_)) {}

std::size_t PacketQueue::waitForRoom() {
  auto room = [this] {
    return capacity_ - static_cast<std::size_t>(tail_ - releasedHead_.load(std::memory_order_acquire));
  };
  if (cancelled_.load(std::memory_order_acquire)) return 0;
  std::size_t free = room();
  if (free > 0) return free;

  // Full: whatever was published without a wake-up must reach the consumer
  // now, or both sides would sleep.
  wakeConsumer();
  std::unique_lock lock(mu_);
  producerSleeping_.store(true, std::memory_order_seq_cst);
  notFull_.wait(lock, [&] {
    if (cancelled_.load(std::memory_order_seq_cst)) return true;
    free = capacity_ - static_cast<std::size_t>(tail_ - releasedHead_.load(std::memory_order_seq_cst));
    return free >= refillRoom_;
  });
  producerSleeping_.store(false, std::memory_order_relaxed);
  return cancelled_.load(std::memory_order_acquire) ? 0 : free;
}

void PacketQueue::publish(std::size_t n, bool wake) {
  if (n > 0) {
    tail_ += n;
    publishedTail_.store(tail_, std::memory_order_seq_cst);
  }
  // Also with nothing new: the wake-up may be owed to earlier publishes.
  if (wake) wakeConsumer();
}

void PacketQueue::wakeConsumer() {
  if (consumerSleeping_.load(std::memory_order_seq_cst)) {
    { std::lock_guard lock(mu_); }
    notEmpty_.notify_one();
  }
}

void PacketQueue::close() {
  closed_.store(true, std::memory_order_seq_cst);
  { std::lock_guard lock(mu_); }
  notEmpty_.notify_one();
}

void PacketQueue::cancel() {
  cancelled_.store(true, std::memory_order_seq_cst);
  { std::lock_guard lock(mu_); }
  notFull_.notify_one();
}

void PacketQueue::releaseConsumed() {
  unreleased_ = 0;
  releasedHead_.store(head_, std::memory_order_seq_cst);
  // The producer sleeps until a quarter of the queue is free again, so a
  // consumer that is the bottleneck wakes it once per run of slots, not per
  // slot. Its tail is published before it sleeps, so this room is exact.
  if (producerSleeping_.load(std::memory_order_seq_cst) &&
      capacity_ - static_cast<std::size_t>(publishedTail_.load(std::memory_order_seq_cst) - head_) >= refillRoom_) {
    { std::lock_guard lock(mu_); }
    notFull_.notify_one();
  }
}

const PacketSlot* PacketQueue::front() {
  if (head_ != seenTail_) return &slots_[head_ % capacity_];

  // Everything seen so far is handled: hand it back before looking for more.
  if (unreleased_ > 0) releaseConsumed();
  seenTail_ = publishedTail_.load(std::memory_order_acquire);
  if (head_ != seenTail_) return &slots_[head_ % capacity_];

  std::unique_lock lock(mu_);
  consumerSleeping_.store(true, std::memory_order_seq_cst);
  notEmpty_.wait(lock, [&] {
    // Read closed_ before the tail: the producer closes only after its last
    // publish, so a tail read after seeing closed_ is final.
    const bool closed = closed_.load(std::memory_order_seq_cst);
    seenTail_ = publishedTail_.load(std::memory_order_seq_cst);
    return closed || head_ != seenTail_;
  });
  consumerSleeping_.store(false, std::memory_order_relaxed);
  if (head_ != seenTail_) return &slots_[head_ % capacity_];
  return nullptr;
}

void PacketQueue::pop() {
  ++head_;
  if (++unreleased_ >= kQueueReleaseBatch) releaseConsumed();
}

// ---------------------------------------------------------------------------
// CaptureHandle

namespace {

// Older libpcap builds share the filter compiler's state between handles.
std::mutex& compileMutex() {
  static std::mutex mu;
  return mu;
}

std::string pcapText(const char* errbuf) { return std::string(errbuf); }

// The text pcap_open_live gives for a handle that failed to activate with
// `status`, so opening in steps reports every failure as before: libpcap's
// own message, its status text in front where that says what went wrong.
std::string activateErrorText(const std::string& device, int status, const char* detail) {
  char text[PCAP_ERRBUF_SIZE];
  if (status == PCAP_ERROR) {
    std::snprintf(text, sizeof text, "%s: %.*s", device.c_str(), PCAP_ERRBUF_SIZE - 3, detail);
  } else if (status == PCAP_ERROR_NO_SUCH_DEVICE || status == PCAP_ERROR_PERM_DENIED ||
             status == PCAP_ERROR_PROMISC_PERM_DENIED) {
    std::snprintf(text, sizeof text, "%s: %s (%.*s)", device.c_str(), pcap_statustostr(status),
                  PCAP_ERRBUF_SIZE - 6, detail);
  } else {
    std::snprintf(text, sizeof text, "%s: %s", device.c_str(), pcap_statustostr(status));
  }
  return text;
}

}  // namespace

std::string connectionAttemptFilter(const std::set<std::int64_t>& ignoredPorts,
                                    const std::set<std::string>& whitelistedIPs) {
  std::vector<std::string> terms;
  // The set is ordered: consecutive ports become one range.
  for (auto it = ignoredPorts.lower_bound(0); it != ignoredPorts.end() && *it <= 65535;) {
    const std::int64_t first = *it;
    std::int64_t last = first;
    while (++it != ignoredPorts.end() && *it == last + 1 && *it <= 65535) ++last;
    terms.push_back(first == last ? "tcp[2:2] = " + std::to_string(first)
                                  : "(tcp[2:2] >= " + std::to_string(first) + " and tcp[2:2] <= " +
                                        std::to_string(last) + ")");
  }
  for (const std::string& ip : whitelistedIPs) {
    // Only canonical text can match a source, and only it may reach the
    // filter expression.
    std::uint32_t address = 0;
    if (parseIpv4Text(ip, address)) terms.push_back("ip[12:4] = " + std::to_string(address));
  }
  std::string filter = kConnectionAttemptFilter;
  if (terms.empty() || terms.size() > kMaxFilterTerms) return filter;
  filter += " and not (";
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) filter += " or ";
    filter += terms[i];
  }
  return filter + ")";
}

CaptureHandle::CaptureHandle(pcap_t* pcap, std::string device, bool offline)
    : device_(std::move(device)), offline_(offline), pcap_(pcap) {}

Result<std::shared_ptr<CaptureHandle>> CaptureHandle::openLive(const std::string& device) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* pcap = pcap_create(device.c_str(), errbuf);
  if (pcap == nullptr) return Error("error opening device " + device + ": " + pcapText(errbuf));
  // The setters fail only on an activated handle; activation gives the
  // errors, and its warnings (status above 0) leave a working handle.
  int status = pcap_set_snaplen(pcap, static_cast<int>(kSnapLenBytes));
  if (status == 0) status = pcap_set_promisc(pcap, /*promisc=*/0);
  if (status == 0) status = pcap_set_timeout(pcap, kReadTimeoutMs);
  if (status == 0) status = pcap_set_buffer_size(pcap, kCaptureBufferBytes);
  if (status == 0) status = pcap_activate(pcap);
  if (status < 0) {
    std::string text = activateErrorText(device, status, pcap_geterr(pcap));
    pcap_close(pcap);
    return Error("error opening device " + device + ": " + text);
  }
  std::shared_ptr<CaptureHandle> handle(new CaptureHandle(pcap, device, /*offline=*/false));
  if (Status s = handle->init(); !s) return s.error().wrap("error opening device " + device);
  return handle;
}

Result<std::shared_ptr<CaptureHandle>> CaptureHandle::openOffline(const std::string& path) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* pcap = pcap_open_offline(path.c_str(), errbuf);
  if (pcap == nullptr) return Error("error opening file " + path + ": " + pcapText(errbuf));
  std::shared_ptr<CaptureHandle> handle(new CaptureHandle(pcap, std::string(), /*offline=*/true));
  if (Status s = handle->init(); !s) return s.error().wrap("error opening file " + path);
  return handle;
}

Status CaptureHandle::init() {
  // Before the reading thread starts; the lock only states the contract.
  MutexLock lock(readMu_);
  linkType_ = static_cast<std::uint8_t>(pcap_datalink(pcap_));
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) return Error("eventfd: " + sysErrorText(errno));
  if (!offline_) {
    // Non-blocking reads plus our own poll() on the descriptor and the stop
    // eventfd: the reader sleeps with no timeout while the network is silent
    // and still wakes at once when the handle is closed.
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    if (pcap_setnonblock(pcap_, 1, errbuf) != 0) return Error(pcapText(errbuf));
    selectableFd_ = pcap_get_selectable_fd(pcap_);
    if (selectableFd_ < 0) return Error("capture has no selectable descriptor");
  }
  queue_ = std::make_unique<PacketQueue>(kQueueCapacity);
  return ok();
}

CaptureHandle::~CaptureHandle() {
  close();
  joinReader();
  if (stopFd_ >= 0) ::close(stopFd_);
}

Status CaptureHandle::setFilter(const char* expression) {
  MutexLock lock(readMu_);
  // Closed at shutdown before the filter went in: the reader will see the
  // end of input, which is not a filter failure.
  if (pcap_ == nullptr) return ok();

  bpf_u_int32 net = 0;
  bpf_u_int32 mask = PCAP_NETMASK_UNKNOWN;
  if (!device_.empty()) {
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    if (pcap_lookupnet(device_.c_str(), &net, &mask, errbuf) != 0) mask = PCAP_NETMASK_UNKNOWN;
  }
  bpf_program program{};
  int rc;
  {
    std::lock_guard compileLock(compileMutex());
    rc = pcap_compile(pcap_, &program, expression, /*optimize=*/1, mask);
  }
  if (rc == 0) rc = pcap_setfilter(pcap_, &program);
  Status result = ok();
  if (rc != 0) result = Error(std::string("error setting filter: ") + pcap_geterr(pcap_));
  pcap_freecode(&program);
  return result;
}

void CaptureHandle::startReader() {
  reader_ = std::thread([this] { readLoop(); });
}

void CaptureHandle::joinReader() {
  if (reader_.joinable()) reader_.join();
}

void CaptureHandle::onPacket(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
  auto* self = reinterpret_cast<CaptureHandle*>(user);
  // libpcap's buffer holds the frame only until its next read: decode it
  // here, and keep only the decode.
  const std::uint32_t capLen = std::min<std::uint32_t>(header->caplen, kSnapLenBytes);
  DecodedPacket decoded = decodeFrame(std::span<const std::uint8_t>(bytes, capLen), self->linkType_);
  decoded.truncated = capLen < header->len;
  if (self->keep_ != nullptr && !self->keep_(self->keepContext_, decoded)) return;

  if (self->batchFilled_ < self->batchRoom_) {
    PacketSlot& slot = self->queue_->freeSlot(self->batchFilled_++);
    slot.decoded = decoded;
    slot.capLen = capLen;
    slot.wireLen = header->len;
    return;
  }
  // The queue is full. A repeat from a blocked address that has used its
  // allowance is dropped; any other frame waits for room, and so does
  // everything behind it.
  if (self->blocked_ != nullptr && decoded.hasIpv4 && self->blocked_->contains(decoded.ipv4Src) &&
      !self->repeats_.spend(decoded.ipv4Src)) {
    self->shed_.store(self->shed_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return;
  }
  self->held_.decoded = decoded;
  self->held_.capLen = capLen;
  self->held_.wireLen = header->len;
  self->holding_ = true;
  pcap_breakloop(self->pcap_);
}

bool CaptureHandle::waitReadable(int timeoutMs) {
  pollfd fds[2] = {{selectableFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  int rc = ::poll(fds, 2, timeoutMs);
  if (rc == 0) return false;
  if (rc > 0 && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && fds[1].revents == 0) {
    // A device in error stays "readable"; back off as after a read error
    // instead of spinning between poll and an empty read.
    pollfd stop{stopFd_, POLLIN, 0};
    (void)::poll(&stop, 1, static_cast<int>(kReadErrorBackoff.count()));
  }
  return true;
}

void CaptureHandle::readStats() {
  if (offline_ || pcap_ == nullptr) return;
  pcap_stat stats{};
  if (pcap_stats(pcap_, &stats) != 0) return;
  // libpcap counts in 32 bits; the difference is right across a wrap.
  const std::uint32_t delta = stats.ps_drop - lastPsDrop_;
  lastPsDrop_ = stats.ps_drop;
  kernelDrops_.store(kernelDrops_.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  statsDue_ = std::chrono::steady_clock::now() + kStatsInterval;
}

void CaptureHandle::readLoop() {
  const std::size_t wakeBatch = std::min(kConsumerWakeBatch, queue_->capacity());
  for (;;) {
    std::size_t room;
    if (holding_) {
      // A frame that may not be dropped waits for room; the kernel's ring
      // takes what comes meanwhile, so its count is brought up to date first.
      {
        MutexLock lock(readMu_);
        readStats();
      }
      queue_->wakeConsumer();
      room = queue_->waitForRoom();
      if (room == 0) break;
    } else if (blocked_ != nullptr) {
      room = queue_->room();
      // Full: the consumer must be awake to make room again.
      if (room == 0) queue_->wakeConsumer();
    } else {
      room = queue_->waitForRoom();
      if (room == 0) break;
    }
    int n;
    {
      MutexLock lock(readMu_);
      if (pcap_ == nullptr || stop_.load(std::memory_order_acquire)) break;
      batchRoom_ = room;
      batchFilled_ = 0;
      if (holding_) {
        queue_->freeSlot(batchFilled_++) = held_;
        holding_ = false;
      }
      if (!offline_ && std::chrono::steady_clock::now() >= statsDue_) readStats();
      // Never more frames than free slots, unless the queue is full, which
      // only a blocked set lets the reader read on (to shed) instead of wait.
      const std::size_t toRead = batchRoom_ - batchFilled_;
      n = pcap_dispatch(pcap_, toRead > 0 ? static_cast<int>(toRead) : kShedReadBatch,
                        &CaptureHandle::onPacket, reinterpret_cast<u_char*>(this));
      // Only onPacket breaks the loop, when it holds a frame; a break asked
      // for on the last frame of a read ends the next read at once instead.
      // Neither is the end of input.
      const bool broke = n == PCAP_ERROR_BREAK;
      if (broke) n = 0;
      if (n == 0 && !broke && batchFilled_ == 0 && !holding_) {
        if (offline_) break;  // end of the file
        // Packets still unannounced: give the network until their wake-up
        // delay is over to bring more, then announce them; with none, sleep
        // until traffic or stop.
        int timeoutMs = -1;
        if (unwoken_ > 0) {
          const auto left = kConsumerWakeDelay - (std::chrono::steady_clock::now() - unwokenSince_);
          timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
          if (timeoutMs <= 0) {
            queue_->wakeConsumer();
            unwoken_ = 0;
            timeoutMs = -1;
          }
        }
        if (timeoutMs < 0) readStats();  // the last drops of a burst, before sleeping
        if (!waitReadable(timeoutMs)) {
          queue_->wakeConsumer();
          unwoken_ = 0;
        }
        // Woken for shutdown: end now rather than queue behind close() for
        // the lock; pcap_close (which waits on the kernel to release the
        // socket) then runs without holding up the capture thread.
        if (stop_.load(std::memory_order_acquire)) break;
        continue;
      }
    }
    // Published outside the read lock so close() never waits on a wake-up.
    if (batchFilled_ > 0 || unwoken_ > 0) {
      const auto now = std::chrono::steady_clock::now();
      if (unwoken_ == 0) unwokenSince_ = now;
      unwoken_ += batchFilled_;
      // However steadily frames trickle in, none waits unannounced for
      // longer than the wake-up delay; that includes a stream of frames the
      // keep test drops, which never lets a read come back empty.
      if (now - unwokenSince_ >= kConsumerWakeDelay) unwoken_ = wakeBatch;
    }
    const bool wake = unwoken_ >= wakeBatch;
    queue_->publish(batchFilled_, wake);
    if (wake) unwoken_ = 0;
    if (n >= 0) continue;
    if (offline_) break;
    // A read error (the device went away, say): retry every 5 ms, silently,
    // until shutdown; the stop eventfd cuts the pause short.
    if (unwoken_ > 0) {
      queue_->wakeConsumer();
      unwoken_ = 0;
    }
    pollfd stop{stopFd_, POLLIN, 0};
    (void)::poll(&stop, 1, static_cast<int>(kReadErrorBackoff.count()));
  }
  queue_->close();
}

void CaptureHandle::close() {
  MutexLock closeLock(closeMu_);
  stop_.store(true, std::memory_order_release);
  if (stopFd_ >= 0) {
    const std::uint64_t one = 1;
    ssize_t w = ::write(stopFd_, &one, sizeof one);
    (void)w;
  }
  if (queue_) queue_->cancel();
  MutexLock readLock(readMu_);
  if (pcap_ != nullptr) {
    pcap_close(pcap_);
    pcap_ = nullptr;
  }
}

}  // namespace tw
