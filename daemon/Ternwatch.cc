// Ternwatch: the scan-defence daemon. Start-up checks, wiring of the event
// log, tracker, sniffer and firewall, the main loop with its 5-second tick,
// the operator's control socket, and the orderly shutdown on SIGINT.
//
// Threads: this main thread runs start-up, the loop (tick, signals, control
// socket) and shutdown; the capture thread runs Sniffer::StartSniffing,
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
#include "enforce/firewall.h"
#include "enforce/nft_firewall.h"
#include "enforce/nft_kernel.h"
#include "eventlog/event_logger.h"
#include "eventlog/rotating_logger.h"
#include "fleet/fleet.h"
#include "fleet/fleet_settings.h"

namespace {

constexpr const char* kConfigPath = "config.yaml";
// The unblock sweep runs on this period; a block ends up to one period late.
constexpr std::chrono::seconds kTickPeriod{5};
// At shutdown the capture thread may finish the packet it is handling (a
// block step runs a few commands of tens of milliseconds) for this long
// before the log is closed under it; a command that hangs cannot hold the
// shutdown up for longer.
constexpr std::chrono::seconds kCaptureFinishGrace{2};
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

// Told by the capture thread when StartSniffing has returned, or when its
// reader runs.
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

  if (::geteuid() != 0) fatal("This program must be run as root (sudo)");

  Result<AppConfig> loaded = loadConfig(kConfigPath);
  if (!loaded) fatal("Configuration error: " + loaded.error().message());
  const AppConfig config = std::move(loaded).value();

  // Before the log opens: a second daemon on the host must not write a
  // single line to the first one's log, nor block anything twice.
  auto listening = ControlServer::open(config.ControlSocket);
  if (!listening) fatal("Control socket error: " + listening.error().message());
  std::unique_ptr<ControlServer> control = std::move(listening).value();
  const Timestamp startedAt = systemClock().now();

  auto opened = RotatingLogger::NewRotatingLogger(config.Logging);
  if (!opened) fatal("Failed to initialize logger: " + opened.error().message());
  std::unique_ptr<RotatingLogger> writer = std::move(opened).value();

  // Every line carries the time it is written.
  EventLogger logger(*writer);
  logger.setTimeLayout(config.Logging.TimestampFormat);

  // The nftables backend is the operator's explicit choice: without its
  // table nothing would be blocked, so failing to set it up ends the start.
  std::unique_ptr<Firewall> firewall;
  if (config.Firewall == FirewallBackend::Nftables) {
    auto sets = kernelNftSets(nftElementTimeout(config.BlockDuration, kTickPeriod));
    if (!sets)
      logger.fatal("Firewall error: failed to set up nftables table ip ternwatch: %s",
                   sets.error().message().c_str());
    auto nft = std::make_unique<NftFirewall>(std::move(sets).value());
    if (Status st = nft->ensureTable(); !st)
      logger.fatal("Firewall error: failed to set up nftables table ip ternwatch: %s",
                   st.error().message().c_str());
    firewall = std::move(nft);
  } else {
    firewall = std::make_unique<SudoIptables>();
  }

  ScanTracker tracker(config.BlockDuration);
  Blocker blocker(*firewall, logger, config);
  Sniffer sniffer(tracker, config, logger, blocker, Sniffer::ReaderPlacement::kConfinedProcess);
  ControlService service({blocker, tracker, sniffer, logger, writer}, config, kConfigPath, startedAt);

  // Opt-in: without a fleet: mapping nothing connects. The fleet connects in
  // the background; until it has, and whenever Redis is out of reach, this
  // host detects and blocks alone.
  std::unique_ptr<fleet::Fleet> fleetMember;
  if (config.Fleet) {
    auto settings = fleet::fleetSettingsFrom(*config.Fleet, config);
    if (!settings) logger.fatal("Configuration error: %s", settings.error().message().c_str());
    const bool counting = settings->maxHosts > 0;
    fleetMember = std::make_unique<fleet::Fleet>(std::move(settings).value(), blocker, logger);
    blocker.setListener(fleetMember.get());
    if (counting) sniffer.setSightingSink(fleetMember.get());
  }
  auto startFleet = [&fleetMember] {
    if (fleetMember) withInterruptBlocked([&fleetMember] { fleetMember->start(); });
  };

  // With the sets backend no process is ever started, and once the reader
  // runs the daemon needs none of what opening the capture and confining
  // the reader took (daemon/privilege_drop.h). The fleet then starts after
  // the drop, so that its thread inherits it.
  const bool dropPrivileges = config.Firewall == FirewallBackend::Nftables;
  // The fleet starts only once the reader's process exists, with either
  // backend: the reader is forked from this process and starts with a copy
  // of its memory, which must not hold the fleet's password (read from its
  // file and sent in AUTH by the fleet's thread).
  CaptureEnded readerStarted;
  sniffer.setReaderStarted([&readerStarted] { readerStarted.signal(); });

  // A capture failure ends the whole process from the capture thread.
  CaptureEnded captureEnded;
  std::thread capture = startWithInterruptBlocked([&sniffer, &logger, &captureEnded] {
    Status status = sniffer.StartSniffing();
    if (!status) logger.fatal("Sniffer error: %s", status.error().message().c_str());
    captureEnded.signal();
  });
  capture.detach();

  // Opening the device and starting the reader take milliseconds; a
  // capture that fails ends the process from its own thread.
  const bool started = (dropPrivileges || fleetMember) && readerStarted.waitFor(kReaderStartLimit);
  if (dropPrivileges) {
    if (!started)
      logger.fatal("Privilege drop failed: the capture reader has not started within %lld s",
                   static_cast<long long>(kReaderStartLimit.count()));
    if (Status st = dropDaemonPrivileges(); !st) {
      // The reader may still be confining itself, between its change of
      // user and its parent-death signal set again: stop it and reap it as
      // a shutdown does, rather than leave it behind.
      logger.print("Privilege drop failed: %s", st.error().message().c_str());
      sniffer.closeHandle();
      (void)captureEnded.waitFor(kCaptureFinishGrace);
      (void)writer->Close();
      std::_Exit(1);
    }
  }
  startFleet();

  UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC));
  if (timer.get() < 0) logger.fatal("failed to create timer: %s", sysErrorText(errno).c_str());
  const itimerspec period{{kTickPeriod.count(), 0}, {kTickPeriod.count(), 0}};
  if (::timerfd_settime(timer.get(), 0, &period, nullptr) != 0)
    logger.fatal("failed to start timer: %s", sysErrorText(errno).c_str());

  // From here on SIGINT and SIGHUP wait in the signalfd, which holds one
  // notification of each: further ones before it is read, or an interrupt
  // during shutdown, change nothing.
  const sigset_t handled = handledSignals();
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  UniqueFd signals(::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK));
  if (signals.get() < 0) logger.fatal("failed to watch SIGINT: %s", sysErrorText(errno).c_str());

  logger.printLine("Running... Press Ctrl+C to stop");

  // What the capture lost, told once per tick and only when anything was.
  CaptureLossReport lossReport;

  bool stopping = false;
  while (!stopping) {
    pollfd fds[3] = {{signals.get(), POLLIN, 0}, {timer.get(), POLLIN, 0}, {control->fd(), POLLIN, 0}};
    if (::poll(fds, 3, control->timeoutMs()) < 0) {
      if (errno == EINTR) continue;
      logger.fatal("failed to wait for events: %s", sysErrorText(errno).c_str());
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      while (::read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGINT) stopping = true;
        if (info.ssi_signo == SIGHUP && !stopping) (void)service.reload();
      }
      if (stopping) break;
    }
    if (fds[1].revents & POLLIN) {
      // Missed ticks are not made up: one sweep however many periods passed.
      std::uint64_t expirations = 0;
      (void)!::read(timer.get(), &expirations, sizeof expirations);
      // An interrupt that arrives during the sweep ends it between two
      // unblocks: the rest keep their drop rules, as on any stop.
      sniffer.unblockExpiredIPs(interruptPending);
      blocker.reportTick();
      if (fleetMember) fleetMember->reportTick();
      service.onTick();
      control->reportTick(logger);
      lossReport.logSince(sniffer.captureCounters(), logger);
      writer->onTick();  // a failed rotation or compression is retried once per tick
    }
    // Every round, whatever woke it: a client past its time is dropped even
    // while nothing else happens.
    control->serve(service);
  }

  logger.printLine("Stopping...");
  control->close();
  // The capture thread finishes the packet in hand, block step and lines
  // included, and takes no further one; the log stays open until it is
  // done, or until the grace is over. A line it writes after that is
  // refused whole by the closed writer, never torn or sent elsewhere.
  sniffer.closeHandle();
  timer.reset();
  (void)captureEnded.waitFor(kCaptureFinishGrace);
  (void)writer->Close();

  // A capture thread still inside a block step after the grace is not
  // waited for further. Ending the process here, rather than returning and
  // destroying the objects it uses, is what lets it be cut off safely.
  std::_Exit(0);
}
