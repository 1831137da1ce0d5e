// --status against a daemon holding many blocks, and what serving it costs
// the capture thread. Everything but the firewall is the daemon's own code:
// Blocker, tracker, Sniffer, ControlService and ControlServer on a real Unix
// socket, served by a loop thread as the main loop serves it. The firewall
// answers at once and lists every block plus a few orphans, so the figures
// are the daemon's share; the listing command of the real backend adds its
// own time (measured apart by control_status.sh).
//
//   status_bench [BLOCKS] [SECONDS]   defaults: 20000 blocks, 3 s per phase
//
// Prints the status and JSON latency (client connect to last byte), the
// answer sizes, and the capture thread's packets per second through
// Sniffer::handlePacket with no status asked, with a client asking once a
// second (a watching operator or script) and with one asking back to back,
// in alternating rounds so drift shows up as spread.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <optional>
#include <vector>

#include "control/client.h"
#include "control/server.h"
#include "daemon/control_service.h"
#include "daemon/sniffer.h"
#include "detect/decoder.h"
#include "detect/tracker.h"
#include "enforce/blocker.h"
#include "eventlog/event_logger.h"
#include "eventlog/rotating_logger.h"

namespace {

using namespace tw;
using Steady = std::chrono::steady_clock;

constexpr std::uint32_t kFirst = 0x0a000000;  // 10.0.0.0 on

class InstantFirewall final : public Firewall {
 public:
  explicit InstantFirewall(std::size_t orphans) : orphans_(orphans) {}
  bool isIPBlocked(const Unit& unit) override { return unit.ipv4() < kFirst + count.load(std::memory_order_relaxed); }
  Status redirect(const Unit&) override { return ok(); }
  Status drop(const Unit&, Duration) override { return ok(); }
  Status unblock(const Unit&) override { return ok(); }
  Result<std::vector<Unit>> droppedAddresses() override {
    std::vector<Unit> out;
    const std::uint32_t n = count.load();
    out.reserve(n + orphans_);
    for (std::uint32_t i = 0; i < n + orphans_; ++i) out.push_back(Unit::ipv4(kFirst + i));
    return out;
  }
  std::atomic<std::uint32_t> count{0};

 private:
  const std::size_t orphans_;
};

class NullWriter final : public LineWriter {
 public:
  Result<std::size_t> Write(std::string_view line) override { return line.size(); }
};

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Latency {
  double min, median, max;
  std::size_t bytes;
};

Latency measure(const std::string& path, bool json, int runs) {
  std::vector<double> t;
  std::size_t bytes = 0;
  Request r;
  r.json = json;
  for (int i = 0; i < runs; ++i) {
    const auto start = Steady::now();
    ClientOutcome out = askDaemon(path, r);
    t.push_back(ms(Steady::now() - start));
    if (out.kind != ClientOutcome::Kind::kAnswered || !out.answer.ok) {
      std::fprintf(stderr, "status failed: %s\n", out.error.c_str());
      std::exit(1);
    }
    bytes = out.answer.text.size();
  }
  std::sort(t.begin(), t.end());
  return {t.front(), t[t.size() / 2], t.back(), bytes};
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t blocks = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 20000;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
  // Under /run, which only root writes: the server refuses a socket below
  // a directory others may write, /tmp included.
  char dirTemplate[] = "/run/tw-status-bench.XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) {
    std::perror("mkdtemp /run/tw-status-bench.XXXXXX (run as root)");
    return 1;
  }
  const std::string dir = dirTemplate;

  AppConfig config;
  config.BlockDuration = std::chrono::minutes(30);
  config.MaxScanAttempts = 3;
  config.MaxActiveBlocks = 1 << 22;
  config.Device = "bench0";
  config.Logging.FilePath = dir + "/tw.log";
  NullWriter sink;
  EventLogger logger(sink);
  auto writer = RotatingLogger::NewRotatingLogger(config.Logging).value();

  InstantFirewall firewall(100);
  ScanTracker tracker(config.BlockDuration);
  Blocker blocker(firewall, logger, config);
  Sniffer sniffer(tracker, config, logger, blocker);
  for (std::uint32_t i = 0; i < blocks; ++i) {
    for (int k = 0; k < 4; ++k) tracker.Add(kFirst + i);
    blocker.block(Unit::ipv4(kFirst + i));
    firewall.count.store(i + 1);
  }
  ControlService service({blocker, tracker, sniffer, logger, writer}, config, dir + "/config.yaml",
                         systemClock().now());
  const std::string path = dir + "/control.sock";
  auto server = ControlServer::open(path).value();

  std::atomic<bool> stop{false};
  std::thread loop([&] {
    while (!stop.load()) {
      pollfd p{server->fd(), POLLIN, 0};
      const int limit = server->timeoutMs();
      (void)::poll(&p, 1, limit < 0 || limit > 50 ? 50 : limit);
      server->serve(service);
    }
  });

  std::printf("active blocks: %zu (plus 100 orphans listed by the firewall)\n", blocker.activeBlocks());
  const Latency text = measure(path, false, 30);
  const Latency json = measure(path, true, 30);
  std::printf("--status         min %7.2f ms  median %7.2f ms  max %7.2f ms  answer %zu bytes\n", text.min,
              text.median, text.max, text.bytes);
  std::printf("--status --json  min %7.2f ms  median %7.2f ms  max %7.2f ms  answer %zu bytes\n", json.min,
              json.median, json.max, json.bytes);

  // The capture thread's path for a blocked scanner's repeats and for new
  // sources below the limit: detection line, count, block step (probe
  // answered at once), unblock lookup.
  std::vector<DecodedPacket> packets(4096);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    DecodedPacket& p = packets[i];
    p.hasIpv4 = p.hasTcp = true;
    p.tcpFlags = tcpflag::kSyn;
    p.tcpDstPort = static_cast<std::uint16_t>(1000 + i % 1000);
    p.ipv4Src = i % 2 == 0 ? kFirst + static_cast<std::uint32_t>(i * 7 % blocks) : 0xc0a80000u + static_cast<std::uint32_t>(i);
  }
  // interval: none (no client), zero (back to back) or the pause between asks.
  const auto capturePhase = [&](std::optional<std::chrono::milliseconds> interval) {
    const bool withStatus = interval.has_value();
    std::atomic<bool> phaseDone{false};
    std::atomic<int> asked{0};
    std::thread client;
    if (withStatus) {
      client = std::thread([&] {
        Request r;
        while (!phaseDone.load()) {
          (void)askDaemon(path, r);
          ++asked;
          const auto until = Steady::now() + *interval;
          while (!phaseDone.load() && Steady::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      });
    }
    std::uint64_t n = 0;
    const auto start = Steady::now();
    const auto end = start + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
    while (Steady::now() < end) {
      for (int k = 0; k < 256; ++k) sniffer.handlePacket(packets[n++ % packets.size()]);
    }
    const double rate = static_cast<double>(n) / std::chrono::duration<double>(Steady::now() - start).count();
    phaseDone = true;
    if (client.joinable()) client.join();
    return std::make_pair(rate, asked.load());
  };
  std::printf("\ncapture thread, packets/s through handlePacket (%.1f s per round):\n", seconds);
  std::vector<double> idle, paced, busy;
  for (int round = 0; round < 3; ++round) {
    const auto a = capturePhase(std::nullopt);
    const auto p = capturePhase(std::chrono::milliseconds(1000));
    const auto b = capturePhase(std::chrono::milliseconds(0));
    idle.push_back(a.first);
    paced.push_back(p.first);
    busy.push_back(b.first);
    std::printf("  round %d  no status: %9.0f   status each second: %9.0f (%d)   back to back: %9.0f (%d)\n",
                round + 1, a.first, p.first, p.second, b.first, b.second);
  }
  const auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return std::make_pair(v.front(), v.back());
  };
  const auto [i0, i1] = spread(idle);
  const auto [p0, p1] = spread(paced);
  const auto [b0, b1] = spread(busy);
  std::printf("  ranges: no status %.0f..%.0f, each second %.0f..%.0f, back to back %.0f..%.0f\n", i0, i1, p0, p1,
              b0, b1);

  stop = true;
  loop.join();
  server->close();
  (void)writer->Close();
  (void)::unlink((dir + "/tw.log").c_str());
  (void)::rmdir(dir.c_str());
  return 0;
}
