// What libfyaml must never be handed: text that is not UTF-8 or holds a
// NUL, and the tab after an explicit key that crashes it. Checked on the
// raw text before a parser exists. Pure functions; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "daemon/yaml_place.h"

namespace tw {

struct UnsafeText {
  YamlPlace at;
  std::string_view reason;  // a constant text, e.g. "invalid UTF-8"
};

// The first place in `doc` that the parser must not see, or nothing when
// the whole text may be handed to it.
std::optional<UnsafeText> findUnsafeText(std::string_view doc);

// The line and column of the byte at `offset` in `doc`, whose bytes before
// it are UTF-8.
YamlPlace placeOf(std::string_view doc, std::size_t offset);

}  // namespace tw
