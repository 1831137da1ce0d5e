#include "detect/capture.h"

#include <dirent.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>

#include "common/syserror.h"
#include "common/text.h"
#include "detect/reader_process.h"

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
// A confined reader ends at its next step after a close, like a thread; one
// that has not after this long is killed.
constexpr std::chrono::milliseconds kChildStopGrace{500};
// How long a reload waits for the confined reader to swap the filter: it
// does so between two reads, within microseconds unless it waits for room in
// a queue the daemon does not drain.
constexpr std::chrono::milliseconds kFilterAnswerWait{1000};

// The event descriptors open now ("anon_inode:[eventfd]").
std::vector<int> eventDescriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == "anon_inode:[eventfd]")
      fds.push_back(std::atoi(e->d_name));
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

// Older libpcap builds share the filter compiler's state between handles.
std::mutex& compileMutex() {
  static std::mutex mu;
  return mu;
}

// The kernel program for `expression`, compiled (optimised, under the lock
// above) on `pcap` with the netmask of `device`, or the unknown netmask.
// Errors: "error setting filter: <libpcap's text>".
Result<std::vector<sock_filter>> compileFilter(pcap_t* pcap, const std::string& device, const char* expression) {
  bpf_u_int32 net = 0;
  bpf_u_int32 mask = PCAP_NETMASK_UNKNOWN;
  if (!device.empty()) {
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    if (pcap_lookupnet(device.c_str(), &net, &mask, errbuf) != 0) mask = PCAP_NETMASK_UNKNOWN;
  }
  bpf_program compiled{};
  int rc;
  {
    std::lock_guard compileLock(compileMutex());
    rc = pcap_compile(pcap, &compiled, expression, /*optimize=*/1, mask);
  }
  if (rc != 0) return Error(std::string("error setting filter: ") + pcap_geterr(pcap));
  // struct bpf_insn and the kernel's struct sock_filter share one layout.
  static_assert(sizeof(bpf_insn) == sizeof(sock_filter));
  const auto* first = reinterpret_cast<const sock_filter*>(compiled.bf_insns);
  std::vector<sock_filter> program(first, first + compiled.bf_len);
  pcap_freecode(&compiled);
  return program;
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
  // libpcap may open an event descriptor of its own beside the socket; a
  // confined reader must keep it.
  const std::vector<int> eventsBefore = eventDescriptors();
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
  handle->pcapFds_.push_back(pcap_fileno(pcap));
  for (int fd : eventDescriptors())
    if (!std::binary_search(eventsBefore.begin(), eventsBefore.end(), fd)) handle->pcapFds_.push_back(fd);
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
  dlt_ = pcap_datalink(pcap_);
  linkType_ = static_cast<std::uint8_t>(dlt_);
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) return Error("eventfd: " + sysErrorText(errno));
  if (!offline_) {
    requestFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (requestFd_ < 0) return Error("eventfd: " + sysErrorText(errno));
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
  if (requestFd_ >= 0) ::close(requestFd_);
}

Status CaptureHandle::setFilter(const char* expression) {
  MutexLock lock(stateMu_);
  // Closed at shutdown before the filter went in: the reader will see the
  // end of input, which is not a filter failure.
  if (pcap_ == nullptr) return ok();
  Result<std::vector<sock_filter>> program = compileFilter(pcap_, device_, expression);
  if (!program) return program.error();
  // libpcap keeps a copy of its own.
  bpf_program installed{static_cast<u_int>(program->size()), reinterpret_cast<bpf_insn*>(program->data())};
  if (pcap_setfilter(pcap_, &installed) != 0) return Error(std::string("error setting filter: ") + pcap_geterr(pcap_));
  return ok();
}

Status CaptureHandle::replaceFilter(const char* expression) {
  MutexLock requestLock(filterMu_);
  bool confined = false;
  {
    MutexLock lock(stateMu_);
    if (pcap_ == nullptr && childPid_ == 0) return ok();
    confined = pcap_ == nullptr;
  }
  if (offline_) return Error("a capture file has no kernel filter");
  if (dlt_ == DLT_LINUX_SLL || dlt_ == DLT_LINUX_SLL2)
    return Error("the kernel filter of a cooked capture cannot be replaced while it runs");
  // Compiled on a handle of its own, so the reader's is left alone.
  pcap_t* dead = pcap_open_dead(dlt_, static_cast<int>(kSnapLenBytes));
  if (dead == nullptr) return Error("error setting filter: out of memory");
  Result<std::vector<sock_filter>> program = compileFilter(dead, device_, expression);
  pcap_close(dead);
  if (!program) return program.error();
  // The confined reader's end is recorded under stateMu_: not held while it
  // answers.
  if (confined) return filterRequest_.ask(program.value(), requestFd_, kFilterAnswerWait, stopAsked_);
  if (Status fits = FilterRequest::checkLength(program->size()); !fits) return fits;
  MutexLock lock(stateMu_);
  if (pcap_ == nullptr) return ok();  // closed meanwhile
  if (const int error = FilterRequest::attach(selectableFd_, program.value()); error != 0)
    return Error("error setting filter: " + sysErrorText(error));
  return ok();
}

void CaptureHandle::startReader(const ReaderOptions& options) {
  MutexLock lock(stateMu_);
  if (pcap_ == nullptr || stopAsked_.load(std::memory_order_acquire)) {
    // Closed before the reader started: the consumer sees the end of input.
    queue().close();
    return;
  }
  readerRunning_ = true;
  const CaptureSource source{pcap_, linkType_, offline_, selectableFd_, stopFd_};
  reader_ = std::thread([this, source, options] {
    CaptureReader(source, queue(), options, *counters_).run();
    MutexLock ended(stateMu_);
    readerRunning_ = false;
    readerEnded_.notify_all();
  });
}

Status CaptureHandle::startConfinedReader(const ReaderOptions& options, const ReaderIdentity& identity) {
  if (offline_) {
    // A capture file is no attacker's stream: read on a thread.
    startReader(options);
    return ok();
  }
  MutexLock lock(stateMu_);
  if (pcap_ == nullptr || stopAsked_.load(std::memory_order_acquire)) {
    queue().close();
    return ok();
  }
  const CaptureSource source{pcap_, linkType_, offline_, selectableFd_, stopFd_};
  // From the fork on, the child may write anything into the queue's memory.
  queue().distrustProducer();
  const pid_t parent = ::getpid();
  Result<ReaderProcess> forked =
      ReaderProcess::fork([&] { runChild(options, identity, source, parent); });
  if (!forked) return forked.error();
  const ReaderProcess child = forked.value();
  childPid_ = child.pid();
  readerRunning_ = true;
  // This side never reads a frame: its copy of the socket and the ring go.
  pcap_close(pcap_);
  pcap_ = nullptr;
  reader_ = std::thread([this, child] {
    const ReaderProcess::End end = child.awaitEnd();
    {
      MutexLock ended(stateMu_);
      // Only an end nobody asked for is a failure; at a close the child ends
      // on its own or is killed. Once failReader() spoke, its reason stands.
      if (!stopAsked_.load(std::memory_order_acquire) && childEnded_.empty()) {
        if (!end.stoppedBy.empty()) {
          childEnded_ = end.text();
        } else {
          // One copy, bounded whatever the child left in it.
          const std::array<char, kChildErrorBytes> told = *childError_;
          const std::string text(told.data(), ::strnlen(told.data(), told.size()));
          childEnded_ = text.empty() ? end.text() : "capture reader: " + printableText(text);
        }
      }
      childPid_ = 0;
    }
    // Only now: until the pid is forgotten under the lock, a kill by it
    // must reach this child, ended or not, and no process that reuses it.
    child.reap();
    // The child's queue is the same memory: whatever it published is there,
    // and with the child reaped nothing more comes.
    queue().finish();
    MutexLock ended(stateMu_);
    readerRunning_ = false;
    readerEnded_.notify_all();
  });
  return ok();
}

void CaptureHandle::runChild(const ReaderOptions& options, const ReaderIdentity& identity,
                             const CaptureSource& source, pid_t parent) {
  // Everything that allocates or opens is done before the filter goes in.
  std::vector<int> keep = pcapFds_;
  keep.push_back(stopFd_);
  keep.push_back(requestFd_);
  // A step that fails leaves its text for the parent, then ends the child.
  auto fail = [this](const std::string& text) {
    std::array<char, kChildErrorBytes>& out = *childError_;
    const std::size_t n = std::min(text.size(), out.size() - 1);
    std::memcpy(out.data(), text.data(), n);
    out[n] = '\0';
    ::_exit(1);
  };
  if (options.blocked != nullptr && !options.blocked->table().makeReadOnly())
    fail("blocked set read-only: " + sysErrorText(errno));
  // Filter swaps asked by the daemon, made between reads from a buffer of
  // the child's own.
  auto program = std::make_unique<FilterRequest::Program>();
  FilterRequest::Server filterState = filterRequest_.server(pcapFds_.front(), requestFd_, program.get());
  ReaderOptions childOptions = options;
  childOptions.betweenReads = &FilterRequest::serve;
  childOptions.betweenReadsContext = &filterState;
  childOptions.wakeFd = requestFd_;
  CaptureReader reader(source, queue(), childOptions, *counters_);
  if (Status s = dropReaderPrivileges(identity, keep); !s) fail(s.error().message());
  // The change of user cleared the parent-death signal set after the fork:
  // set it again, and end here if the parent went meanwhile.
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
  const std::span<const int> pcapEvents(pcapFds_.data() + 1, pcapFds_.size() - 1);
  if (Status s = installReaderFilter(pcapFds_.front(), pcapEvents, requestFd_); !s) fail(s.error().message());
  reader.run();
  ::_exit(0);
}

void CaptureHandle::killChildAfterGrace() {
  // The child sees the stop at its next step, as a thread would.
  const auto deadline = std::chrono::steady_clock::now() + kChildStopGrace;
  while (readerRunning_) {
    if (readerEnded_.wait_until(stateMu_, deadline) == std::cv_status::timeout) break;
  }
  if (readerRunning_ && childPid_ != 0) ReaderProcess(childPid_).kill();
}

void CaptureHandle::failReader(const std::string& why) {
  {
    MutexLock lock(stateMu_);
    if (childEnded_.empty()) childEnded_ = why;
    if (childPid_ != 0) {
      ReaderProcess(childPid_).kill();
      return;
    }
  }
  // A reader thread is stopped as at a close.
  queue().cancel();
  if (stopFd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
  }
}

Status CaptureHandle::readerStatus() const {
  MutexLock lock(stateMu_);
  if (childEnded_.empty()) return ok();
  return Error(childEnded_);
}

void CaptureHandle::joinReader() {
  if (reader_.joinable()) reader_.join();
}

void CaptureHandle::close() {
  MutexLock closeLock(closeMu_);
  stopAsked_.store(true, std::memory_order_release);
  // The cancel is the reader's stop: made before the wake-up that lets the
  // reader look at it.
  if (queue_) queue().cancel();
  if (stopFd_ >= 0) {
    const std::uint64_t one = 1;
    ssize_t w = ::write(stopFd_, &one, sizeof one);
    (void)w;
  }
  // The reader ends at its next step: a read (non-blocking), a wait on the
  // descriptors (the eventfd is readable now) or a wait for room (cancelled).
  // A reader in a process of its own that does not is killed.
  MutexLock lock(stateMu_);
  if (childPid_ != 0) killChildAfterGrace();
  while (readerRunning_) readerEnded_.wait(stateMu_);
  if (pcap_ != nullptr) {
    pcap_close(pcap_);
    pcap_ = nullptr;
  }
}

}  // namespace tw
