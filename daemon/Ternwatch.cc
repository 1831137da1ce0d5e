// Ternwatch: the scan-defence daemon. Start-up checks, wiring of the event
// log, tracker, sniffer and firewall, the main loop with its 5-second tick,
// the operator's control socket, and the orderly shutdown on SIGINT.
//
// Threads: this main thread runs start-up, the loop (tick, signals, control
// socket) and shutdown, and waits on nothing but poll; the control
// service's worker runs what an operator's request waits for (firewall
// commands, a reload's filter swap), and its lister the firewall listing;
// the capture thread runs Sniffer::StartSniffing,
// which forks the packet reader into a confined process of its own (run as
// CaptureUser) and waits for it on a thread. SIGINT and SIGHUP are blocked
// in every thread but this one, and in this one only once the signalfd
// exists, so a signal that arrives before the notification is set up still
// takes the default action. With the sets backend the main thread drops
// the privileges of every thread once the reader runs (privilege_drop.h).

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/thread_annotations.h"
#include "common/syserror.h"
#include "common/unique_fd.h"
#include "daemon/cli.h"
#include "control/server.h"
#include "daemon/config.h"
#include "daemon/control_service.h"
#include "daemon/privilege_drop.h"
#include "daemon/sniffer.h"
#include "detect/capture_losses.h"
#include "detect/tracker.h"
#include "enforce/blocker.h"
#include "common/host_addresses.h"
#include "enforce/dual_stack_firewall.h"
#include "enforce/firewall.h"
#include "enforce/ip6tables_firewall.h"
#include "enforce/nft_firewall.h"
#include "enforce/nft_firewall6.h"
#include "enforce/nft_kernel.h"
#include "enforce/nft_kernel6.h"
#include "eventlog/event_logger.h"
#include "eventlog/rotating_logger.h"
#include "fleet/fleet.h"
#include "fleet/fleet_settings.h"

namespace {

using namespace tw;

constexpr const char* kConfigPath = "config.yaml";
// The unblock sweep runs on this period; a block ends up to one period late.
constexpr std::chrono::seconds kTickPeriod{5};
// At shutdown the capture thread may finish the packet it is handling (a
// block step runs a few commands of tens of milliseconds) for this long
// before the log is closed under it; a command that hangs cannot hold the
// shutdown up for longer.
constexpr std::chrono::seconds kCaptureFinishGrace{2};
// How long a stop waits for the fleet's thread: more than one round trip's
// time-out (ioTimeout, 1 s by default).
constexpr std::chrono::seconds kFleetStopLimit{2};
// With the sets backend the privileges are dropped once the capture reader
// runs; a capture that neither starts nor fails in this time ends the start.
constexpr std::chrono::seconds kReaderStartLimit{30};

// Before the event log exists, a fatal error is one line on standard error,
// "YYYY/MM/DD HH:MM:SS message", and the process exits with status 1.
[[noreturn]] void fatal(const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line = std::string(stamp) + " " + message + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::exit(1);
}

// SIGINT stops the daemon, SIGHUP reloads config.yaml.
sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

bool interruptPending() {
  sigset_t pending;
  return ::sigpending(&pending) == 0 && sigismember(&pending, SIGINT) == 1;
}

// Told by the capture thread when StartSniffing has returned.
class CaptureEnded {
 public:
  void signal() {
    tw::MutexLock lock(mu_);
    ended_ = true;
    changed_.notify_all();
  }
  // False if the capture thread is still at work after `limit`.
  bool waitFor(std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    tw::MutexLock lock(mu_);
    while (!ended_) {
      if (changed_.wait_until(mu_, deadline) == std::cv_status::timeout) return ended_;
    }
    return true;
  }

 private:
  tw::Mutex mu_;
  std::condition_variable_any changed_;
  bool ended_ TW_GUARDED_BY(mu_) = false;
};

// Starts `body` on a new thread that has the handled signals blocked
// (threads inherit the creator's mask), leaving this thread's mask as it was.
template <typename F>
std::thread startWithInterruptBlocked(F body) {
  sigset_t block = handledSignals(), previous;
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  std::thread t(std::move(body));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return t;
}

// Runs `start`, which starts threads of its own, with the handled signals
// blocked so that they inherit the mask.
template <typename F>
void withInterruptBlocked(F start) {
  sigset_t block = handledSignals(), previous;
  pthread_sigmask(SIG_BLOCK, &block, &previous);
  start();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Everything start-up makes, in the order it is made; it lives until the
// process ends.
struct Daemon {
  AppConfig config;
  std::unique_ptr<ControlServer> control;
  Timestamp startedAt;
  std::unique_ptr<RotatingLogger> writer;
  std::unique_ptr<EventLogger> logger;
  std::unique_ptr<Firewall> firewall;
  std::unique_ptr<ScanTracker> tracker;
  std::unique_ptr<Blocker> blocker;
  std::unique_ptr<Sniffer> sniffer;
  std::unique_ptr<ControlService> service;
  std::unique_ptr<fleet::Fleet> fleetMember;
  CaptureEnded captureEnded;
  CaptureEnded readerStarted;  // when waitsForReader
  UniqueFd timer;
  UniqueFd signals;
  // What the capture lost, told once per tick and only when anything was.
  CaptureLossReport lossReport;
};

// The configuration, the control socket and the log, each failure a line on
// standard error. The socket comes before the log: a second daemon on the
// host must not write a single line to the first one's log, nor block
// anything twice.
void openControlAndLog(Daemon& d) {
  if (::geteuid() != 0) fatal("This program must be run as root (sudo)");

  Result<AppConfig> loaded = loadConfig(kConfigPath);
  if (!loaded) fatal("Configuration error: " + loaded.error().message());
  d.config = std::move(loaded).value();

  auto listening = ControlServer::open(d.config.ControlSocket);
  if (!listening) fatal("Control socket error: " + listening.error().message());
  d.control = std::move(listening).value();
  d.startedAt = systemClock().now();

  auto opened = RotatingLogger::NewRotatingLogger(d.config.Logging);
  if (!opened) fatal("Failed to initialize logger: " + opened.error().message());
  d.writer = std::move(opened).value();

  // Every line carries the time it is written.
  d.logger = std::make_unique<EventLogger>(*d.writer);
  d.logger->setTimeLayout(d.config.Logging.TimestampFormat);
}

// The nftables backend is the operator's explicit choice: without its table
// nothing would be blocked, so failing to set it up ends the start. With
// ipv6 on, the IPv6 units go to a backend of their own beside it (sudo
// ip6tables, or the table ip6 ternwatch declared here); with it off none
// is made.
std::unique_ptr<Firewall> openFirewall(const AppConfig& config, EventLogger& logger) {
  if (config.Firewall != FirewallBackend::Nftables) {
    auto iptables = std::make_unique<SudoIptables>();
    if (!config.Ipv6) return iptables;
    return std::make_unique<DualStackFirewall>(std::move(iptables), std::make_unique<Ip6tablesFirewall>());
  }
  auto sets = kernelNftSets(config.NetworkBlocks.has_value());
  if (!sets)
    logger.fatal("Firewall error: failed to set up nftables table ip ternwatch: %s",
                 sets.error().message().c_str());
  auto nft = std::make_unique<NftFirewall>(std::move(sets).value(), kTickPeriod);
  if (Status st = nft->ensureTable(); !st)
    logger.fatal("Firewall error: failed to set up nftables table ip ternwatch: %s", st.error().message().c_str());
  if (!config.Ipv6) return nft;
  auto sets6 = kernelNftSets6(config.Ipv6Prefix, config.NetworkBlocks.has_value());
  if (!sets6)
    logger.fatal("Firewall error: failed to set up nftables table ip6 ternwatch: %s",
                 sets6.error().message().c_str());
  auto nft6 = std::make_unique<NftFirewall6>(std::move(sets6).value(), kTickPeriod);
  if (Status st = nft6->ensureTable(); !st)
    logger.fatal("Firewall error: failed to set up nftables table ip6 ternwatch: %s", st.error().message().c_str());
  return std::make_unique<DualStackFirewall>(std::move(nft), std::move(nft6));
}

// Detection, enforcement, the control service and, when configured, the
// fleet, which connects in the background; until it has, and whenever
// Redis is out of reach, this host detects and blocks alone.
void wire(Daemon& d) {
  d.firewall = openFirewall(d.config, *d.logger);
  d.tracker = std::make_unique<ScanTracker>(d.config.BlockDuration, systemClock(), ScanTracker::kCapacity,
                                             d.config.Ipv6);
  d.blocker = std::make_unique<Blocker>(*d.firewall, *d.logger, d.config);
  // Read once, at start: no network block may hold an address of this host.
  if (d.config.NetworkBlocks) {
    Result<std::vector<Unit>> own = hostAddresses();
    if (!own) d.logger->fatal("Configuration error: networkBlocks: %s", own.error().message().c_str());
    d.blocker->setHostAddresses(std::move(own).value());
  }
  d.sniffer = std::make_unique<Sniffer>(*d.tracker, d.config, *d.logger, *d.blocker,
                                        Sniffer::ReaderPlacement::kConfinedProcess);
  d.service = std::make_unique<ControlService>(
      ControlService::Parts{*d.blocker, *d.tracker, *d.sniffer, *d.logger, d.writer}, d.config, kConfigPath,
      d.startedAt);
  if (!d.config.Fleet) return;
  auto settings = fleet::fleetSettingsFrom(*d.config.Fleet, d.config);
  if (!settings) d.logger->fatal("Configuration error: %s", settings.error().message().c_str());
  const bool counting = settings->maxHosts > 0;
  d.fleetMember = std::make_unique<fleet::Fleet>(std::move(settings).value(), *d.blocker, *d.logger);
  d.blocker->setListener(d.fleetMember.get());
  if (d.config.RepeatOffenders) d.blocker->setHistoryShare(d.fleetMember->historyShare());
  if (counting) d.sniffer->setSightingSink(d.fleetMember.get());
}

bool dropsPrivileges(const Daemon& d) { return d.config.Firewall == FirewallBackend::Nftables; }

// Whether start-up waits for the capture reader's process: to drop the
// privileges after it, and to start the fleet only once it exists, with
// either backend. The reader is forked from this process and starts with a
// copy of its memory, which must not hold the fleet's password (read from
// its file and sent in AUTH by the fleet's thread).
bool waitsForReader(const Daemon& d) { return dropsPrivileges(d) || d.fleetMember != nullptr; }

// Opening the device and starting the reader take milliseconds; a capture
// that fails ends the process from its own thread.
bool readerRuns(Daemon& d) { return d.readerStarted.waitFor(kReaderStartLimit); }

// The fleet's thread starts with the handled signals blocked, after the
// reader's fork and after the privilege drop, so that it inherits the drop.
void startFleet(Daemon& d) {
  if (!d.fleetMember) return;
  if (!readerRuns(d))
    d.logger->fatal("Fleet error: the capture reader has not started within %lld s",
                    static_cast<long long>(kReaderStartLimit.count()));
  withInterruptBlocked([&d] { d.fleetMember->start(); });
}

// A capture failure ends the whole process from the capture thread.
void startCapture(Daemon& d) {
  if (waitsForReader(d)) d.sniffer->setReaderStarted([&d] { d.readerStarted.signal(); });
  std::thread capture = startWithInterruptBlocked([&d] {
    Status status = d.sniffer->StartSniffing();
    if (!status) d.logger->fatal("Sniffer error: %s", status.error().message().c_str());
    d.captureEnded.signal();
  });
  capture.detach();
}

// With the sets backend no process is ever started, and once the reader
// runs the daemon needs none of what opening the capture and confining the
// reader took (daemon/privilege_drop.h). With iptables nothing is dropped.
void dropPrivilegesOnceReaderRuns(Daemon& d) {
  if (!dropsPrivileges(d)) return;
  if (!readerRuns(d))
    d.logger->fatal("Privilege drop failed: the capture reader has not started within %lld s",
                    static_cast<long long>(kReaderStartLimit.count()));
  if (Status st = dropDaemonPrivileges(); !st) {
    // The reader may still be confining itself, between its change of user
    // and its parent-death signal set again: stop it and reap it as a
    // shutdown does, rather than leave it behind.
    d.logger->print("Privilege drop failed: %s", st.error().message().c_str());
    d.sniffer->closeHandle();
    (void)d.captureEnded.waitFor(kCaptureFinishGrace);
    (void)d.writer->Close();
    std::_Exit(1);
  }
}

// The tick's timer, then SIGINT and SIGHUP from the signalfd, which holds
// one notification of each: further ones before it is read, or an
// interrupt during shutdown, change nothing.
void watchTimeAndSignals(Daemon& d) {
  d.timer = UniqueFd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC));
  if (d.timer.get() < 0) d.logger->fatal("failed to create timer: %s", sysErrorText(errno).c_str());
  const itimerspec period{{kTickPeriod.count(), 0}, {kTickPeriod.count(), 0}};
  if (::timerfd_settime(d.timer.get(), 0, &period, nullptr) != 0)
    d.logger->fatal("failed to start timer: %s", sysErrorText(errno).c_str());

  const sigset_t handled = handledSignals();
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  d.signals = UniqueFd(::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK));
  if (d.signals.get() < 0) d.logger->fatal("failed to watch SIGINT: %s", sysErrorText(errno).c_str());
}

// Reads the signals waiting: SIGHUP reloads, SIGINT is the stop (true).
bool takeSignals(Daemon& d) {
  bool stopping = false;
  signalfd_siginfo info{};
  while (::read(d.signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo == SIGINT) stopping = true;
    if (info.ssi_signo == SIGHUP && !stopping) (void)d.service->reload();
  }
  return stopping;
}

// The 5-second tick's duties, in this order.
void tick(Daemon& d) {
  // Missed ticks are not made up: one sweep however many periods passed.
  std::uint64_t expirations = 0;
  (void)!::read(d.timer.get(), &expirations, sizeof expirations);
  // An interrupt that arrives during the sweep ends it between two
  // unblocks: the rest keep their drop rules, as on any stop.
  d.sniffer->unblockExpiredIPs(interruptPending);
  d.blocker->reportTick();
  if (d.fleetMember) d.fleetMember->reportTick();
  d.service->onTick();
  d.control->reportTick(*d.logger);
  d.lossReport.logSince(d.sniffer->captureCounters(), *d.logger);
  d.writer->onTick();  // a failed rotation or compression is retried once per tick
}

// Until SIGINT: signals, the tick and the control socket. Nothing here
// waits but poll: the control socket's firewall work and a reload's filter
// swap run on the control service's worker.
void runLoop(Daemon& d) {
  for (;;) {
    pollfd fds[3] = {{d.signals.get(), POLLIN, 0}, {d.timer.get(), POLLIN, 0}, {d.control->fd(), POLLIN, 0}};
    if (::poll(fds, 3, d.control->timeoutMs()) < 0) {
      if (errno == EINTR) continue;
      d.logger->fatal("failed to wait for events: %s", sysErrorText(errno).c_str());
    }
    if ((fds[0].revents & POLLIN) && takeSignals(d)) return;
    if (fds[1].revents & POLLIN) tick(d);
    // Every round, whatever woke it: a client past its time is dropped even
    // while nothing else happens.
    d.control->serve(*d.service);
    d.service->collectDone();
  }
}

[[noreturn]] void shutDown(Daemon& d) {
  // The fleet first, so that no block of another host is applied (and
  // logged) after the line that says the daemon stops. Its thread ends
  // within a round trip; one with a server that does not answer is left to
  // the process's end.
  if (d.fleetMember) (void)d.fleetMember->stopWithin(kFleetStopLimit);
  d.logger->printLine("Stopping...");
  d.control->close();
  // The capture thread finishes the packet in hand, block step and lines
  // included, and takes no further one, and the control worker the work in
  // hand; the log stays open until both are done, or until the grace is
  // over. A line written after that is refused whole by the closed writer,
  // never torn or sent elsewhere.
  d.sniffer->closeHandle();
  d.timer.reset();
  const auto graceEnds = std::chrono::steady_clock::now() + kCaptureFinishGrace;
  d.service->stopWork(graceEnds);
  (void)d.captureEnded.waitFor(graceEnds - std::chrono::steady_clock::now());
  (void)d.writer->Close();

  // A thread still inside a block step after the grace is not waited for
  // further. Ending the process here, rather than returning and destroying
  // the objects it uses, is what lets it be cut off safely.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tw;

  // Any argument is a request from an administrator (--check-config,
  // --version, --help); the daemon itself takes none.
  if (argc > 1) {
    const CommandLine command =
        parseCommandLine(std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1)));
    return runCommandLine(command, stdout, stderr);
  }

  // Never destroyed: a fatal error on another thread exits while that
  // thread still uses it, and shutDown ends the process.
  Daemon& d = *new Daemon;
  openControlAndLog(d);
  wire(d);
  startCapture(d);
  dropPrivilegesOnceReaderRuns(d);
  startFleet(d);
  watchTimeAndSignals(d);
  d.logger->printLine("Running... Press Ctrl+C to stop");
  runLoop(d);
  shutDown(d);
}
