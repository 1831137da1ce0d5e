// FakeClock: a Clock that moves only when a test says so. The wall and the
// monotonic readings move together on advance(); setWall moves the wall
// reading alone, as setting the system clock would. at() and hms() make
// fixed readings for the tests that pass times around themselves.
#pragma once

#include <chrono>
#include <mutex>

#include "common/clock.h"
#include "common/duration.h"

namespace tw::test {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point wall =
                         std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50)),
                     std::chrono::steady_clock::time_point mono =
                         std::chrono::steady_clock::time_point(std::chrono::hours(1000)))
      : t_{wall, mono} {}
  Timestamp now() const override {
    std::lock_guard lock(mu_);
    return t_;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    t_.wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    t_.mono += d;
  }
  void setWall(std::chrono::system_clock::time_point wall) {
    std::lock_guard lock(mu_);
    t_.wall = wall;
  }

 private:
  mutable std::mutex mu_;
  Timestamp t_;
};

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

}  // namespace tw::test
