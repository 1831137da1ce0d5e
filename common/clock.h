// Time as the daemon takes it: a wall-clock reading for what is printed and a
// monotonic reading for every comparison, so setting the system clock neither
// shortens nor lengthens a window or a block. Clock is a seam for tests.
#pragma once

#include <chrono>

namespace tw {

struct Timestamp {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point mono;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Timestamp now() const = 0;
  // The wall-clock reading alone, for a caller that prints a time and
  // compares nothing (a log line's prefix): one clock read instead of two.
  virtual std::chrono::system_clock::time_point wallNow() const { return now().wall; }
};

class SystemClock final : public Clock {
 public:
  Timestamp now() const override {
    return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
  }
  std::chrono::system_clock::time_point wallNow() const override { return std::chrono::system_clock::now(); }
};

// The process-wide real clock.
inline const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace tw
