// Reference-layout time formatting: a layout shows how the reference moment
// Mon Jan 2 15:04:05 MST 2006 (UTC-7) would be printed, and formatTime prints
// another moment in the same style, in the host's local time zone.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tw {

std::string formatTime(std::string_view layout, std::chrono::system_clock::time_point t);

}  // namespace tw
