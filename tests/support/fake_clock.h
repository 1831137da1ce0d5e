// FakeClock: a Clock that moves only when a test says so. The wall and the
// monotonic readings move together on advance(); setWall moves the wall
// reading alone, as setting the system clock would.
#pragma once

#include <chrono>
#include <mutex>

#include "common/clock.h"

namespace tw::test {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point wall =
                         std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50)))
      : t_{wall, std::chrono::steady_clock::time_point(std::chrono::hours(1000))} {}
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

}  // namespace tw::test
