// FleetHost: one fleet member for a test, in the test's process: its own
// Blocker over a FakeFirewall, its own log and its own Fleet, with short
// backoffs and health checks. `tune` sets where Redis is and anything else
// before the Fleet is made.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/settings.h"
#include "enforce/blocker.h"
#include "eventlog/event_logger.h"
#include "fleet/fleet.h"
#include "tests/support/fake_firewall.h"
#include "tests/support/recording_writer.h"

namespace tw::test {

struct FleetHost {
  using Tune = std::function<void(AppConfig&, fleet::FleetSettings&)>;

  explicit FleetHost(const Tune& tune) {
    using namespace std::chrono_literals;
    config.BlockDuration = 10min;
    config.MaxActiveBlocks = 100;
    settings.blockDuration = config.BlockDuration;
    settings.firstBackoff = 10ms;
    settings.maxBackoff = 50ms;
    settings.healthCheck = 200ms;
    if (tune) tune(config, settings);
    blocker = std::make_unique<Blocker>(fw, logger, config);
    fleet = std::make_unique<fleet::Fleet>(settings, *blocker, logger);
    blocker->setListener(fleet.get());
    if (config.RepeatOffenders) blocker->setHistoryShare(fleet->historyShare());
  }
  ~FleetHost() { fleet->stop(); }
  FleetHost(const FleetHost&) = delete;
  FleetHost& operator=(const FleetHost&) = delete;

  bool dropped(const std::string& ip) const {
    const auto b = fw.blocked();
    return std::find(b.begin(), b.end(), ip) != b.end();
  }
  // How many lines of the log hold `part`.
  std::size_t count(const std::string& part) const {
    const auto m = writer.messages();
    return static_cast<std::size_t>(
        std::count_if(m.begin(), m.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
  bool logged(const std::string& part) const { return count(part) > 0; }

  AppConfig config;
  fleet::FleetSettings settings;
  FakeFirewall fw;
  RecordingWriter writer;
  EventLogger logger{writer};
  std::unique_ptr<Blocker> blocker;
  std::unique_ptr<fleet::Fleet> fleet;
};

}  // namespace tw::test
