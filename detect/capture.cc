#include "detect/capture.h"

#include <linux/filter.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>

#include "common/syserror.h"

namespace tw {

namespace {

// Read timeout given to libpcap. With TPACKET_V3 it is also the kernel's
// block timeout, so a lone frame reaches the reader at most this late.
constexpr int kReadTimeoutMs = 10;
// Kernel ring of the live capture: at least one second of a SYN flood at
// 300,000 frames/s, so a block step (tens of ms) or a burst of log writes
// loses nothing. libpcap's TPACKET_V3 ring spends 210-240 bytes on a small
// frame (packet header, link address, room to put a VLAN tag back, the
// frame, alignment, and blocks the read timeout hands over part full).
// Measured on a veth with nothing reading: 72 MiB held 331,787 54-byte SYNs
// and 319,337 76-byte SYNs (libpcap's default 2 MiB: 10,255). The ring is
// mapped into the process when the capture opens, so it counts in full
// towards RSS from the start.
constexpr int kCaptureBufferBytes = 72 << 20;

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
  MutexLock lock(stateMu_);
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
  queue_ = std::make_unique<PacketQueue>(PacketQueue::defaultCapacity());
  return ok();
}

CaptureHandle::~CaptureHandle() {
  close();
  joinReader();
  if (stopFd_ >= 0) ::close(stopFd_);
}

Status CaptureHandle::setFilter(const char* expression) {
  MutexLock lock(stateMu_);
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

Status CaptureHandle::replaceFilter(const char* expression) {
  MutexLock lock(stateMu_);
  if (pcap_ == nullptr) return ok();
  if (offline_) return Error("a capture file has no kernel filter");
  const int dlt = pcap_datalink(pcap_);
  if (dlt == DLT_LINUX_SLL || dlt == DLT_LINUX_SLL2)
    return Error("the kernel filter of a cooked capture cannot be replaced while it runs");
  bpf_u_int32 net = 0;
  bpf_u_int32 mask = PCAP_NETMASK_UNKNOWN;
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  if (pcap_lookupnet(device_.c_str(), &net, &mask, errbuf) != 0) mask = PCAP_NETMASK_UNKNOWN;
  // Compiled on a handle of its own, so the reader's is left alone.
  pcap_t* dead = pcap_open_dead(dlt, static_cast<int>(kSnapLenBytes));
  if (dead == nullptr) return Error("error setting filter: out of memory");
  bpf_program program{};
  int rc;
  {
    std::lock_guard compileLock(compileMutex());
    rc = pcap_compile(dead, &program, expression, /*optimize=*/1, mask);
  }
  Status result = ok();
  if (rc != 0) {
    result = Error(std::string("error setting filter: ") + pcap_geterr(dead));
  } else {
    // struct bpf_insn and the kernel's struct sock_filter share one layout.
    static_assert(sizeof(bpf_insn) == sizeof(sock_filter));
    sock_fprog kernel{static_cast<unsigned short>(program.bf_len), reinterpret_cast<sock_filter*>(program.bf_insns)};
    if (::setsockopt(selectableFd_, SOL_SOCKET, SO_ATTACH_FILTER, &kernel, sizeof kernel) != 0)
      result = Error("error setting filter: " + sysErrorText(errno));
    pcap_freecode(&program);
  }
  pcap_close(dead);
  return result;
}

void CaptureHandle::startReader(const ReaderOptions& options) {
  MutexLock lock(stateMu_);
  if (pcap_ == nullptr || stop_.load(std::memory_order_acquire)) {
    // Closed before the reader started: the consumer sees the end of input.
    queue_->close();
    return;
  }
  readerRunning_ = true;
  const CaptureSource source{pcap_, linkType_, offline_, selectableFd_, stopFd_};
  reader_ = std::thread([this, source, options] {
    CaptureReader(source, *queue_, options, counters_, stop_).run();
    MutexLock ended(stateMu_);
    readerRunning_ = false;
    readerEnded_.notify_all();
  });
}

void CaptureHandle::joinReader() {
  if (reader_.joinable()) reader_.join();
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
  // The reader ends at its next step: a read (non-blocking), a wait on the
  // descriptors (the eventfd is readable now) or a wait for room (cancelled).
  MutexLock lock(stateMu_);
  while (readerRunning_) readerEnded_.wait(stateMu_);
  if (pcap_ != nullptr) {
    pcap_close(pcap_);
    pcap_ = nullptr;
  }
}

}  // namespace tw
