// The time prefix of each log line: "[" + the moment the line is written, in
// the configured timestamp layout, + "] ". A layout without fractions of a
// second prints one text per second, so that text is kept and formatted
// again only when the second changes; a layout with fractions is formatted
// for every line. Not thread-safe: the event logger calls it under its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tw {

class LinePrefix {
 public:
  explicit LinePrefix(std::string layout);

  // The prefix of a line written at `t`; valid until the next call.
  std::string_view at(std::chrono::system_clock::time_point t);

 private:
  friend class LinePrefixTestPeer;

  std::string layout_;
  bool showsFraction_;
  // The second (since the epoch, rounded down) that `text_` was formatted
  // for; only consulted when the layout shows no fraction.
  bool cached_ = false;
  std::int64_t second_ = 0;
  std::string text_;
  std::uint64_t formats_ = 0;
};

}  // namespace tw
