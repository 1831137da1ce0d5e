#include "eventlog/rotating_logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "eventlog/gzip_file.h"
#include "log_test_util.h"
#include "rotating_logger_peer.h"

namespace tw {
namespace {

using test::gunzip;
using test::gzipBytes;
using test::modeOf;
using test::readFile;
using test::runInChild;
using test::ScratchDir;
using test::snapshot;
using test::writeFile;
using Listing = std::map<std::string, std::string>;
using Peer = RotatingLoggerTestPeer;

constexpr std::int64_t kMiB = 1048576;

LoggingConfig configFor(const std::string& path, std::int64_t backups = 5, bool compress = false,
                        std::int64_t maxSizeMB = 10) {
  LoggingConfig c;
  c.FilePath = path;
  c.Backups = backups;
  c.CompressBackups = compress;
  c.MaxSizeMB = maxSizeMB;
  return c;
}

std::unique_ptr<RotatingLogger> mustOpen(const LoggingConfig& c) {
  auto r = RotatingLogger::NewRotatingLogger(c);
  EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : r.error().message());
  return r.has_value() ? std::move(r.value()) : nullptr;
}

// Log-like text of at least `bytes` bytes (each line different).
std::string logText(std::size_t bytes, const std::string& tag = "x") {
  std::string s;
  for (int i = 0; s.size() < bytes; ++i) {
    s += "[2025-03-09 14:07:31] Scan detected on port " + std::to_string(i % 65536) + " from 203.0.113." +
         std::to_string(i % 256) + " " + tag + "\n";
  }
  s.resize(bytes);
  return s;
}

// The listing with long contents shortened to their size and hash, so a
// failure prints something readable.
Listing brief(Listing files) {
  for (auto& [name, content] : files) {
    if (content.size() > 64) {
      content = "<" + std::to_string(content.size()) + " bytes #" +
                std::to_string(std::hash<std::string>{}(content)) + ">";
    }
  }
  return files;
}

// ---------------------------------------------------------------------------
// Opening the file.

TEST(OpenFile, CreatesDirectoryTreeAndFileWithModesUnderUmask) {
  struct Case {
    mode_t umask;
    mode_t dir, file, gz;
  };
  for (const Case& c : {Case{0, 0755, 0640, 0666}, Case{022, 0755, 0640, 0644},
                        Case{077, 0700, 0600, 0600}}) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask);
    ScratchDir dir;
    const mode_t saved = ::umask(c.umask);
    const std::string path = dir / "a/b/c/Ternwatch.log";
    auto logger = mustOpen(configFor(path, 3, true));
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(modeOf(dir / "a"), c.dir);
    EXPECT_EQ(modeOf(dir / "a/b"), c.dir);
    EXPECT_EQ(modeOf(dir / "a/b/c"), c.dir);
    EXPECT_EQ(modeOf(path), c.file);
    // The compressed backup gets its own mode; the renamed live file keeps its.
    writeFile(path + ".1", "older\n");
    ASSERT_TRUE(Peer::rotate(*logger));
    Peer::drainCompression(*logger);
    EXPECT_EQ(modeOf(path + ".2.gz"), c.gz);
    EXPECT_EQ(modeOf(path), c.file);
    ::umask(saved);
  }
}

TEST(OpenFile, ExistingFileIsAppendedToNotTruncated) {
  ScratchDir dir;
  const std::string path = dir / "log";
  writeFile(path, "from the last run\n");
  auto logger = mustOpen(configFor(path));
  ASSERT_NE(logger, nullptr);
  auto n = logger->Write("Running... Press Ctrl+C to stop\n");
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 32u);
  EXPECT_EQ(readFile(path), "from the last run\nRunning... Press Ctrl+C to stop\n");
}

TEST(OpenFile, Errors) {
  ScratchDir dir;
  writeFile(dir / "plain", "");
  ASSERT_EQ(::mkdir((dir / "isdir").c_str(), 0755), 0);
  struct Case {
    std::string path, message;
  };
  for (const Case& c : {
           Case{dir / "plain/log", "failed to create log directory: mkdir " + (dir / "plain") +
                                       ": not a directory"},
           Case{dir / "plain/deeper/log", "failed to create log directory: mkdir " +
                                              (dir / "plain") + ": not a directory"},
           Case{dir / "isdir", "failed to open log file: open " + (dir / "isdir") +
                                   ": is a directory"},
       }) {
    auto r = RotatingLogger::NewRotatingLogger(configFor(c.path));
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(Close, SecondCloseAndLaterUseFailWithoutTouchingFiles) {
  ScratchDir dir;
  const std::string path = dir / "log";
  auto logger = mustOpen(configFor(path, 3, false, -1));
  ASSERT_NE(logger, nullptr);
  ASSERT_TRUE(logger->Close());
  Status again = logger->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "close " + path + ": bad file descriptor");
  // With a negative limit every write would rotate first: nothing may move.
  auto w = logger->Write("late\n");
  EXPECT_FALSE(w.has_value());
  EXPECT_FALSE(Peer::rotate(*logger));
  Result<bool> due = Peer::needsRotation(*logger);
  ASSERT_FALSE(due.has_value());
  EXPECT_EQ(due.error().message(), "stat " + path + ": bad file descriptor");
  EXPECT_EQ(snapshot(dir.path()), (Listing{{"log", ""}}));
}

// ---------------------------------------------------------------------------
// One rotation, whole directory compared. "log" is the live file.

struct RotationCase {
  const char* name;
  std::int64_t backups;
  bool compress;
  Listing before;  // ".gz" entries are given as their content
  Listing after;   // ".gz" entries as their decoded content
};

void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.name; }

class Rotation : public testing::TestWithParam<RotationCase> {};

TEST_P(Rotation, DirectoryAfterOneRotation) {
  const RotationCase& c = GetParam();
  ScratchDir dir;
  for (const auto& [name, content] : c.before) {
    const bool gz = name.size() > 3 && name.substr(name.size() - 3) == ".gz";
    writeFile(dir / name, gz ? gzipBytes(content) : content);
  }
  auto logger = mustOpen(configFor(dir / "log", c.backups, c.compress));
  ASSERT_NE(logger, nullptr);
  Status s = Peer::rotate(*logger);
  ASSERT_TRUE(s) << s.error().message();
  Peer::drainCompression(*logger);
  EXPECT_EQ(snapshot(dir.path()), c.after);
  // The reopened live file takes the next line.
  ASSERT_TRUE(logger->Write("next\n").has_value());
  EXPECT_EQ(readFile(dir / "log"), "next\n");
}

const RotationCase kRotationCases[] = {
    {"FullSetPlain", 5, false,
     {{"log", "L"}, {"log.1", "b1"}, {"log.2", "b2"}, {"log.3", "b3"}, {"log.4", "b4"}, {"log.5", "b5"}},
     {{"log", ""}, {"log.1", "L"}, {"log.2", "b1"}, {"log.3", "b2"}, {"log.4", "b3"}, {"log.5", "b4"}}},
    {"Gaps", 5, false,
     {{"log", "L"}, {"log.1", "b1"}, {"log.3", "b3"}},
     {{"log", ""}, {"log.1", "L"}, {"log.2", "b1"}, {"log.4", "b3"}}},
    {"CompressOnlyFirst", 5, true,
     {{"log", "L"}, {"log.1", "b1"}},
     {{"log", ""}, {"log.1", "L"}, {"log.2.gz", "b1"}}},
    {"NoBackupsYet", 5, true, {{"log", "L"}}, {{"log", ""}, {"log.1", "L"}}},
    {"OneBackupIsNeverCompressed", 1, true,
     {{"log", "L"}, {"log.1", "b1"}},
     {{"log", ""}, {"log.1", "L"}}},
    {"CompressedFullSet", 5, true,
     {{"log", "L"}, {"log.1", "b1"}, {"log.2.gz", "b2"}, {"log.3.gz", "b3"}, {"log.4.gz", "b4"},
      {"log.5.gz", "b5"}},
     {{"log", ""}, {"log.1", "L"}, {"log.2.gz", "b1"}, {"log.3.gz", "b2"}, {"log.4.gz", "b3"},
      {"log.5.gz", "b4"}}},
    // Mixes left by switching compression between runs.
    {"CompressionSwitchedOn", 4, true,
     {{"log", "L"}, {"log.1", "b1"}, {"log.2", "b2"}, {"log.3", "b3"}, {"log.4", "b4"}},
     {{"log", ""}, {"log.1", "L"}, {"log.2.gz", "b1"}, {"log.3.gz", "b2"}, {"log.4.gz", "b3"}}},
    {"CompressionSwitchedOffKeepsGz", 4, false,
     {{"log", "L"}, {"log.1", "b1"}, {"log.2.gz", "b2"}, {"log.3.gz", "b3"}, {"log.4.gz", "b4"}},
     {{"log", ""}, {"log.1", "L"}, {"log.2", "b1"}, {"log.3.gz", "b2"}, {"log.4.gz", "b3"}}},
    {"PlainOldestAmongGz", 3, true,
     {{"log", "L"}, {"log.1", "b1"}, {"log.2.gz", "b2"}, {"log.3", "b3"}},
     {{"log", ""}, {"log.1", "L"}, {"log.2.gz", "b1"}, {"log.3.gz", "b2"}}},
    // Both forms of one number: the .gz is a leftover of an interrupted compression.
    {"BothFormsCompressing", 5, true,
     {{"log", "L"}, {"log.1", "b1"}, {"log.2", "b2"}, {"log.2.gz", "stale"}, {"log.3.gz", "b3"}},
     {{"log", ""}, {"log.1", "L"}, {"log.2.gz", "b1"}, {"log.3.gz", "b2"}, {"log.4.gz", "b3"}}},
    {"BothFormsPlain", 5, false,
     {{"log", "L"}, {"log.1", "b1"}, {"log.1.gz", "stale"}, {"log.2", "b2"}, {"log.3.gz", "b3"}},
     {{"log", ""}, {"log.1", "L"}, {"log.2", "b1"}, {"log.3", "b2"}, {"log.4.gz", "b3"}}},
    {"BothFormsAtOldest", 3, false,
     {{"log", "L"}, {"log.2", "b2"}, {"log.3", "b3"}, {"log.3.gz", "b3z"}},
     {{"log", ""}, {"log.1", "L"}, {"log.3", "b2"}}},
    // Numbers above the count are not this configuration's backups.
    {"AboveCountUntouched", 2, false,
     {{"log", "L"}, {"log.1", "b1"}, {"log.2", "b2"}, {"log.3", "b3"}, {"log.7.gz", "b7"}},
     {{"log", ""}, {"log.1", "L"}, {"log.2", "b1"}, {"log.3", "b3"}, {"log.7.gz", "b7"}}},
    // Below one backup nothing is looked at; the live file still becomes .1.
    {"NegativeBackups", -1, true,
     {{"log", "L"}, {"log.1", "b1"}, {"log.2", "b2"}},
     {{"log", ""}, {"log.1", "L"}, {"log.2", "b2"}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, Rotation, testing::ValuesIn(kRotationCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Whatever mix of names is on disk, and however compression is switched
// between runs, every number holds at most one backup, .1 is plain, and after
// N rotations exactly the last N live files are kept, newest first.
TEST(Rotation, AnyStartingMixKeepsAtMostNBackups) {
  constexpr int kBackups = 4;
  std::mt19937 rng(20251220);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    ScratchDir dir;
    const std::string path = dir / "log";
    for (int k = 1; k <= kBackups + 1; ++k) {
      const std::string name = path + "." + std::to_string(k);
      const unsigned form = rng() % 4;  // none, plain, gz, both
      if (form & 1) writeFile(name, "start" + std::to_string(k));
      if (form & 2) writeFile(name + ".gz", gzipBytes("start" + std::to_string(k) + "z"));
    }
    const std::string above = "log." + std::to_string(kBackups + 1);
    Listing aboveBefore;
    for (const auto& [name, content] : snapshot(dir.path())) {
      if (name == above || name == above + ".gz") aboveBefore[name] = content;
    }
    std::vector<std::string> lives;
    for (int r = 0; r < kBackups + 2; ++r) {
      const bool compress = rng() % 2 == 0;
      const std::string live = "live" + std::to_string(r);
      writeFile(path, live);
      lives.push_back(live);
      auto logger = mustOpen(configFor(path, kBackups, compress));
      ASSERT_NE(logger, nullptr);
      ASSERT_TRUE(Peer::rotate(*logger));
      Peer::drainCompression(*logger);
      Listing now = snapshot(dir.path());
      EXPECT_EQ(now["log.1"], live);
      EXPECT_EQ(now.count("log.1.gz"), 0u);
      // The backup that just moved from 1 to 2 was plain; it is compressed
      // exactly when compression is on.
      if (r > 0) {
        EXPECT_EQ(now.count(compress ? "log.2.gz" : "log.2"), 1u);
      }
      int kept = 0;
      for (int k = 1; k <= kBackups; ++k) {
        const std::string name = "log." + std::to_string(k);
        const int forms = static_cast<int>(now.count(name) + now.count(name + ".gz"));
        EXPECT_LE(forms, 1) << name;
        kept += forms;
      }
      EXPECT_LE(kept, kBackups);
    }
    Listing expected{{"log", ""}};
    Listing actual = snapshot(dir.path());
    for (int k = 1; k <= kBackups; ++k) {
      const std::string name = "log." + std::to_string(k);
      const std::string& content = lives[lives.size() - static_cast<std::size_t>(k)];
      expected[actual.count(name + ".gz") ? name + ".gz" : name] = content;
    }
    expected.insert(aboveBefore.begin(), aboveBefore.end());
    EXPECT_EQ(actual, expected);
  }
}

// ---------------------------------------------------------------------------
// The size limit, driven through Write.

TEST(SizeLimit, ExactLimitRotatesOneByteBelowDoesNot) {
  constexpr std::int64_t kLimit = 10 * kMiB;
  for (std::int64_t size : {kLimit, kLimit - 1}) {
    SCOPED_TRACE(size);
    ScratchDir dir;
    const std::string path = dir / "log";
    {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0640);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, size), 0);  // sparse: quick and small on disk
      ::close(fd);
    }
    auto logger = mustOpen(configFor(path, 5, false, 10));
    ASSERT_NE(logger, nullptr);
    Result<bool> due = Peer::needsRotation(*logger);
    ASSERT_TRUE(due.has_value()) << due.error().message();
    EXPECT_EQ(*due, size == kLimit);
    EXPECT_EQ(Peer::getBackupName(*logger, 0), path + ".1");
    auto n = logger->Write("first line of the run\n");
    ASSERT_TRUE(n.has_value()) << n.error().message();
    struct stat live, first;
    ASSERT_EQ(::stat(path.c_str(), &live), 0);
    if (size == kLimit) {
      ASSERT_EQ(::stat((path + ".1").c_str(), &first), 0);
      EXPECT_EQ(first.st_size, kLimit);
      EXPECT_EQ(readFile(path), "first line of the run\n");
    } else {
      EXPECT_NE(::stat((path + ".1").c_str(), &first), 0);
      EXPECT_EQ(live.st_size, kLimit - 1 + 22);
    }
  }
}

TEST(SizeLimit, NegativeLimitRotatesBeforeEveryWrite) {
  ScratchDir dir;
  auto logger = mustOpen(configFor(dir / "log", 3, false, -1));
  ASSERT_NE(logger, nullptr);
  ASSERT_TRUE(logger->Write("l1\n").has_value());
  // Even the empty live file of the start was moved aside.
  EXPECT_EQ(snapshot(dir.path()), (Listing{{"log", "l1\n"}, {"log.1", ""}}));
  for (const char* line : {"l2\n", "l3\n", "l4\n", "l5\n"}) ASSERT_TRUE(logger->Write(line).has_value());
  EXPECT_EQ(snapshot(dir.path()),
            (Listing{{"log", "l5\n"}, {"log.1", "l4\n"}, {"log.2", "l3\n"}, {"log.3", "l2\n"}}));
}

TEST(SizeLimit, NegativeBackupsOnlyEverReplaceTheFirst) {
  ScratchDir dir;
  writeFile(dir / "log.2", "keep");
  auto logger = mustOpen(configFor(dir / "log", -3, false, -1));
  ASSERT_NE(logger, nullptr);
  for (const char* line : {"l1\n", "l2\n", "l3\n"}) ASSERT_TRUE(logger->Write(line).has_value());
  EXPECT_EQ(snapshot(dir.path()), (Listing{{"log", "l3\n"}, {"log.1", "l2\n"}, {"log.2", "keep"}}));
}

// ---------------------------------------------------------------------------
// Compression.

TEST(CompressFile, OneGzipMemberWithFixedHeader) {
  std::string mixed = logText(300000);
  std::mt19937 rng(7);
  for (int i = 0; i < 200000; ++i) mixed.push_back(static_cast<char>(rng()));  // barely compressible
  for (const std::string& content : {std::string(), std::string("one line\n"), logText(3 * kMiB), mixed}) {
    SCOPED_TRACE(content.size());
    ScratchDir dir;
    const std::string src = dir / "log.1";
    writeFile(src, content);
    Status s = compressFile(src);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_FALSE(readFile(src).has_value()) << "source must be removed";
    const std::string gz = readFile(src + ".gz").value_or("");
    ASSERT_GE(gz.size(), 18u);
    // ID1 ID2 CM=deflate FLG=0, MTIME=0, XFL=0, OS=255.
    const unsigned char header[10] = {0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0xff};
    EXPECT_EQ(gz.substr(0, 10), std::string(reinterpret_cast<const char*>(header), 10));
    EXPECT_EQ(gunzip(gz), content);
  }
}

TEST(CompressFile, FailuresLeaveTheSourceInPlace) {
  ScratchDir dir;
  Status missing = compressFile(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir / "absent") + ": no such file or directory");
  EXPECT_TRUE(snapshot(dir.path()).empty());

  writeFile(dir / "log.1", "keep me");
  ASSERT_EQ(::mkdir((dir / "log.1.gz").c_str(), 0755), 0);
  Status blocked = compressFile(dir / "log.1");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "open " + (dir / "log.1.gz") + ": is a directory");
  EXPECT_EQ(readFile(dir / "log.1"), "keep me");
}

// ---------------------------------------------------------------------------
// A full disk, a deleted file, a failed rotation: every line the file can
// still take is written, whole, and repairs are tried once per tick.

// A small tmpfs in a private mount namespace gives real "disk full" errors.
// Needs root; skipped elsewhere.
void inSmallTmpfs(const std::string& mountPoint, const std::string& options,
                  const std::function<void()>& body) {
  runInChild(false, [&] {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      GTEST_SKIP() << "needs root and a private tmpfs mount";
    }
    body();
  });
}

// Takes every free block of the file system holding `path`.
void fillDisk(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string chunk(4096, 'b');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  ::close(fd);
}

// The disk fills in the middle of a line: write stores its first bytes and
// then fails. The fragment is cut off again, so the next line does not
// continue it.
TEST(FullDisk, LineIsWholeInTheFileOrAbsent) {
  ScratchDir dir;
  inSmallTmpfs(dir.path(), "size=64k,mode=0755", [&] {
    const std::string path = dir / "log";
    // Ten bytes left in the live file's last page, no page left to add.
    const std::string start(4096 - 10, 'x');
    writeFile(path, start);
    auto logger = mustOpen(configFor(path));
    ASSERT_NE(logger, nullptr);
    fillDisk(dir / "ballast");
    auto torn = logger->Write("[2025-03-09 14:07:31] Scan detected on port 2000 from 198.51.100.120\n");
    ASSERT_FALSE(torn.has_value());
    EXPECT_EQ(torn.error().message(), "write " + path + ": no space left on device");
    EXPECT_EQ(readFile(path), start);
    ASSERT_EQ(::unlink((dir / "ballast").c_str()), 0);
    ASSERT_TRUE(logger->Write("[2025-03-09 14:07:31] IP 198.51.100.2 is already blocked\n").has_value());
    EXPECT_EQ(readFile(path), start + "[2025-03-09 14:07:31] IP 198.51.100.2 is already blocked\n");
  });
}

// The per-line status query shows when the live file lost its last name:
// the path is opened again, under the same directory and mode rules. A file
// that was only renamed keeps its lines.
TEST(LiveFile, DeletedIsReopenedRenamedKeepsItsLines) {
  ScratchDir dir;
  const mode_t saved = ::umask(022);
  const std::string path = dir / "sub/log";
  auto logger = mustOpen(configFor(path));
  ASSERT_NE(logger, nullptr);
  ASSERT_TRUE(logger->Write("first\n").has_value());
  std::filesystem::remove_all(dir / "sub");
  ASSERT_TRUE(logger->Write("after rm\n").has_value());
  EXPECT_EQ(readFile(path), "after rm\n");
  EXPECT_EQ(modeOf(dir / "sub"), 0755u);
  EXPECT_EQ(modeOf(path), 0640u);

  ASSERT_EQ(::rename(path.c_str(), (dir / "sub/moved").c_str()), 0);
  ASSERT_TRUE(logger->Write("after mv\n").has_value());
  EXPECT_EQ(snapshot(dir / "sub"), (Listing{{"moved", "after rm\nafter mv\n"}}));
  ::umask(saved);
}

// The directory is read-only and the live file at its limit: the rotation
// fails, every line is still written to the open file, and the rotation is
// tried again only after the next tick, not on every line.
TEST(FailedRotation, ReadOnlyDirectoryKeepsEveryLineAndRetriesOncePerTick) {
  ScratchDir dir;
  test::handToNobody(dir.path());
  runInChild(true, [&] {
    const std::string path = dir / "log";
    const std::string blob = "old\n";
    writeFile(path, blob);
    // A limit of 0: every line finds the file at its limit.
    auto logger = mustOpen(configFor(path, 3, false, 0));
    ASSERT_NE(logger, nullptr);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
    std::string lines;
    for (int i = 0; i < 20; ++i) {
      const std::string line = "line " + std::to_string(i) + "\n";
      auto w = logger->Write(line);
      ASSERT_TRUE(w.has_value()) << "running as root? " << w.error().message();
      lines += line;
    }
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_TRUE(logger->Write("before the tick\n").has_value());
    lines += "before the tick\n";
    EXPECT_EQ(snapshot(dir.path()), (Listing{{"log", blob + lines}}));
    logger->onTick();
    ASSERT_TRUE(logger->Write("after the tick\n").has_value());
    EXPECT_EQ(snapshot(dir.path()), (Listing{{"log", "after the tick\n"}, {"log.1", blob + lines}}));
  });
}

// The backups move up, then the live file cannot be renamed to .1 (a
// sticky directory, the live file someone else's). Each retry must not move
// the backups up again: that would drop the oldest one every time.
TEST(FailedRotation, RetriesDoNotCostABackup) {
  ScratchDir dir;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  const std::string path = dir / "log";
  const std::string blob = "old\n";
  writeFile(path, blob);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  writeFile(path + ".1", "b1");
  writeFile(path + ".2", "b2");
  for (const char* name : {".1", ".2"}) {
    ASSERT_EQ(::chown((path + name).c_str(), test::kNobody, test::kNobody), 0);
  }
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  runInChild(true, [&] {
    auto logger = mustOpen(configFor(path, 3, false, 0));
    ASSERT_NE(logger, nullptr);
    for (const char* line : {"a\n", "b\n", "c\n", "d\n"}) {
      ASSERT_TRUE(logger->Write(line).has_value());
      logger->onTick();
    }
    EXPECT_EQ(snapshot(dir.path()),
              (Listing{{"log", blob + "a\nb\nc\nd\n"}, {"log.2", "b1"}, {"log.3", "b2"}}));
  });
}

// The disk is full: the rotation itself only renames and goes through, but
// compressing the backup fails. It stays as it was, plain, with no partial
// gzip beside it; retries cost nothing; once space returns it is compressed.
TEST(FailedRotation, FailedCompressionLeavesTheBackupsAsTheyWere) {
  ScratchDir dir;
  inSmallTmpfs(dir.path(), "size=2m,mode=0755", [&] {
    const std::string path = dir / "log";
    const std::string blob = logText(kMiB);
    std::string noise;
    std::mt19937 rng(3);
    for (int i = 0; i < 300000; ++i) noise.push_back(static_cast<char>(rng()));
    writeFile(path, blob);
    writeFile(path + ".1", noise);
    writeFile(path + ".2.gz", gzipBytes("b2"));
    writeFile(path + ".3.gz", gzipBytes("b3"));
    auto logger = mustOpen(configFor(path, 3, true, 1));
    ASSERT_NE(logger, nullptr);
    fillDisk(dir / "ballast");
    // Lines may or may not find room; those that were written are whole.
    std::string written;
    auto log = [&](const std::string& line) {
      if (logger->Write(line).has_value()) written += line;
    };
    const Listing backups = brief({{"log.1", blob}, {"log.2", noise}, {"log.3.gz", "b2"}});
    auto backupsNow = [&] {
      Listing now = snapshot(dir.path());
      now.erase("ballast");
      EXPECT_EQ(now["log"], written);
      now.erase("log");
      return brief(now);
    };
    log("rotates\n");
    for (int retry = 0; retry < 3; ++retry) {
      Peer::drainCompression(*logger);
      EXPECT_EQ(backupsNow(), backups) << "retry " << retry;
      logger->onTick();
      log("retry " + std::to_string(retry) + "\n");
    }
    ASSERT_EQ(::unlink((dir / "ballast").c_str()), 0);
    logger->onTick();
    Peer::drainCompression(*logger);
    log("space again\n");
    EXPECT_EQ(backupsNow(), brief({{"log.1", blob}, {"log.2.gz", noise}, {"log.3.gz", "b2"}}));
    EXPECT_EQ(written.substr(written.size() - 12), "space again\n");
  });
}

// The rename to .1 went through but no fresh live file can be created: the
// lines go on into the old file, now .1, and the reopen is retried once per
// tick until it succeeds.
TEST(FailedRotation, NoFreshLiveFileKeepsLinesInTheOldOne) {
  ScratchDir dir;
  // Inodes: the root directory, the live file and two ballast files.
  inSmallTmpfs(dir.path(), "size=4m,nr_inodes=4,mode=0755", [&] {
    const std::string path = dir / "log";
    const std::string blob = "old\n";
    writeFile(path, blob);
    writeFile(dir / "ballast1", "");
    writeFile(dir / "ballast2", "");
    auto logger = mustOpen(configFor(path, 2, false, 0));
    ASSERT_NE(logger, nullptr);
    auto kept1 = logger->Write("kept1\n");
    EXPECT_TRUE(kept1.has_value()) << kept1.error().message();
    logger->onTick();
    auto kept2 = logger->Write("kept2\n");  // the reopen fails again
    EXPECT_TRUE(kept2.has_value()) << kept2.error().message();
    ASSERT_EQ(::unlink((dir / "ballast1").c_str()), 0);
    ASSERT_TRUE(logger->Write("before the tick\n").has_value());
    logger->onTick();
    ASSERT_TRUE(logger->Write("a\n").has_value());
    EXPECT_EQ(snapshot(dir.path()),
              (Listing{{"log", "a\n"}, {"log.1", blob + "kept1\nkept2\nbefore the tick\n"}, {"ballast2", ""}}));
    EXPECT_TRUE(logger->Close());
  });
}

}  // namespace
}  // namespace tw
