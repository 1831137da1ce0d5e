// Fleet figures against a running redis-server (a unix socket path or
// host:port), in one process: real Fleet units, real Blockers, a recording
// stand-in for the firewall backend.
//
//   fleet_driver propagation REDIS HOSTS BLOCKS [GAP_US]
//     HOSTS hosts; BLOCKS blocks, host k % HOSTS the origin of block k, one
//     every GAP_US (default 2000) microseconds. For each block and each other
//     host: the time from the origin's "Blocking IP" line to that host's
//     drop. Prints p50, p99 and max over all of them, and how many never
//     arrived within 30 s.
//
//   fleet_driver counting REDIS SECONDS RATE on|off
//     The capture thread's path for RATE counted SYNs per second from
//     distinct forged sources (240.0.0.0/4) for SECONDS: detection, its log
//     line into a real log file, the tracker, and with "on" the fleet's
//     counting (maxHosts far above the host count, so nothing blocks). Prints
//     the process's CPU time (every thread) per counted SYN.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/ipv4_text.h"
#include "daemon/sniffer.h"
#include "detect/tracker.h"
#include "enforce/blocker.h"
#include "eventlog/event_logger.h"
#include "eventlog/rotating_logger.h"
#include "fleet/fleet.h"
#include "fleet/fleet_settings.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kBase = 0xf0000000;  // 240.0.0.0

// Keeps the first time each address in [kBase, kBase + n) met `event`.
class Stamps {
 public:
  explicit Stamps(std::size_t n) : at_(n, Clock::time_point{}) {}
  void mark(std::uint32_t ip) {
    const std::uint32_t k = ip - kBase;
    std::lock_guard lock(mu_);
    if (k < at_.size() && at_[k] == Clock::time_point{}) at_[k] = Clock::now();
  }
  // Does not check `k`, which must be below the size given to the constructor. Takes the lock
  // because propagation() polls while marks may still be arriving.
  Clock::time_point at(std::size_t k) {
    std::lock_guard lock(mu_);
    return at_[k];
  }

 private:
  std::mutex mu_;
  std::vector<Clock::time_point> at_;
};

// Accepts every request and touches no real firewall, so the measured time holds no backend cost.
// Only drop() leaves a trace.
class StampingFirewall final : public tw::Firewall {
 public:
  explicit StampingFirewall(Stamps& drops) : drops_(drops) {}
  bool isIPBlocked(const tw::Unit&) override { return false; }
  tw::Status redirect(const tw::Unit&) override { return tw::ok(); }
  // Ignores the duration, as nothing expires here. It reads the unit as an IPv4 address, the only
  // kind this driver creates.
  tw::Status drop(const tw::Unit& unit, tw::Duration) override {
    const std::uint32_t ip = unit.ipv4();
    drops_.mark(ip);
    return tw::ok();
  }
  tw::Status unblock(const tw::Unit&) override { return tw::ok(); }

 private:
  // Not owned: the Stamps must outlive this object, which is why Host declares them first.
  Stamps& drops_;
};

// Stamps the "Blocking IP: A" lines; drops everything else.
class BlockLineWriter final : public tw::LineWriter {
 public:
  explicit BlockLineWriter(Stamps& lines) : lines_(lines) {}
  // Reports the full length even for lines it ignores, so the logger never sees a short write.
  tw::Result<std::size_t> Write(std::string_view line) override {
    // Must match the logged text exactly. If that wording changed, no origin time would be stamped
    // and propagation() would count every pair as missing.
    constexpr std::string_view kPrefix = "Blocking IP: ";
    if (line.substr(0, kPrefix.size()) == kPrefix) {
      std::string_view text = line.substr(kPrefix.size());
      if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
      std::uint32_t ip = 0;
      if (tw::parseIpv4Text(text, ip)) lines_.mark(ip);
    }
    return line.size();
  }

 private:
  Stamps& lines_;
};

// A bad endpoint ends the process with status 2, the same as a usage error.
tw::fleet::FleetSettings settingsFor(const std::string& redis, const std::string& name, const std::string& prefix,
                                     tw::Duration blockDuration, std::int64_t maxHosts) {
  auto endpoint = tw::fleet::parseEndpoint(redis);
  if (!endpoint) {
    std::fprintf(stderr, "%s\n", endpoint.error().message().c_str());
    std::exit(2);
  }
  tw::fleet::FleetSettings s;
  s.redis = endpoint.value();
  s.name = name;
  s.prefix = prefix;
  s.blockDuration = blockDuration;
  s.maxHosts = maxHosts;
  return s;
}

// Polls every 10 ms for up to 20 s. The counter shows that a unit has connected at least once, not
// that it is connected now.
bool waitConnected(const std::vector<tw::fleet::Fleet*>& fleets) {
  const auto until = Clock::now() + 20s;
  while (Clock::now() < until) {
    bool all = true;
    for (auto* f : fleets) all = all && f->counters().connects > 0;
    if (all) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Sorts `v` in place, which propagation() relies on, then picks the nearest rank without
// interpolating: 101 samples at 0.99 give 0.99 * 100 + 0.5 = 99.5, so index 99.
double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

// One simulated machine. Member order matters: the stamps precede the firewall and writer that
// refer to them, and destruction runs backwards, so the fleet goes before the blocker and logger
// it was given.
struct Host {
  Host(const std::string& redis, int index, std::size_t blocks, const std::string& prefix)
      : drops(blocks), lines(blocks), fw(drops), writer(lines) {
    config.BlockDuration = 10min;
    // Every host is meant to end up with all the blocks, not just its own share, so the limit is
    // set above the total: 500 blocks give 1500.
    config.MaxActiveBlocks = static_cast<std::int64_t>(blocks) + 1000;
    blocker = std::make_unique<tw::Blocker>(fw, logger, config);
    fleet = std::make_unique<tw::fleet::Fleet>(
        settingsFor(redis, "bench-" + std::to_string(index), prefix, config.BlockDuration, 0), *blocker, logger);
    // The link runs both ways. The fleet needs an existing blocker, so the blocker can learn of
    // the fleet only afterwards.
    blocker->setListener(fleet.get());
  }
  tw::AppConfig config;
  Stamps drops, lines;
  StampingFirewall fw;
  BlockLineWriter writer;
  tw::EventLogger logger{writer};
  std::unique_ptr<tw::Blocker> blocker;
  std::unique_ptr<tw::fleet::Fleet> fleet;
};

int propagation(const std::string& redis, int hosts, std::size_t blocks, long gapUs) {
  // The process id keeps the keys of separate runs apart on one server, while all hosts of this
  // run share the prefix.
  const std::string prefix = "bench" + std::to_string(::getpid());
  std::vector<std::unique_ptr<Host>> fleet;
  std::vector<tw::fleet::Fleet*> units;
  for (int i = 0; i < hosts; ++i) {
    fleet.push_back(std::make_unique<Host>(redis, i, blocks, prefix));
    units.push_back(fleet.back()->fleet.get());
    fleet.back()->fleet->start();
  }
  // Blocks begin only once all units have connected, so that connection set-up does not count as
  // propagation time.
  if (!waitConnected(units)) {
    std::fprintf(stderr, "not every host connected to %s\n", redis.c_str());
    return 1;
  }
  auto next = Clock::now();
  for (std::size_t k = 0; k < blocks; ++k) {
    std::this_thread::sleep_until(next);
    // Advances from the previous deadline, not from the current time, so one slow block does not
    // shift the schedule; late blocks follow at once until it is caught up.
    next += std::chrono::microseconds(gapUs);
    // With 3 hosts, block 4 starts at host 1 and uses 240.0.0.4.
    fleet[k % static_cast<std::size_t>(hosts)]->blocker->block(tw::Unit::ipv4(kBase + static_cast<std::uint32_t>(k)));
  }
  const auto until = Clock::now() + 30s;
  // Waits until every host, the origin included, has dropped every address. The 20 ms polling does
  // not blur the results, since the latencies come from the stamps.
  for (;;) {
    std::size_t missing = 0;
    for (std::size_t k = 0; k < blocks; ++k)
      for (int h = 0; h < hosts; ++h)
        if (fleet[h]->drops.at(k) == Clock::time_point{}) ++missing;
    if (missing == 0 || Clock::now() > until) break;
    std::this_thread::sleep_for(20ms);
  }
  std::vector<double> ms;
  std::size_t missing = 0;
  for (std::size_t k = 0; k < blocks; ++k) {
    Host& origin = *fleet[k % static_cast<std::size_t>(hosts)];
    // All hosts share one process and one steady clock, so times from different hosts can be
    // subtracted.
    const auto from = origin.lines.at(k);
    for (int h = 0; h < hosts; ++h) {
      if (fleet[h].get() == &origin) continue;
      const auto to = fleet[h]->drops.at(k);
      // A pair lacking either stamp is counted, not timed, so samples plus missing is blocks *
      // (hosts - 1): 100 blocks on 3 hosts make 200.
      if (to == Clock::time_point{} || from == Clock::time_point{}) {
        ++missing;
        continue;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(to - from).count());
    }
  }
  const std::size_t samples = ms.size();
  // The maximum is the last element only because the percentile() calls before it have sorted
  // `ms`.
  const double p50 = percentile(ms, 0.50), p99 = percentile(ms, 0.99), max = ms.empty() ? 0 : ms.back();
  std::printf("propagation hosts=%d blocks=%zu gap_us=%ld samples=%zu missing=%zu p50_ms=%.3f p99_ms=%.3f max_ms=%.3f\n",
              hosts, blocks, gapUs, samples, missing, p50, p99, max);
  for (auto& h : fleet) h->fleet->stop();
  return missing == 0 ? 0 : 1;
}

// Adds user and system time over all threads, so work moved to the fleet's thread is still
// charged.
double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

int counting(const std::string& redis, int seconds, long rate, bool withFleet) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/tw-fleet-bench.XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  tw::AppConfig config;
  config.BlockDuration = 10min;
  // Set far out of reach so that the run measures counting and not blocking.
  config.MaxScanAttempts = 1'000'000'000;
  config.Logging.FilePath = std::string(dir) + "/tw.log";
  // 1048576 MB, large enough that log rotation does not disturb the timing.
  config.Logging.MaxSizeMB = 1 << 20;
  config.Logging.Backups = 1;
  auto opened = tw::RotatingLogger::NewRotatingLogger(config.Logging);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message().c_str());
    return 1;
  }
  std::unique_ptr<tw::RotatingLogger> file = std::move(opened).value();
  tw::EventLogger logger(*file);
  Stamps unused(1);
  StampingFirewall fw(unused);
  tw::ScanTracker tracker(config.BlockDuration);
  tw::Blocker blocker(fw, logger, config);
  tw::Sniffer sniffer(tracker, config, logger, blocker);
  // Declared after the blocker and logger it uses, so it is destroyed before them.
  std::unique_ptr<tw::fleet::Fleet> fleet;
  if (withFleet) {
    fleet = std::make_unique<tw::fleet::Fleet>(
        settingsFor(redis, "bench-count", "benchc" + std::to_string(::getpid()), config.BlockDuration, 1'000'000),
        blocker, logger);
    blocker.setListener(fleet.get());
    // Set only with "on"; comparing that run with an "off" run gives the cost of the fleet's
    // counting.
    sniffer.setSightingSink(fleet.get());
    fleet->start();
    if (!waitConnected({fleet.get()})) return 1;
  }
  tw::DecodedPacket p;
  p.hasIpv4 = p.hasTcp = true;
  // The SYN bit alone, so each packet is a new connection attempt.
  p.tcpFlags = 0x02;
  p.tcpDstPort = 80;
  // Rounds down to whole packets per millisecond: a RATE of 2500 sends 2 per millisecond, 2000 per
  // second.
  const long perMs = rate / 1000;
  const long total = perMs * 1000L * seconds;
  // Read after set-up and connecting, so neither is charged to the packets.
  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  auto next = t0;
  std::uint32_t src = 0;
  // The inner loop advances `sent`. As `total` is a multiple of `perMs`, the last burst ends
  // exactly on it.
  for (long sent = 0; sent < total;) {
    std::this_thread::sleep_until(next);
    next += 1ms;
    for (long i = 0; i < perMs; ++i, ++sent) {
      p.ipv4Src = kBase + (src++ & 0x0fffffff);
      sniffer.handlePacket(p);
    }
  }
  // Let the fleet thread finish the last batch before the clock stops.
  std::this_thread::sleep_for(50ms);
  const double cpu = cpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  tw::fleet::FleetCounters c;
  if (fleet) {
    c = fleet->counters();
    fleet->stop();
  }
  // CPU seconds become microseconds per packet: 1.5 s over 500000 SYNs prints 3.000. The wall time
  // includes the 50 ms wait above.
  std::printf("counting fleet=%s syns=%ld wall_s=%.2f cpu_s=%.3f cpu_us_per_syn=%.3f reports=%llu dropped=%llu\n",
              withFleet ? "on" : "off", total, wall, cpu, cpu / static_cast<double>(total) * 1e6,
              static_cast<unsigned long long>(c.reports), static_cast<unsigned long long>(c.sightingsDropped));
  std::string cleanup = std::string("rm -rf ") + dir;
  (void)!std::system(cleanup.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "propagation" && argc >= 5)
    return propagation(argv[2], std::atoi(argv[3]), static_cast<std::size_t>(std::atol(argv[4])),
                       argc > 5 ? std::atol(argv[5]) : 2000);
  // Any last argument other than "on" counts as off.
  if (mode == "counting" && argc == 6)
    return counting(argv[2], std::atoi(argv[3]), std::atol(argv[4]), std::string(argv[5]) == "on");
  std::fprintf(stderr,
               "usage: fleet_driver propagation REDIS HOSTS BLOCKS [GAP_US]\n"
               "       fleet_driver counting REDIS SECONDS RATE on|off\n");
  return 2;
}
