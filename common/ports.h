// The banner port: where ternbell listens and where the daemon's redirect
// rules send a blocked address's TCP connections. Fixed in both programs;
// this is its one definition (header-only, so ternbell links nothing of the
// daemon).
#pragma once

#include <cstdint>
#include <string_view>

namespace tw {

inline constexpr std::uint16_t kBannerPort = 9999;
// The same number as a command argument.
inline constexpr std::string_view kBannerPortText = "9999";

}  // namespace tw
