// banner/: the ternbell program, sharing nothing with the daemon but
// header-only pieces of common/.
//
// The warning text that ternbell writes on every connection. Its bytes live
// in banner/banner.txt, their one definition: the build turns that file
// into banner_text.h, and scripts and tests read the file itself. Plain
// constants: any thread may read them.
#pragma once

#include <string_view>

#include "banner/banner_text.h"  // generated from banner/banner.txt
#include "common/ports.h"

namespace ternbell {

inline constexpr std::uint16_t kPort = tw::kBannerPort;

// 89 bytes: a line feed, two lines of 38 and 47 characters each ended by a
// line feed, and one more line feed. No carriage returns, no trailing zero.
inline constexpr std::string_view kBanner(kBannerBytes, sizeof kBannerBytes);
static_assert(kBanner.size() == 89, "banner/banner.txt must hold exactly the 89 banner bytes");

}  // namespace ternbell
