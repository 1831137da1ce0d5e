// Feeds arbitrary text to the duration parser and checks that a parsed value
// negates exactly when the text is given a minus sign, that its written form
// reads back as the same value, and that quoting never lets a raw control or
// non-ASCII byte through.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/duration.h"
#include "common/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tw::Result<tw::Duration> d = tw::parseDuration(text);
  if (d) {
    tw::Result<tw::Duration> back = tw::parseDuration(tw::formatDuration(*d));
    if (!back || *back != *d) std::abort();
  }
  if (!d) {
    if (d.error().message().rfind("time: ", 0) != 0) std::abort();
  } else if (!text.empty() && text[0] != '-' && text[0] != '+') {
    tw::Result<tw::Duration> neg = tw::parseDuration("-" + std::string(text));
    if (!neg || neg->count() != -d->count()) std::abort();
  }
  for (char c : tw::quoteText(text)) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x80) std::abort();
  }
  return 0;
}
