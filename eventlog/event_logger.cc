#include "eventlog/event_logger.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace tw {

namespace {
// Lines up to this size are assembled on the stack; longer ones (a long
// error text) fall back to one heap buffer.
constexpr std::size_t kLineBufferBytes = 2048;
}  // namespace

void EventLogger::setTimeLayout(std::string layout) {
  MutexLock lock(mu_);
  prefix_.emplace(std::move(layout));
}

void EventLogger::setWriter(LineWriter& writer) {
  MutexLock lock(mu_);
  writer_ = &writer;
}

void EventLogger::emit(std::string_view message, bool addNewline) {
  MutexLock lock(mu_);
  // The time is read under the lock, so that no line reaches the file with
  // an earlier time than the line before it (unless the clock is set back).
  const std::string_view prefix = prefix_ ? prefix_->at(clock_.wallNow()) : std::string_view();
  const std::size_t total = prefix.size() + message.size() + (addNewline ? 1 : 0);
  char stackBuf[kLineBufferBytes];
  std::string heapBuf;
  char* out = stackBuf;
  if (total > sizeof stackBuf) {
    heapBuf.resize(total);
    out = heapBuf.data();
  }
  // copy, not memcpy: an empty view (no prefix yet) may hold no pointer at all.
  prefix.copy(out, prefix.size());
  message.copy(out + prefix.size(), message.size());
  if (addNewline) out[total - 1] = '\n';
  (void)writer_->Write(std::string_view(out, total));
}

void EventLogger::vformat(const char* format, va_list args) {
  char stackBuf[kLineBufferBytes];
  va_list copy;
  // The first vsnprintf consumes its list; args must stay unread for the second pass.
  va_copy(copy, args);
  int n = std::vsnprintf(stackBuf, sizeof stackBuf, format, copy);
  va_end(copy);
  if (n < 0) return;
  std::string_view message;
  std::string heapBuf;
  // n excludes the terminator: 2047 fits, 2048 does not.
  if (static_cast<std::size_t>(n) < sizeof stackBuf) {
    message = std::string_view(stackBuf, static_cast<std::size_t>(n));
  } else {
    heapBuf.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(heapBuf.data(), heapBuf.size(), format, args);
    heapBuf.pop_back();
    message = heapBuf;
  }
  // back() is undefined on an empty message, which still gets its line feed.
  const bool endsInNewline = !message.empty() && message.back() == '\n';
  emit(message, !endsInNewline);
}

void EventLogger::print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vformat(format, args);
  va_end(args);
}

void EventLogger::printLine(std::string_view text) { emit(text, true); }

void EventLogger::fatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Returns even when formatting fails, so the exit is still reached.
  vformat(format, args);
  va_end(args);
  // Every line reached the system in its own write, so nothing is lost here.
  std::_Exit(1);
}

}  // namespace tw
