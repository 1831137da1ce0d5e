// Cost of a log line's time prefix on the task that writes the line: a
// detection line through the event logger, with no prefix (the reference:
// the line alone), with the default layout (the prefix kept for its second)
// and with layouts that show fractions of a second (formatted for every
// line). The writer discards the line, so the figures are the logger's own
// work; the same line written to a log file costs a write and an fstat more
// (`build/bin/log_prefix_bench --benchmark_filter=File` runs that case).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <string>

#include "eventlog/event_logger.h"
#include "eventlog/rotating_logger.h"

namespace {

class Discard final : public tw::LineWriter {
 public:
  tw::Result<std::size_t> Write(std::string_view line) override {
    benchmark::DoNotOptimize(line.data());
    return line.size();
  }
};

// Layout per benchmark argument; an empty one means no prefix at all.
const char* const kLayouts[] = {"", "2006-01-02 15:04:05", "2006-01-02 15:04:05.000",
                                "2006-01-02 15:04:05.000000000"};

void logLines(benchmark::State& state, tw::LineWriter& writer) {
  const std::string layout = kLayouts[state.range(0)];
  tw::EventLogger log(writer);
  if (!layout.empty()) log.setTimeLayout(layout);
  unsigned n = 0;
  for (auto _ : state) {
    log.print("Scan detected on port %d from %u.%u.%u.%u", 22, 240u, (n >> 16) & 255, (n >> 8) & 255, n & 255);
    ++n;
  }
  state.SetLabel(layout.empty() ? "no prefix" : layout);
}

void BM_LineDiscarded(benchmark::State& state) {
  Discard writer;
  logLines(state, writer);
}
BENCHMARK(BM_LineDiscarded)->DenseRange(0, 3);

void BM_LineToFile(benchmark::State& state) {
  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp ? tmp : "/tmp") + "/tw-prefix-bench.XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  tw::LoggingConfig config;
  config.FilePath = dir + "/log";
  config.MaxSizeMB = 1 << 20;  // no rotation within the run
  auto opened = tw::RotatingLogger::NewRotatingLogger(config);
  if (!opened) {
    state.SkipWithError("cannot open the log file");
    return;
  }
  std::unique_ptr<tw::RotatingLogger> writer = std::move(opened).value();
  logLines(state, *writer);
  (void)writer->Close();
  std::remove(config.FilePath.c_str());
  std::remove(dir.c_str());
}
BENCHMARK(BM_LineToFile)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
