/*
 * Checks how a logged message becomes a line: prefix in front, a line feed at the end, and one
 * Write call to the LineWriter behind the logger. Most tests put a recorder there and compare its
 * calls byte for byte, which works because setPrefix fixes the prefix. The last test logs through
 * a RotatingLogger to a real file, since it must show what is on disk after the process has ended.
 */
#include "eventlog/event_logger.h"

#include <gtest/gtest.h>

#include "tests/support/recording_writer.h"

#include <string>
#include <vector>

#include "eventlog/rotating_logger.h"
#include "log_test_util.h"

namespace tw {
namespace {

// Keeps every Write call as it arrived.
using Recorder = test::RecordingWriter;

constexpr const char* kPrefix = "[2025-03-09 14:07:31] ";

TEST(EventLogger, FormattedLines) {
  struct Case {
    const char* name;
    std::string message;  // passed through "%s"
    std::string line;
  };
  // A line feed is added only when the message does not already end in one, so "" becomes "\n"
  // while "a\n\n" passes unchanged.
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
    EventLogger log(rec);
    log.setPrefix(kPrefix);
    log.print("%s", c.message.c_str());
    EXPECT_EQ(rec.lines(), std::vector<std::string>{kPrefix + c.line});
  }
}

TEST(EventLogger, FormatsArgumentsAndValueLines) {
  Recorder rec;
  EventLogger log(rec);
  log.setPrefix(kPrefix);
  log.print("Scan detected on port %d from %s", 22, "203.0.113.7");
  log.printLine("Blocked IP: 203.0.113.7");
  EXPECT_EQ(rec.lines(), (std::vector<std::string>{
                           std::string(kPrefix) + "Scan detected on port 22 from 203.0.113.7\n",
                           std::string(kPrefix) + "Blocked IP: 203.0.113.7\n"}));
}

// Lines on both sides of the 2 KiB stack buffers (message alone, and the
// message with the prefix) arrive whole, in one Write each.
TEST(EventLogger, LongLinesAroundTheStackBuffer) {
  const std::string prefix = kPrefix;
  std::vector<std::size_t> lengths = {2046, 2047, 2048, 2049, 4096, 100000};
  // These lengths count the whole line: for a total of 2048 the message has 2048 - 22 - 1 = 2025
  // characters, leaving room for prefix and line feed.
  for (std::size_t total : {2047u, 2048u, 2049u}) lengths.push_back(total - prefix.size() - 1);
  for (std::size_t n : lengths) {
    SCOPED_TRACE(n);
    std::string message;
    // Cycling through the alphabet makes a dropped or shifted piece visible, which one repeated
    // letter might hide.
    for (std::size_t i = 0; i < n; ++i) message.push_back(static_cast<char>('a' + i % 26));
    Recorder rec;
    EventLogger log(rec);
    log.setPrefix(prefix);
    log.print("%s", message.c_str());
    log.printLine(message);
    log.print("%s\n", message.c_str());
    const std::string line = prefix + message + "\n";
    EXPECT_EQ(rec.lines(), (std::vector<std::string>{line, line, line}));
  }
}

TEST(EventLogger, WriteErrorsLoseOnlyThatEvent) {
  Recorder rec;
  EventLogger log(rec);
  log.setPrefix(kPrefix);
  rec.fail = true;
  log.print("lost %d", 1);
  rec.fail = false;
  log.print("kept %d", 2);
  // Only the last line is compared, so the test does not depend on whether the recorder keeps a
  // line whose Write failed.
  EXPECT_EQ(rec.lines().back(), std::string(kPrefix) + "kept 2\n");
}

// The fatal line reaches the file before the process ends, without Close.
TEST(EventLogger, FatalLineIsWrittenThenExitsWithOne) {
  test::ScratchDir dir;
  LoggingConfig config;
  config.FilePath = dir / "log";
  auto writer = RotatingLogger::NewRotatingLogger(config);
  ASSERT_TRUE(writer.has_value()) << writer.error().message();
  EventLogger log(**writer);
  log.setPrefix(kPrefix);
  log.print("before");
  // fatal ends its process, so EXPECT_EXIT runs it in a child. The parent then reads the same file
  // and must find the child's line after its own.
  EXPECT_EXIT(log.fatal("Failed to start sniffer: %s", "no such device"),
              testing::ExitedWithCode(1), "");
  EXPECT_EQ(test::readFile(dir / "log"),
            std::string(kPrefix) + "before\n" + kPrefix + "Failed to start sniffer: no such device\n");
}

}  // namespace
}  // namespace tw
