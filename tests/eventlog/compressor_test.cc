// The backup compressor runs beside the threads that log: rotations overtake
// it, it is stopped in the middle of a file, and it shares the process with
// the daemon's interrupt handling.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "eventlog/rotating_logger.h"
#include "log_test_util.h"
#include "rotating_logger_peer.h"

namespace tw {
namespace {

using test::gunzip;
using test::readFile;
using test::ScratchDir;
using test::snapshot;

LoggingConfig compressing(const std::string& path, std::int64_t backups, std::int64_t maxSizeMB) {
  LoggingConfig c;
  c.FilePath = path;
  c.Backups = backups;
  c.CompressBackups = true;
  c.MaxSizeMB = maxSizeMB;
  return c;
}

// Poorly compressible text, so that gzip takes long enough to be overtaken.
std::string noisyText(std::size_t bytes, std::mt19937& rng) {
  std::string s(bytes, ' ');
  for (char& ch : s) ch = static_cast<char>('!' + rng() % 90);
  s.back() = '\n';
  return s;
}

// What an outside reader of the directory may never see, whenever it looks:
// a name outside P, P.1 and P.k(.gz) for k <= N (plus the compressor's own
// P.k.gz.tmp), a compressed P.1, or a .gz that is not one complete member.
void checkListing(const std::string& dir, std::int64_t backups, std::vector<std::string>* faults) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name == "log") continue;
    std::int64_t k = 0;
    char rest[16] = {0};
    const int got = std::sscanf(name.c_str(), "log.%ld%15s", &k, rest);
    const std::string suffix = got == 2 ? rest : "";
    const bool known = got >= 1 && k >= 1 && k <= backups &&
                       (suffix.empty() || (k >= 2 && (suffix == ".gz" || suffix == ".gz.tmp")));
    if (!known) {
      faults->push_back("unexpected " + name);
      continue;
    }
    if (suffix != ".gz") continue;
    std::optional<std::string> bytes = readFile(e.path().string());
    if (bytes && !gunzip(*bytes)) faults->push_back("partial " + name);
  }
}

// Every line rotates the file (negative limit), so backups move up far
// faster than they are compressed. Meanwhile a reader lists the directory
// again and again. Afterwards every backup holds exactly its line, at its
// number, compressed from number 2 up.
TEST(BackgroundCompression, RotationsOvertakingTheCompressorKeepEveryGuarantee) {
  constexpr std::int64_t kBackups = 4;
  constexpr int kLines = 120;
  ScratchDir dir;
  auto opened = RotatingLogger::NewRotatingLogger(compressing(dir / "log", kBackups, -1));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  RotatingLogger& logger = **opened;

  std::atomic<bool> done{false};
  std::vector<std::string> faults;
  int listings = 0;
  std::thread reader([&] {
    while (!done.load()) {
      checkListing(dir.path(), kBackups, &faults);
      ++listings;
    }
  });
  std::mt19937 rng(11);
  std::vector<std::string> lines;
  for (int i = 0; i < kLines; ++i) {
    lines.push_back(std::to_string(i) + " " + noisyText(256 * 1024, rng));
    auto w = logger.Write(lines.back());
    ASSERT_TRUE(w.has_value()) << w.error().message();
  }
  RotatingLoggerTestPeer::drainCompression(logger);
  done = true;
  reader.join();
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
  EXPECT_GT(listings, 0);

  std::map<std::string, std::string> expected{{"log", lines[kLines - 1]}, {"log.1", lines[kLines - 2]}};
  for (std::int64_t k = 2; k <= kBackups; ++k) {
    expected["log." + std::to_string(k) + ".gz"] = lines[static_cast<std::size_t>(kLines - 1 - k)];
  }
  EXPECT_TRUE(snapshot(dir.path()) == expected) << "backups out of place or not compressed";
  EXPECT_TRUE(logger.Close());
}

// Close in the middle of a compression does not wait for it: the backup
// stays in exactly one complete form and no temporary file is left.
TEST(BackgroundCompression, CloseAbandonsACompressionCleanly) {
  ScratchDir dir;
  const std::string path = dir / "log";
  std::mt19937 rng(5);
  const std::string big = noisyText(8 * 1048576, rng);
  test::writeFile(path + ".1", big);
  auto opened = RotatingLogger::NewRotatingLogger(compressing(path, 3, 10));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  ASSERT_TRUE(RotatingLoggerTestPeer::rotate(**opened));
  EXPECT_TRUE((*opened)->Close());
  const auto files = snapshot(dir.path());
  EXPECT_EQ(files.count("log.2.gz.tmp"), 0u);
  EXPECT_EQ(files.count("log.2") + files.count("log.2.gz"), 1u);
  for (const char* name : {"log.2", "log.2.gz"}) {
    if (files.count(name)) {
      EXPECT_TRUE(files.at(name) == big) << name << " lost bytes";
    }
  }
}

// The daemon starts the log before it turns SIGINT into a notification for
// its main thread. The compressor thread must never be the one an interrupt
// is delivered to: its default action would end the daemon uncleanly. Every
// thread but this one must block it, whatever this thread's mask was.
TEST(BackgroundCompression, ThreadBlocksTheInterrupt) {
  test::runInChild(false, [] {
    sigset_t none;
    sigemptyset(&none);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &none, nullptr), 0);
    // Threads of the runtime (a sanitizer's, say) are not ours to judge.
    std::set<std::string> before;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      before.insert(task.path().filename().string());
    }
    ScratchDir dir;
    auto opened = RotatingLogger::NewRotatingLogger(compressing(dir / "log", 3, 10));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    int others = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      if (before.count(task.path().filename().string())) continue;
      ++others;
      const std::string status = readFile(task.path().string() + "/status").value_or("");
      const std::size_t at = status.find("SigBlk:");
      ASSERT_NE(at, std::string::npos);
      const unsigned long long blocked = std::stoull(status.substr(at + 7), nullptr, 16);
      EXPECT_TRUE(blocked & (1ull << (SIGINT - 1))) << "thread " << task.path().filename();
    }
    EXPECT_GE(others, 1) << "the compressor thread";
  });
}

}  // namespace
}  // namespace tw
