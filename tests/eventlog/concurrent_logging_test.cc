// Two tasks logging at once, as the main and capture threads do.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "eventlog/event_logger.h"
#include "eventlog/rotating_logger.h"
#include "log_test_util.h"
#include "rotating_logger_peer.h"

namespace tw {
namespace {

// Lines carry the real time in the default layout: "[2025-03-09 14:07:31] ".
constexpr const char* kLayout = "2006-01-02 15:04:05";
// sizeof counts the literal's closing NUL, so the subtraction leaves the 22 characters that every
// prefix in this layout takes.
constexpr std::size_t kPrefixBytes = sizeof "[2025-03-09 14:07:31] " - 1;
constexpr int kThreads = 2;

// Runs `perThread` lines from each of kThreads threads through `log`; line
// i of thread t reads "t<t> <i> <padding>".
void logFromThreads(EventLogger& log, int perThread, std::size_t padding) {
  const std::string pad(padding, '.');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The threads borrow pad by reference, so the joins below must finish before this function
    // returns. t is copied because the loop goes on changing it.
    threads.emplace_back([&log, &pad, t, perThread] {
      for (int i = 0; i < perThread; ++i) log.print("t%d %d %s", t, i, pad.c_str());
    });
  }
  for (auto& th : threads) th.join();
}

// Every line whole, and each thread's lines present exactly once, in order.
void expectAllLinesInOrder(const std::string& text, int perThread, std::size_t padding) {
  const std::string pad(padding, '.');
  // next[t] is the index that thread t's next line must carry. Lines of different threads may mix
  // freely, but a gap, a repeat or a swap within one thread breaks the match.
  std::vector<int> next(kThreads, 0);
  std::size_t pos = 0, lines = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    ASSERT_NE(end, std::string::npos) << "unterminated tail at byte " << pos;
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // %n stores the characters read so far and is not counted in sscanf's result, hence the 2. For
    // "t1 42 ..." used becomes 6, which is where the padding starts.
    int t = -1, i = -1, used = 0;
    ASSERT_GT(line.size(), kPrefixBytes) << "torn line: " << line.substr(0, 80);
    ASSERT_TRUE(line[0] == '[' && line.compare(kPrefixBytes - 2, 2, "] ") == 0)
        << "torn line: " << line.substr(0, 80);
    ASSERT_EQ(std::sscanf(line.c_str() + kPrefixBytes, "t%d %d %n", &t, &i, &used), 2)
        << line.substr(0, 80);
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 80);
    ASSERT_EQ(i, next[t]) << "thread " << t << " lost or reordered a line";
    ASSERT_EQ(line.substr(kPrefixBytes + static_cast<std::size_t>(used)), pad);
    ++next[t];
    ++lines;
  }
  // The loop above can't notice lines missing from the end of a thread's run; these final counts
  // do.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], perThread) << "thread " << t;
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * perThread));
}

// A writer that notices two calls overlapping.
class OverlapDetector final : public LineWriter {
 public:
  Result<std::size_t> Write(std::string_view line) override {
    // exchange returns the old value, so true means another call has entered and not yet left.
    if (inside_.exchange(true)) overlapped_ = true;
    text_.append(line);  // unguarded on purpose: callers must be serialised
    // Yielding while the flag is still set gives the other thread a chance to run into an
    // unserialised call.
    std::this_thread::yield();
    inside_ = false;
    return line.size();
  }
  std::atomic<bool> inside_{false};
  std::atomic<bool> overlapped_{false};
  std::string text_;
};

TEST(ConcurrentLogging, EventLoggerSerialisesWriters) {
  OverlapDetector writer;
  EventLogger log(writer);
  log.setTimeLayout(kLayout);
  logFromThreads(log, 4000, 2100);  // past the stack buffer: the heap path too
  EXPECT_FALSE(writer.overlapped_);
  expectAllLinesInOrder(writer.text_, 4000, 2100);
}

struct RotationLoad {
  const char* name;
  std::int64_t maxSizeMB;
  std::int64_t backups;
  bool compress;
  int perThread;
  std::size_t padding;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const RotationLoad& c, std::ostream* os) { *os << c.name; }

class ConcurrentRotation : public testing::TestWithParam<RotationLoad> {};

TEST_P(ConcurrentRotation, NoLineLostOrInterleavedAcrossRotations) {
  const RotationLoad& c = GetParam();
  test::ScratchDir dir;
  LoggingConfig config;
  config.FilePath = dir / "log";
  config.MaxSizeMB = c.maxSizeMB;
  config.Backups = c.backups;
  config.CompressBackups = c.compress;
  auto writer = RotatingLogger::NewRotatingLogger(config);
  ASSERT_TRUE(writer.has_value()) << writer.error().message();
  EventLogger log(**writer);
  log.setTimeLayout(kLayout);
  logFromThreads(log, c.perThread, c.padding);
  // Close abandons a compression in progress, so drain first; otherwise a backup from number 2 up
  // could still be plain below.
  RotatingLoggerTestPeer::drainCompression(**writer);
  ASSERT_TRUE((*writer)->Close());

  // Oldest backup first, then the live file.
  const auto files = test::snapshot(dir.path());
  // The snapshot holds .gz files already unpacked, so sizes and text compare alike for both forms.
  std::string all;
  int rotations = 0;
  const std::int64_t limit = c.maxSizeMB * 1048576;
  // An upper bound on a line: the 20 covers thread, index, spaces and line feed. With padding 600
  // it gives 642, while the longest real line, "t1 8999 " plus padding, takes 631.
  const std::size_t maxLine = kPrefixBytes + 20 + c.padding;
  for (std::int64_t k = c.backups; k >= 1; --k) {
    const std::string name = "log." + std::to_string(k);
    const bool gz = files.count(name + ".gz") > 0;
    auto it = files.find(gz ? name + ".gz" : name);
    if (it == files.end()) continue;
    ++rotations;
    // Number 1 stays plain even with compression on.
    if (k >= 2) {
      EXPECT_EQ(gz, c.compress) << name;
    }
    // The check comes before each write, so a backup overshoots by less than a line.
    if (limit > 0) {
      EXPECT_GE(static_cast<std::int64_t>(it->second.size()), limit) << name;
      EXPECT_LT(it->second.size(), static_cast<std::size_t>(limit) + maxLine) << name;
    }
    all += it->second;
  }
  EXPECT_EQ(static_cast<std::int64_t>(files.size()), rotations + 1) << "unexpected files";
  EXPECT_GE(rotations, 8);
  // With every backup slot filled, the oldest lines might have been rotated away, which would look
  // like lines lost by the logger.
  EXPECT_LT(rotations, c.backups) << "raise the backup count so every line is kept";
  all += files.at("log");
  expectAllLinesInOrder(all, c.perThread, c.padding);
}

// The 1 MiB loads write 18000 lines of about 631 bytes, some 10.8 MiB, so about 10 rotations
// against 40 slots. The last load writes 300 lines, so at most 300 rotations against 400.
INSTANTIATE_TEST_SUITE_P(
    Loads, ConcurrentRotation,
    testing::Values(RotationLoad{"OneMiBPlain", 1, 40, false, 9000, 600},
                    RotationLoad{"OneMiBCompressed", 1, 40, true, 9000, 600},
                    RotationLoad{"RotateEveryLine", -1, 400, false, 150, 10}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tw
