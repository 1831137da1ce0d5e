// FakeFirewall: a Firewall that records what it is asked ("probe A",
// "block A", "unblock A", in order) and answers the probe from `listed`.
// Optionally it logs a marker line for each block step, so a test sees
// where the step ran among the daemon's own lines, and lets time pass on a
// FakeClock during it, as a real block step takes a while. `onUnblock` runs
// inside each unblock (to act at that moment). Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "enforce/firewall.h"
#include "tests/support/fake_clock.h"

namespace tw::test {

class FakeFirewall final : public Firewall {
 public:
  struct Options {
    FakeClock* clock = nullptr;            // advanced by blockTakes in each block step
    std::chrono::nanoseconds blockTakes{};
    bool logBlocks = false;                // log "fake block A" in each block step
  };
  FakeFirewall() = default;
  explicit FakeFirewall(Options options) : options_(options) {}

  bool isIPBlocked(std::string_view ip) override {
    std::lock_guard lock(mu);
    calls.push_back("probe " + std::string(ip));
    return listed.count(std::string(ip)) > 0;
  }
  void blockIP(std::string_view ip, EventLogger& logger) override {
    {
      std::lock_guard lock(mu);
      calls.push_back("block " + std::string(ip));
    }
    if (options_.logBlocks) logger.print("fake block %.*s", printfLen(ip), ip.data());
    if (options_.clock != nullptr) options_.clock->advance(options_.blockTakes);
  }
  void unblockIP(std::string_view ip, EventLogger& logger) override {
    {
      std::lock_guard lock(mu);
      calls.push_back("unblock " + std::string(ip));
      ++unblocks[std::string(ip)];
    }
    if (onUnblock) onUnblock(ip, logger);
  }

  // The addresses of the block steps / unblocks so far, in order.
  std::vector<std::string> blocked() const { return argsOf("block "); }
  std::vector<std::string> unblocked() const { return argsOf("unblock "); }

  mutable std::mutex mu;
  std::vector<std::string> calls;
  std::map<std::string, int> unblocks;
  std::set<std::string> listed;
  std::function<void(std::string_view, EventLogger&)> onUnblock;

 private:
  std::vector<std::string> argsOf(std::string_view verb) const {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const std::string& c : calls)
      if (c.rfind(verb, 0) == 0) out.push_back(c.substr(verb.size()));
    return out;
  }
  Options options_;
};

}  // namespace tw::test
