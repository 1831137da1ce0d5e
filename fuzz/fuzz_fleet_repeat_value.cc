// Feeds arbitrary text to the parser of the fleet's shared repeat history,
// which any member may write: whatever it accepts is within its bounds and
// exactly the text the encoder makes of it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fleet/repeat_value.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto v = tw::fleet::parseRepeatValue(text);
  if (!v) return 0;
  if (v->times < 1 || v->times > tw::fleet::kMaxRepeatTimes || v->durationMs < 1 ||
      v->durationMs > tw::fleet::kMaxRepeatMs)
    std::abort();
  if (tw::fleet::encodeRepeatValue(*v) != text) std::abort();
  return 0;
}
