#include "eventlog/line_prefix.h"

#include <utility>

#include "common/timefmt.h"

namespace tw {

namespace {

// Whole seconds since the epoch, rounded down also before 1970, so that every
// moment of one second maps to the same key.
std::int64_t secondOf(std::chrono::system_clock::time_point t) {
  const auto d = t.time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  if (s > d) --s;
  return s.count();
}

}  // namespace

LinePrefix::LinePrefix(std::string layout)
    : layout_(std::move(layout)), showsFraction_(layoutShowsFraction(layout_)) {
  // Room for a long layout's text from the start, so that formatting a line's
  // prefix reuses this buffer instead of allocating.
  text_.reserve(layout_.size() * 2 + 64);
}

std::string_view LinePrefix::at(std::chrono::system_clock::time_point t) {
  const std::int64_t second = secondOf(t);
  if (showsFraction_ || !cached_ || second != second_) {
    text_.clear();
    text_ += '[';
    appendTime(text_, layout_, t);
    text_ += "] ";
    cached_ = true;
    second_ = second;
    ++formats_;
  }
  return text_;
}

}  // namespace tw
