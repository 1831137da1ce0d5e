// Input: 8 bytes of nanoseconds since the epoch (little-endian), one byte
// choosing the local zone, then the layout. Checks that output stays within
// a small multiple of the layout's length, and that a layout said to show no
// fractions of a second prints the same text for the moment and for the
// start of its second (the log keeps one prefix per second on that word).
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "common/timefmt.h"

namespace {

constexpr const char* kZones[] = {"UTC", "America/Denver", "Asia/Kolkata", "Asia/Kathmandu",
                                  "Australia/Lord_Howe", "America/St_Johns"};
constexpr std::size_t kHeaderBytes = 9;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeaderBytes) return 0;
  std::uint64_t raw = 0;
  for (int i = 7; i >= 0; --i) raw = raw << 8 | data[i];
  static int currentZone = -1;
  const int zone = data[8] % static_cast<int>(std::size(kZones));
  if (zone != currentZone) {
    setenv("TZ", kZones[zone], 1);
    tzset();
    currentZone = zone;
  }
  const std::chrono::system_clock::time_point t{
      std::chrono::system_clock::duration{static_cast<std::int64_t>(raw)}};
  const std::string_view layout(reinterpret_cast<const char*>(data) + kHeaderBytes,
                                size - kHeaderBytes);
  // The widest growth is a one-character component printing two characters
  // ("1" -> "12") or a zone name of up to a few letters for "MST".
  const std::string text = tw::formatTime(layout, t);
  if (text.size() > 4 * layout.size()) std::abort();
  constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
  const std::int64_t count = static_cast<std::int64_t>(raw);
  std::int64_t intoSecond = count % kNanosPerSecond;
  if (intoSecond < 0) intoSecond += kNanosPerSecond;
  if (count >= std::numeric_limits<std::int64_t>::min() + intoSecond && !tw::layoutShowsFraction(layout)) {
    const std::chrono::system_clock::time_point start{std::chrono::system_clock::duration{count - intoSecond}};
    if (tw::formatTime(layout, start) != text) std::abort();
  }
  return 0;
}
