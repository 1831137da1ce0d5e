// RecordingWriter: a LineWriter that keeps every line it is handed, for the
// tests that read what the event logger wrote. Thread-safe like the real
// log file. `fail` makes every write report a full disk (after recording).
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "eventlog/event_logger.h"

namespace tw::test {

class RecordingWriter final : public LineWriter {
 public:
  Result<std::size_t> Write(std::string_view line) override {
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    }
    if (fail) return Error("disk full");
    return line.size();
  }
  // The lines exactly as written, each with its line feed.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines without their final line feed: the messages as logged.
  std::vector<std::string> messages() const {
    std::vector<std::string> out = lines();
    for (std::string& l : out)
      if (!l.empty() && l.back() == '\n') l.pop_back();
    return out;
  }
  // How many messages start with `prefix`.
  std::size_t count(std::string_view prefix) const {
    std::size_t n = 0;
    for (const std::string& m : messages()) n += m.rfind(prefix, 0) == 0;
    return n;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

  std::atomic<bool> fail{false};

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tw::test
