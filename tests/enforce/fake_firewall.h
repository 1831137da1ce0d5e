// Fake clock readings and a recording Firewall for the sweep tests.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/duration.h"
#include "enforce/firewall.h"

namespace tw::test {

// A fake clock reading: both parts `s` seconds after a base, which lets a
// test move the wall part on its own to mimic setting the system clock.
inline Timestamp at(Duration s, Duration wallShift = Duration::zero()) {
  const auto base = std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50));
  const auto monoBase = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  return {base + s + wallShift, monoBase + s};
}

// 12:00:00 of the examples, on the fake clock.
inline Timestamp hms(int h, int m, int s) {
  return at(std::chrono::hours(h - 12) + std::chrono::minutes(m) + std::chrono::seconds(s));
}

class FakeFirewall final : public Firewall {
 public:
  bool isIPBlocked(std::string_view ip) override {
    std::lock_guard lock(mu);
    calls.push_back("probe " + std::string(ip));
    return blocked.count(std::string(ip)) > 0;
  }
  void blockIP(std::string_view ip, EventLogger&) override {
    std::lock_guard lock(mu);
    calls.push_back("block " + std::string(ip));
  }
  void unblockIP(std::string_view ip, EventLogger& logger) override {
    {
      std::lock_guard lock(mu);
      calls.push_back("unblock " + std::string(ip));
      ++unblocks[std::string(ip)];
    }
    if (onUnblock) onUnblock(ip, logger);
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::map<std::string, int> unblocks;
  std::set<std::string> blocked;
  std::function<void(std::string_view, EventLogger&)> onUnblock;
};

}  // namespace tw::test
