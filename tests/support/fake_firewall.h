// FakeFirewall: a Firewall that records what it is asked ("probe A",
// "redirect A", "drop A", "renew A", "unblock A", in order, A as dotted
// decimal, other units in CIDR form), with how long each drop or renewal was to last, and
// answers the probe from `listed`. Optionally it lets time pass on a
// FakeClock during each drop, as a real block step takes a while, and fails
// the operations named in `failing`. `onUnblock` runs inside each unblock
// (to act at that moment). Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "enforce/firewall.h"
#include "tests/support/addr.h"
#include "tests/support/fake_clock.h"

namespace tw::test {

class FakeFirewall final : public Firewall {
 public:
  struct Options {
    FakeClock* clock = nullptr;  // advanced by blockTakes in each drop
    std::chrono::nanoseconds blockTakes{};
  };
  FakeFirewall() = default;
  explicit FakeFirewall(Options options) : options_(options) {}

  bool isIPBlocked(const Unit& ip) override {
    std::lock_guard lock(mu);
    calls.push_back("probe " + text(ip));
    return listed.count(text(ip)) > 0;
  }
  Status redirect(const Unit& ip) override { return record("redirect", ip); }
  Status drop(const Unit& ip, Duration lasting) override {
    Status st = record("drop", ip);
    noteLasting(ip, lasting);
    if (options_.clock != nullptr) options_.clock->advance(options_.blockTakes);
    return st;
  }
  Status renewDrop(const Unit& ip, Duration lasting) override {
    Status st = record("renew", ip);
    noteLasting(ip, lasting);
    return st;
  }
  Status unblock(const Unit& ip) override {
    Status st = record("unblock", ip);
    {
      std::lock_guard lock(mu);
      ++unblocks[text(ip)];
    }
    if (onUnblock) onUnblock(ip);
    return st;
  }

  // What the firewall lists as dropped: `listed`, or an error when
  // "list" is failing.
  Result<std::vector<Unit>> droppedAddresses() override {
    std::lock_guard lock(mu);
    if (failing.count("list") != 0) return Error("exit status 1");
    std::vector<Unit> out;
    for (const std::string& t : listed) out.push_back(unit(t));
    return out;
  }

  // The addresses of the drops / unblocks so far, in order.
  std::vector<std::string> blocked() const { return argsOf("drop "); }
  std::vector<std::string> unblocked() const { return argsOf("unblock "); }

  mutable std::mutex mu;
  std::vector<std::string> calls;
  std::map<std::string, int> unblocks;
  std::map<std::string, Duration> lasting;  // per address, that of its latest drop or renewal
  std::set<std::string> listed;
  std::set<std::string> failing;  // "redirect", "drop", "unblock", "list": these fail with "exit status 1"
  std::function<void(const Unit&)> onUnblock;

 private:
  Status record(const std::string& verb, const Unit& ip) {
    std::lock_guard lock(mu);
    calls.push_back(verb + " " + text(ip));
    if (failing.count(verb) != 0) return Error("exit status 1");
    return ok();
  }
  void noteLasting(const Unit& ip, Duration d) {
    std::lock_guard lock(mu);
    lasting[text(ip)] = d;
  }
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
