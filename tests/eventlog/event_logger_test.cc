#include "eventlog/event_logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "tests/support/fake_clock.h"
#include "tests/support/recording_writer.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "eventlog/line_prefix.h"
#include "eventlog/rotating_logger.h"
#include "line_prefix_peer.h"
#include "log_test_util.h"

namespace tw {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Keeps every Write call as it arrived.
using Recorder = test::RecordingWriter;

constexpr const char* kLayout = "2006-01-02 15:04:05";
constexpr const char* kFractionLayout = "15:04:05.000";
constexpr const char* kPrefix = "[2025-03-09 14:07:31] ";
// Sunday 9 March 2025, 14:07:31 UTC: the moment kPrefix shows.
const system_clock::time_point kSecond =
    time_point_cast<system_clock::duration>(sys_days(2025y / March / 9) + 14h + 7min + 31s);

// Runs each test in UTC, on a fake clock that stands at kSecond until moved,
// and puts TZ back afterwards.
class EventLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = getenv("TZ")) savedZone_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (savedZone_) {
      setenv("TZ", savedZone_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  test::FakeClock clock{kSecond};

 private:
  std::optional<std::string> savedZone_;
};

TEST_F(EventLoggerTest, FormattedLines) {
  struct Case {
    const char* name;
    std::string message;  // passed through "%s"
    std::string line;
  };
  const Case cases[] = {
      {"plain", "Running... Press Ctrl+C to stop", "Running... Press Ctrl+C to stop\n"},
      {"ends in line feed", "Stopping...\n", "Stopping...\n"},
      {"empty", "", "\n"},
      {"only a line feed", "\n", "\n"},
      {"inner line feeds kept", "a\nb", "a\nb\n"},
      {"two trailing line feeds", "a\n\n", "a\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    EventLogger log(rec, clock);
    log.setTimeLayout(kLayout);
    log.print("%s", c.message.c_str());
    EXPECT_EQ(rec.lines(), std::vector<std::string>{kPrefix + c.line});
  }
}

TEST_F(EventLoggerTest, FormatsArgumentsAndValueLines) {
  Recorder rec;
  EventLogger log(rec, clock);
  log.setTimeLayout(kLayout);
  log.print("Scan detected on port %d from %s", 22, "203.0.113.7");
  log.printLine("Blocked IP: 203.0.113.7");
  EXPECT_EQ(rec.lines(), (std::vector<std::string>{
                           std::string(kPrefix) + "Scan detected on port 22 from 203.0.113.7\n",
                           std::string(kPrefix) + "Blocked IP: 203.0.113.7\n"}));
}

// Lines on both sides of the 2 KiB stack buffers (message alone, and the
// message with the prefix) arrive whole, in one Write each.
TEST_F(EventLoggerTest, LongLinesAroundTheStackBuffer) {
  const std::string prefix = kPrefix;
  std::vector<std::size_t> lengths = {2046, 2047, 2048, 2049, 4096, 100000};
  for (std::size_t total : {2047u, 2048u, 2049u}) lengths.push_back(total - prefix.size() - 1);
  for (std::size_t n : lengths) {
    SCOPED_TRACE(n);
    std::string message;
    for (std::size_t i = 0; i < n; ++i) message.push_back(static_cast<char>('a' + i % 26));
    Recorder rec;
    EventLogger log(rec, clock);
    log.setTimeLayout(kLayout);
    log.print("%s", message.c_str());
    log.printLine(message);
    log.print("%s\n", message.c_str());
    const std::string line = prefix + message + "\n";
    EXPECT_EQ(rec.lines(), (std::vector<std::string>{line, line, line}));
  }
}

TEST_F(EventLoggerTest, WriteErrorsLoseOnlyThatEvent) {
  Recorder rec;
  EventLogger log(rec, clock);
  log.setTimeLayout(kLayout);
  rec.fail = true;
  log.print("lost %d", 1);
  rec.fail = false;
  log.print("kept %d", 2);
  EXPECT_EQ(rec.lines().back(), std::string(kPrefix) + "kept 2\n");
}

// The fatal line reaches the file before the process ends, without Close.
TEST_F(EventLoggerTest, FatalLineIsWrittenThenExitsWithOne) {
  test::ScratchDir dir;
  LoggingConfig config;
  config.FilePath = dir / "log";
  auto writer = RotatingLogger::NewRotatingLogger(config);
  ASSERT_TRUE(writer.has_value()) << writer.error().message();
  EventLogger log(**writer, clock);
  log.setTimeLayout(kLayout);
  log.print("before");
  EXPECT_EXIT(log.fatal("Failed to start sniffer: %s", "no such device"),
              testing::ExitedWithCode(1), "");
  EXPECT_EQ(test::readFile(dir / "log"),
            std::string(kPrefix) + "before\n" + kPrefix + "Failed to start sniffer: no such device\n");
}

// --- The time of each line.

// Regression: every line of a run carried the start-up time, so no line said
// when its event happened. Each line now shows the moment it is written.
TEST_F(EventLoggerTest, EachLineCarriesTheTimeItIsWritten) {
  Recorder rec;
  EventLogger log(rec, clock);
  log.printLine("Running... Press Ctrl+C to stop");
  log.setTimeLayout(kLayout);
  log.printLine("started");
  clock.advance(5s);
  log.print("Blocking IP: %s", "203.0.113.7");
  clock.advance(10min + 14s);
  log.printLine("Unblocking IP: 203.0.113.7");
  EXPECT_EQ(rec.lines(), (std::vector<std::string>{
                             "Running... Press Ctrl+C to stop\n",  // no layout set yet: no prefix
                             "[2025-03-09 14:07:31] started\n",
                             "[2025-03-09 14:07:36] Blocking IP: 203.0.113.7\n",
                             "[2025-03-09 14:17:50] Unblocking IP: 203.0.113.7\n"}));
}

// A reload that changes the layout takes effect on the next line, within the
// same second too: the text kept for that second belongs to the old layout.
TEST_F(EventLoggerTest, ReloadChangesTheLayoutAtTheNextLine) {
  Recorder rec;
  EventLogger log(rec, clock);
  log.setTimeLayout(kLayout);
  clock.advance(250ms);
  log.printLine("Reloading configuration");
  log.setTimeLayout(kFractionLayout);
  log.printLine("  Block duration: 10 minutes");
  clock.advance(500ms);
  log.printLine("  Max scan attempts before blocking: 3");
  log.setTimeLayout(kLayout);
  log.printLine("Reloading configuration");
  EXPECT_EQ(rec.lines(), (std::vector<std::string>{
                             "[2025-03-09 14:07:31] Reloading configuration\n",
                             "[14:07:31.250]   Block duration: 10 minutes\n",
                             "[14:07:31.750]   Max scan attempts before blocking: 3\n",
                             "[2025-03-09 14:07:31] Reloading configuration\n"}));
}

// A layout without fractions is formatted once per second however many lines
// that second holds; one with fractions once per line.
TEST_F(EventLoggerTest, PrefixIsFormattedOncePerSecondWithoutFractions) {
  struct Step {
    nanoseconds sinceSecond;  // from kSecond
    const char* whole;        // kLayout's prefix
    const char* fraction;     // kFractionLayout's prefix
    std::uint64_t wholeFormats;  // formats of kLayout so far
  };
  const Step steps[] = {
      {0ns, "[2025-03-09 14:07:31] ", "[14:07:31.000] ", 1},
      {1ms, "[2025-03-09 14:07:31] ", "[14:07:31.001] ", 1},
      {999999999ns, "[2025-03-09 14:07:31] ", "[14:07:31.999] ", 1},
      // The second boundary, to the nanosecond.
      {1s, "[2025-03-09 14:07:32] ", "[14:07:32.000] ", 2},
      {1s + 500ms, "[2025-03-09 14:07:32] ", "[14:07:32.500] ", 2},
      // A gap of many seconds, then the clock set back into an earlier second:
      // a different second is formatted anew, whichever way the clock moved.
      {1h, "[2025-03-09 15:07:31] ", "[15:07:31.000] ", 3},
      {0ns, "[2025-03-09 14:07:31] ", "[14:07:31.000] ", 4},
      {0ns, "[2025-03-09 14:07:31] ", "[14:07:31.000] ", 4},
  };
  LinePrefix whole(kLayout);
  LinePrefix fraction(kFractionLayout);
  std::uint64_t calls = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.whole);
    const auto t = kSecond + duration_cast<system_clock::duration>(s.sinceSecond);
    EXPECT_EQ(whole.at(t), s.whole);
    EXPECT_EQ(whole.at(t), s.whole);
    EXPECT_EQ(fraction.at(t), s.fraction);
    EXPECT_EQ(fraction.at(t), s.fraction);
    calls += 2;
    EXPECT_EQ(LinePrefixTestPeer::formats(whole), s.wholeFormats);
    EXPECT_EQ(LinePrefixTestPeer::formats(fraction), calls);
  }
}

// Before 1970 a second still runs from its whole second up: -1.5 s and -1.2 s
// are one second, -0.5 s the next.
TEST_F(EventLoggerTest, SecondsBeforeTheEpochRoundDown) {
  LinePrefix whole(kLayout);
  const system_clock::time_point epoch{};
  EXPECT_EQ(whole.at(epoch - 1500ms), "[1969-12-31 23:59:58] ");
  EXPECT_EQ(whole.at(epoch - 1200ms), "[1969-12-31 23:59:58] ");
  EXPECT_EQ(LinePrefixTestPeer::formats(whole), 1u);
  EXPECT_EQ(whole.at(epoch - 500ms), "[1969-12-31 23:59:59] ");
  EXPECT_EQ(whole.at(epoch), "[1970-01-01 00:00:00] ");
  EXPECT_EQ(LinePrefixTestPeer::formats(whole), 3u);
}

}  // namespace
}  // namespace tw
