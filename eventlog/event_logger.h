// eventlog/: the event log: this line writer, the log file with its
// rotation, and the gzip compression of backups.
//
// The event logger: every event of the daemon after start-up is one line
// "[<time it is written>] <message>\n" handed to a LineWriter in a single
// Write call.
// Thread-safe: callers are serialised by the logger's own lock, held for
// the one Write of each line, so lines never interleave and keep their
// order. (The rotating file's Write only renames when it rotates; gzip runs
// on a thread of its own.) Formatting uses a stack buffer; short lines
// allocate nothing.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"
#include "common/thread_annotations.h"
#include "eventlog/line_prefix.h"

namespace tw {

// Where finished lines go (the rotating log file, or a test's recorder).
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  // Writes one complete line; returns the number of bytes written.
  virtual Result<std::size_t> Write(std::string_view line) = 0;
};

// The length argument of a "%.*s" conversion, for text that is not
// terminated (a string_view into a buffer).
inline int printfLen(std::string_view s) { return static_cast<int>(s.size()); }

class EventLogger {
 public:
  // Lines carry no time prefix until setTimeLayout is called.
  explicit EventLogger(LineWriter& writer, const Clock& clock = systemClock())
      : clock_(clock), writer_(&writer) {}
  EventLogger(const EventLogger&) = delete;
  EventLogger& operator=(const EventLogger&) = delete;

  // Every line from now on starts with "[" + the time it is written, in
  // `layout` (the configured timestampFormat; a reload may change it), + "] ".
  void setTimeLayout(std::string layout) TW_EXCLUDES(mu_);
  // Sends the lines from now on to `writer` (a reload opened the log anew);
  // a line being written finishes on the old writer first.
  void setWriter(LineWriter& writer) TW_EXCLUDES(mu_);

  // Formatted line: printf-style; a message that already ends in '\n' gets no
  // second one. Write errors are dropped: the event is lost, the daemon goes on.
  void print(const char* format, ...) __attribute__((format(printf, 2, 3))) TW_EXCLUDES(mu_);

  // Value line: the text followed by one line feed.
  void printLine(std::string_view text) TW_EXCLUDES(mu_);

  // Formatted line, then the process ends with status 1 (nothing else is closed).
  [[noreturn]] void fatal(const char* format, ...) __attribute__((format(printf, 2, 3)))
      TW_EXCLUDES(mu_);

 private:
  void emit(std::string_view message, bool addNewline) TW_EXCLUDES(mu_);
  void vformat(const char* format, va_list args) TW_EXCLUDES(mu_);

  const Clock& clock_;
  Mutex mu_;
  // Write is entered by one caller at a time.
  LineWriter* writer_ TW_GUARDED_BY(mu_);
  std::optional<LinePrefix> prefix_ TW_GUARDED_BY(mu_);
};

}  // namespace tw
