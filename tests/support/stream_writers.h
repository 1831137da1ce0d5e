// LineWriters for the test drivers that run outside gtest: one that prints
// every line on standard output (for a shell test to compare), one that
// drops them.
#pragma once

#include <cstdio>
#include <string_view>

#include "common/result.h"
#include "eventlog/event_logger.h"

namespace tw::test {

class StdoutWriter final : public LineWriter {
 public:
  Result<std::size_t> Write(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return line.size();
  }
};

class NullWriter final : public LineWriter {
 public:
  Result<std::size_t> Write(std::string_view line) override { return line.size(); }
};

}  // namespace tw::test
