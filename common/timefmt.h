// Reference-layout time formatting: a layout shows how the reference moment
// Mon Jan 2 15:04:05 MST 2006 (UTC-7) would be printed, and formatTime prints
// another moment in the same style, in the host's local time zone.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tw {

std::string formatTime(std::string_view layout, std::chrono::system_clock::time_point t);

// formatTime appended to `out`: a caller that keeps `out` (cleared) from one
// call to the next allocates nothing once it has grown to the text's size.
void appendTime(std::string& out, std::string_view layout, std::chrono::system_clock::time_point t);

// Whether the layout prints fractions of a second (".000", ",999" ...): a
// layout that does not prints the same text for every moment of one second.
bool layoutShowsFraction(std::string_view layout);

}  // namespace tw
