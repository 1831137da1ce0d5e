// Cost of log rotation on the task that writes the line: the logging call
// that finds a full 10 MiB live file and rotates it with compression on,
// compression alone (done by the compressor thread, off that call), the
// gzip program on the same file as the reference, and the per-line write
// path. Files live in a scratch directory under $TMPDIR (or /tmp); the file
// is freshly written before each rotation, so it sits in the page cache as
// it would in the daemon.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "eventlog/gzip_file.h"
#include "eventlog/rotating_logger.h"
#include "tests/eventlog/rotating_logger_peer.h"

namespace {

constexpr std::size_t kBackupBytes = 10 * 1048576;
// Lines timed after a rotation; they take a few milliseconds, well inside
// the compression that runs meanwhile.
constexpr int kFollowingLines = 1000;

// Event-log lines as the daemon writes them, with varying ports and sources.
const std::string& logText() {
  static const std::string text = [] {
    std::mt19937 engine(42);
    auto rng = [&engine] { return static_cast<unsigned>(engine()); };
    std::string s;
    s.reserve(kBackupBytes + 256);
    char line[256];
    while (s.size() < kBackupBytes) {
      const unsigned a = rng() % 223 + 1, b = rng() % 256, c = rng() % 256, d = rng() % 256;
      const unsigned port = rng() % 65536;
      int n;
      switch (rng() % 8) {
        case 0:
          n = std::snprintf(line, sizeof line,
                            "[2025-03-09 14:07:31] Blocking IP %u.%u.%u.%u after %u attempts\n", a,
                            b, c, d, rng() % 50 + 10);
          break;
        case 1:
          n = std::snprintf(line, sizeof line,
                            "[2025-03-09 14:07:31] Unblocking IP %u.%u.%u.%u at 2025-03-09 15:%02u:%02u\n",
                            a, b, c, d, rng() % 60, rng() % 60);
          break;
        default:
          n = std::snprintf(line, sizeof line,
                            "[2025-03-09 14:07:31] Scan detected on port %u from %u.%u.%u.%u\n",
                            port, a, b, c, d);
      }
      s.append(line, static_cast<std::size_t>(n));
    }
    s.resize(kBackupBytes);
    return s;
  }();
  return text;
}

class Scratch {
 public:
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr ? tmp : "/tmp") + "/rotate_bench.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t w = ::write(fd, content.data() + done, content.size() - done);
    if (w <= 0) std::abort();
    done += static_cast<std::size_t>(w);
  }
  ::close(fd);
}

std::int64_t fileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Appends `content` to the file at `path` (the live file, from outside).
void appendFile(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t w = ::write(fd, content.data() + done, content.size() - done);
    if (w <= 0) std::abort();
    done += static_cast<std::size_t>(w);
  }
  ::close(fd);
}

// Lets the previous backup finish compressing before the next rotation:
// the writer compresses in the background.
void settle(tw::RotatingLogger& writer) { tw::RotatingLoggerTestPeer::drainCompression(writer); }

// One logging call that finds the live file at its 10 MiB limit, N = 5 and
// compression on, in the steady state where .2.gz ... .5.gz exist: the
// rotation moves the backups up, the full file becomes .1 and the former .1
// is compressed into .2.gz. Timed: only the Write call, which is what the
// capture thread waits for.
void BM_WriteThatRotatesCompressing10MiB(benchmark::State& state) {
  Scratch dir;
  tw::LoggingConfig config;
  config.FilePath = dir / "Ternwatch.log";
  config.Backups = 5;
  config.CompressBackups = true;
  config.MaxSizeMB = 10;
  auto logger = tw::RotatingLogger::NewRotatingLogger(config);
  if (!logger.has_value()) {
    state.SkipWithError(logger.error().message().c_str());
    return;
  }
  const std::string& text = logText();
  // A full .1 from the start, so that every timed rotation compresses one.
  writeFile(config.FilePath + ".1", text);
  const std::string line = "[2025-03-09 14:07:31] Scan detected on port 22 from 203.0.113.7\n";
  using Clock = std::chrono::steady_clock;
  Clock::duration following{0};
  for (auto _ : state) {
    settle(**logger);
    appendFile(config.FilePath, text);
    const auto start = Clock::now();
    auto n = (*logger)->Write(line);
    const auto stop = Clock::now();
    if (!n.has_value()) {
      state.SkipWithError(n.error().message().c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    // The lines right after it, while the backup is being compressed.
    for (int i = 0; i < kFollowingLines; ++i) (void)(*logger)->Write(line);
    following += Clock::now() - stop;
  }
  settle(**logger);
  state.counters["gz_bytes"] = static_cast<double>(fileSize(config.FilePath + ".2.gz"));
  state.counters["next_line_us"] =
      std::chrono::duration<double, std::micro>(following).count() /
      static_cast<double>(state.iterations() * kFollowingLines);
}
BENCHMARK(BM_WriteThatRotatesCompressing10MiB)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(12);

// The same rotation without compression: renames only.
void BM_RotatePlain(benchmark::State& state) {
  Scratch dir;
  tw::LoggingConfig config;
  config.FilePath = dir / "Ternwatch.log";
  config.Backups = 5;
  auto logger = tw::RotatingLogger::NewRotatingLogger(config);
  if (!logger.has_value()) {
    state.SkipWithError(logger.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    tw::Status s = tw::RotatingLoggerTestPeer::rotate(**logger);
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_RotatePlain)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What the compressor thread does per rotation, off the logging call (and
// what that call itself used to do before the thread existed).
void BM_CompressFile10MiB(benchmark::State& state) {
  Scratch dir;
  const std::string src = dir / "Ternwatch.log.1";
  const std::string& text = logText();
  for (auto _ : state) {
    state.PauseTiming();
    writeFile(src, text);
    state.ResumeTiming();
    tw::Status s = tw::compressFile(src);
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBackupBytes));
}
BENCHMARK(BM_CompressFile10MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The reference: the gzip program at the same level on the same file
// (gzip -6 -n, replacing src by src.gz like compressFile does), process
// start-up included, which costs well under a millisecond against ~0.4 s.
void BM_ReferenceGzipCommand10MiB(benchmark::State& state) {
  Scratch dir;
  const std::string src = dir / "Ternwatch.log.1";
  const std::string& text = logText();
  const std::string command = "gzip -6 -n -f '" + src + "'";
  for (auto _ : state) {
    state.PauseTiming();
    writeFile(src, text);
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("gzip failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBackupBytes));
}
BENCHMARK(BM_ReferenceGzipCommand10MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// One event line below the limit: the size query and the single write.
void BM_WriteLine(benchmark::State& state) {
  Scratch dir;
  tw::LoggingConfig config;
  config.FilePath = dir / "Ternwatch.log";
  config.MaxSizeMB = 1 << 20;  // never reached here
  auto logger = tw::RotatingLogger::NewRotatingLogger(config);
  if (!logger.has_value()) {
    state.SkipWithError(logger.error().message().c_str());
    return;
  }
  const std::string line = "[2025-03-09 14:07:31] Scan detected on port 22 from 203.0.113.7\n";
  for (auto _ : state) {
    auto n = (*logger)->Write(line);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_WriteLine)->Iterations(200000);  // about 13 MB of log

}  // namespace

BENCHMARK_MAIN();
